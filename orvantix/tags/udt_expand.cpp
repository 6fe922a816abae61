// UDT definitions: their validation, their expansion into the member tag
// definitions of one instance, member overrides and member device variables.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvantix/tags/udt.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/tags/internal.hpp"

namespace ox::tags {

namespace {

using json::field;

bool udt_name_match(std::string_view s) {
  if (s.empty() || s.size() > 40) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(s[0])) return false;
  for (char c : s)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  return true;
}

// Segments of word characters, "-", "." and space, joined by single "/".
bool member_name_match(std::string_view s) {
  if (s.empty()) return false;
  std::size_t seg = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = text::decode_utf8(s, i, cp);
    if (len == 0) return false;
    if (cp == U'/') {
      if (seg == 0) return false;
      seg = 0;
    } else if (cp == U'-' || cp == U'.' || cp == U' ' || text::is_word_char(cp)) {
      ++seg;
    } else {
      return false;
    }
    i += len;
  }
  return seg > 0;
}

std::string strip_slashes(const std::string& s) {
  const auto a = s.find_first_not_of('/');
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of('/') - a + 1);
}

bool is_member_only(const std::string& k) {
  return std::find(MEMBER_ONLY.begin(), MEMBER_ONLY.end(), k) != MEMBER_ONLY.end();
}

bool kind_is_udt(const Json& m) {
  const Json* k = field(m, "kind");
  return k && k->is_string() && k->get_ref<const std::string&>() == "udt";
}

// Equality of JSON values as the reference runtime compares them: objects
// whatever their key order, numbers by value, true as 1 and false as 0.
bool same_value(const Json& a, const Json& b) {
  const bool an = a.is_number() || a.is_boolean();
  const bool bn = b.is_number() || b.is_boolean();
  if (an && bn) {
    if (a.is_number_float() || b.is_number_float()) {
      auto d = [](const Json& v) {
        return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
      };
      return d(a) == d(b);
    }
    auto i = [](const Json& v) {
      if (v.is_boolean()) return static_cast<long double>(v.get<bool>() ? 1 : 0);
      if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
      return static_cast<long double>(v.get<std::int64_t>());
    };
    return i(a) == i(b);
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !same_value(v, *it)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

std::vector<UdtEntry> expand_level(const Json& udts, const std::string& udt_name, const Json& given,
                                   const std::string& inst_name, const std::string& inst_path,
                                   int depth, std::vector<std::string>& stack) {
  const Json* udt = field(udts, udt_name.c_str());
  if (!udt) throw UdtError("UDT não existe: " + udt_name);
  if (std::find(stack.begin(), stack.end(), udt_name) != stack.end() || depth > MAX_DEPTH) {
    std::string chain;
    for (const auto& s : stack) chain += s + " > ";
    throw UdtError("UDT dentro dele mesmo: " + chain + udt_name);
  }
  const Json params = resolve_params(*udt, given, inst_name, inst_path);
  std::vector<UdtEntry> out;
  const Json* members = field(*udt, "members");
  if (!members || !members->is_array()) return out;
  for (const Json& m : *members) {
    const std::string name = m.value("name", "");
    if (kind_is_udt(m)) {
      Json nested = Json::object();
      if (const Json* p = field(m, "params"); p && p->is_object())
        for (const auto& [k, v] : p->items())
          nested[k] = sub_address(Json(json::py_str(v)), params);
      const std::string path = (inst_path.empty() ? inst_name : inst_path) + "/" + name;
      stack.push_back(udt_name);
      auto inner = expand_level(udts, m.value("udt", ""), nested, last_segment(name), path,
                                depth + 1, stack);
      stack.pop_back();
      for (auto& e : inner)
        out.push_back({name + "/" + e.member, std::move(e.def), std::move(e.var)});
      continue;
    }
    Json copy = Json::object();
    Json alarms;
    for (const auto& [k, v] : m.items()) {
      if (is_member_only(k)) continue;
      if (k == "alarms") {
        alarms = v;
        continue;
      }
      copy[k] = v;
    }
    Json def = sub_deep(copy, params);
    if (text::truthy(alarms)) def["alarms"] = sub_deep(alarms, params);
    Json var;
    const Json* address = field(m, "address");
    if (m.value("kind", Json()) == "device" && address && text::truthy(*address)) {
      const Json* src = field(def, "source");
      var = Json::object();
      var["device"] = text_or_empty(field(src ? *src : Json(), "device"));
      var["name"] = text_or_empty(field(src ? *src : Json(), "variable"));
      var["address"] = sub_address(*address, params);
      const Json* vt = field(m, "var_type");
      var["var_type"] = sub_text(text_or_empty(vt), params);
      const Json* w = field(def, "writable");
      var["writable"] = !(w && w->is_boolean() && !w->get<bool>());
      var["datatype"] = text_or_empty(field(def, "datatype"));
    }
    out.push_back({name, std::move(def), std::move(var)});
  }
  return out;
}

}  // namespace

// --- definitions ---------------------------------------------------------------

Json clean_member(const Json& m) {
  if (!m.is_object()) throw UdtError("membro deve ser um objeto");
  const std::string name = strip_slashes(text::strip(text_or_empty(field(m, "name"))));
  if (!member_name_match(name))
    throw UdtError("nome de membro inválido: " + quoted(Json(name)) +
                   " (letras, números, _ - . espaço e / para pastas)");
  const Json* k = field(m, "kind");
  const Json kind = k && text::truthy(*k) ? *k : Json("memory");
  if (kind == "udt") {
    const std::string udt = text::strip(text_or_empty(field(m, "udt")));
    if (udt.empty()) throw UdtError(name + ": escolha o UDT do membro");
    const Json* p = field(m, "params");
    Json params = Json::object();
    if (p && text::truthy(*p)) {
      if (!p->is_object()) throw UdtError(name + ": params deve ser um objeto");
      for (const auto& [key, v] : p->items()) params[key] = v.is_null() ? Json("") : v;
    }
    return Json{{"name", name}, {"kind", "udt"}, {"udt", udt}, {"params", std::move(params)}};
  }
  if (!kind.is_string() || !is_kind(kind.get_ref<const std::string&>()))
    throw UdtError(name + ": tipo de membro inválido " + quoted(kind));
  Json out = Json::object();
  for (const auto& [key, v] : m.items())
    if (key != "path") out[key] = v;
  out["name"] = name;
  out["kind"] = kind;
  for (const char* key : {"address", "var_type"}) {
    const Json* v = field(out, key);
    if (v && text::strip(text_or_empty(v)).empty()) out.erase(key);
  }
  return out;
}

Json clean_udt(const Json& raw) {
  if (!raw.is_object()) throw UdtError("UDT deve ser um objeto");
  const std::string name = text::strip(text_or_empty(field(raw, "name")));
  if (!udt_name_match(name))
    throw UdtError("nome de UDT inválido: " + quoted(Json(name)) +
                   " (letras, números, _ e -, começando com letra, até 40)");
  Json params = clean_params(raw.contains("params") ? raw["params"] : Json());
  Json members = Json::array();
  std::set<std::string> names, folders;
  if (const Json* ms = field(raw, "members"); ms && ms->is_array()) {
    for (const Json& el : *ms) {
      Json m = clean_member(el);
      const std::string mname = m["name"].get<std::string>();
      const std::string low = text::lower(mname);
      if (names.count(low)) throw UdtError("membro repetido: " + mname);
      std::vector<std::string> ancestors;
      for (std::size_t pos = low.find('/'); pos != std::string::npos; pos = low.find('/', pos + 1))
        ancestors.push_back(low.substr(0, pos));
      bool clash = folders.count(low) > 0;
      for (const auto& a : ancestors) clash = clash || names.count(a) > 0;
      if (clash) throw UdtError(mname + ": um membro não pode ser pasta de outro");
      names.insert(low);
      folders.insert(ancestors.begin(), ancestors.end());
      members.push_back(std::move(m));
    }
  }
  std::set<std::string> declared{std::string(BUILTIN), std::string(BUILTIN_PATH)};
  for (const Json& p : params) declared.insert(p["name"].get<std::string>());
  for (const Json& m : members) {
    std::vector<std::string> texts;
    if (kind_is_udt(m)) {
      for (const auto& [k, v] : m["params"].items()) texts.push_back(json::py_str(v));
    } else {
      const Json* src = field(m, "source");
      texts.push_back(text_or_empty(field(src ? *src : Json(), "device")));
      texts.push_back(text_or_empty(field(src ? *src : Json(), "variable")));
      texts.push_back(text_or_empty(field(m, "address")));
      texts.push_back(text_or_empty(field(m, "var_type")));
    }
    std::set<std::string> missing;  // code-point order is byte order in UTF-8
    for (const auto& t : texts)
      for (const auto& inner : brace_contents(t))
        if (param_name_match(inner) && !declared.count(inner)) missing.insert(inner);
    if (!missing.empty()) {
      std::string list;
      for (const auto& n : missing) list += (list.empty() ? "" : ", ") + n;
      throw UdtError(m["name"].get<std::string>() + ": parâmetro não existe: " + list);
    }
  }
  return Json{{"name", name},
              {"description", text_or_empty(field(raw, "description"))},
              {"params", std::move(params)},
              {"members", std::move(members)}};
}

// --- expansion -----------------------------------------------------------------

std::vector<UdtEntry> expand(const Json& udts, const std::string& udt_name, const Json& given,
                             const std::string& inst_name, const std::string& inst_path) {
  std::vector<std::string> stack;
  return expand_level(udts, udt_name, given, inst_name, inst_path, 0, stack);
}

// Whether `target` is a member type of `name` at any depth. Each UDT is
// walked once per query: whether a type leads to `target` does not depend on
// the route that reached it, and nested types are often shared (a type with
// ten members of one type, which has ten of another ...), so walking every
// route would cost exponential time. A loop ends at a type already walked.
bool uses_udt(const Json& udts, const std::string& name, const std::string& target) {
  if (!udts.is_object()) return false;
  // The table keeps its order and so searches it for each look-up; an index
  // keeps the walk linear in the size of the table.
  std::unordered_map<std::string_view, const Json*> by_name;
  by_name.reserve(udts.size());
  for (auto it = udts.begin(); it != udts.end(); ++it) by_name.emplace(it.key(), &it.value());
  std::unordered_set<std::string> walked{name};
  std::vector<std::string> pending{name};
  while (!pending.empty()) {
    const std::string current = std::move(pending.back());
    pending.pop_back();
    const auto udt = by_name.find(current);
    if (udt == by_name.end()) continue;
    const Json* members = field(*udt->second, "members");
    if (!members || !members->is_array()) continue;
    for (const Json& m : *members) {
      if (!kind_is_udt(m)) continue;
      std::string inner = m.value("udt", "");
      if (inner == target) return true;
      if (walked.insert(inner).second) pending.push_back(std::move(inner));
    }
  }
  return false;
}

// --- overrides and device variables -------------------------------------------

Json diff(const Json& base, const Json& changed) {
  Json out = Json::object();
  for (std::string_view f : OVERRIDABLE) {
    if (f == "value") continue;
    const std::string key(f);
    const Json* a = field(base, key.c_str());
    const Json* b = field(changed, key.c_str());
    const Json av = a ? *a : Json();
    const Json bv = b ? *b : Json();
    if (!same_value(av, bv)) out[key] = bv;
  }
  return out;
}

Json apply_override(const Json& d, const Json& ov) {
  if (ov.is_null() || (ov.is_object() && ov.empty()) || !ov.is_object()) return d;
  Json out = d;
  for (const auto& [k, v] : ov.items()) {
    if (std::find(OVERRIDABLE.begin(), OVERRIDABLE.end(), k) == OVERRIDABLE.end()) continue;
    if (v.is_null())
      out.erase(k);
    else
      out[k] = v;
  }
  return out;
}

Json variable_def(std::string_view driver, const Json& spec) {
  const std::string family = driver.substr(0, 6) == "modbus" ? "modbus" : std::string(driver);
  static const std::map<std::string, std::pair<const char*, const char*>> kFields{
      {"modbus", {"address", "data_type"}}, {"s7", {"address", "s7_type"}},
      {"melsec", {"address", "mc_type"}},   {"opcua", {"node_id", "datatype"}},
      {"ethernetip", {"tag", "datatype"}},  {"mqtt", {"topic", "datatype"}}};
  static const std::map<std::string, std::map<std::string, const char*>> kDefaults{
      {"modbus", {{"Bool", "bool"}, {"Int", "int16"}, {"Float", "float32"}, {"String", "uint16"}}},
      {"s7", {{"Bool", "Bool"}, {"Int", "Int"}, {"Float", "Real"}, {"String", "String"}}},
      {"melsec", {{"Bool", "Bool"}, {"Int", "Int16"}, {"Float", "Float"}, {"String", "String"}}}};
  auto row = kFields.find(family);
  if (row == kFields.end()) return nullptr;
  const std::string datatype = text_or_empty(field(spec, "datatype"));
  std::string type = text_or_empty(field(spec, "var_type"));
  if (type.empty()) {
    auto fam = kDefaults.find(family);
    if (fam != kDefaults.end()) {
      auto t = fam->second.find(datatype);
      if (t != fam->second.end()) type = t->second;
    }
  }
  Json out = Json::object();
  out["name"] = spec.at("name");
  out[row->second.first] = spec.at("address");
  const Json* w = field(spec, "writable");
  out["writable"] = w != nullptr && text::truthy(*w);
  if (!type.empty())
    out[row->second.second] = type;
  else if (std::string_view(row->second.second) == "datatype" && !datatype.empty())
    out["datatype"] = datatype;
  return out;
}

}  // namespace ox::tags
