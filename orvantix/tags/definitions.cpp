// Validation of tag definitions: the one place where a definition from a
// file or a client becomes a Tag.
#include "orvantix/tags/definitions.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/engine_state.hpp"
#include "orvantix/tags/expr.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/tags/snapshots.hpp"
#include "orvantix/base/text.hpp"

namespace ox::tags {

namespace {

// Text form of a value for text fields: numbers in decimal, true "True".
std::string str_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return text::float_to_text(v.get<double>());
  return to_text(v);
}

// A field that reads false becomes "", anything else its text form.
std::string text_or_empty(const Json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !text::truthy(*it)) return {};
  return str_of(*it);
}

// The member `key` of the object `d`, or null; no copy.
const Json& field(const Json& d, const char* key) {
  static const Json null_value;
  auto it = d.find(key);
  return it == d.end() ? null_value : *it;
}

bool empty_text(const Json& v) { return v.is_string() && v.get_ref<const std::string&>().empty(); }

// float() of a value: numbers, booleans and number texts (point decimal).
std::optional<double> to_float(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_number(text::strip(v.get_ref<const std::string&>()));
  return std::nullopt;
}

// A whole finite real becomes an integer (2.0 -> 2), anything else stays.
Json whole_as_int(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  return d;
}

bool store_name_match(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  int count = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
    const bool ok = c == '_' || c == '-' || c == '.' || c == ' ' || u_isalpha(c) ||
                    (u_charType(c) == U_DECIMAL_DIGIT_NUMBER || u_charType(c) == U_LETTER_NUMBER ||
                     u_charType(c) == U_OTHER_NUMBER);
    if (!ok) return false;
    ++count;
  }
  return count >= 1 && count <= 60;
}

}  // namespace

Json clean_source(const std::string& path, const Json& src) {
  Json s = src;
  if (src.is_string()) {
    const std::string& t = src.get_ref<const std::string&>();
    const auto sep = t.find("::");
    if (sep != std::string::npos) s = Json{{"device", t.substr(0, sep)}, {"variable", t.substr(sep + 2)}};
  }
  const std::string refusal = path + ": informe a origem da tag (dispositivo e variável)";
  if (!s.is_object()) throw InvalidValue(refusal);
  const std::string device = text::strip(text_or_empty(s, "device"));
  const std::string variable = text::strip(text_or_empty(s, "variable"));
  if (device.empty() || variable.empty()) throw InvalidValue(refusal);
  return Json{{"device", device}, {"variable", normalize_rel(variable)}};
}

Json clean_query(const std::string& path, const Json& q) {
  const Json obj = q.is_object() ? q : Json::object();
  const std::string connection = text::strip(text_or_empty(obj, "connection"));
  const std::string sql = text::strip(text_or_empty(obj, "sql"));
  if (connection.empty()) throw InvalidValue(path + ": escolha a conexão de banco da tag de consulta");
  if (sql.empty()) throw InvalidValue(path + ": escreva o SQL da tag de consulta (ex.: SELECT SUM(qtd) FROM producao)");
  Json interval = 10;
  auto it = obj.find("interval_s");
  if (it != obj.end() && !it->is_null() && !empty_text(*it)) {
    auto v = to_float(*it);
    // A non-finite interval would make the query loop spin or never run.
    if (!v || !std::isfinite(*v)) throw InvalidValue(path + ": intervalo da consulta inválido");
    if (*v < 1 || *v > 86400) throw InvalidValue(path + ": intervalo da consulta: 1 a 86.400 segundos");
    interval = whole_as_int(*v);
  }
  return Json{{"connection", connection}, {"sql", sql}, {"interval_s", interval}};
}

Json clean_custom(const std::string& path, const Json& raw) {
  if (raw.is_null() || empty_text(raw)) return Json::object();
  Json src = raw;
  if (raw.is_array()) {
    src = Json::object();
    for (const auto& el : raw) {
      if (!el.is_object()) continue;
      auto n = el.find("name");
      src[n == el.end() ? std::string() : str_of(*n)] = el;
    }
  }
  if (!src.is_object()) throw InvalidValue(path + ": 'custom' deve ser um objeto {nome: {type, value}}");
  Json out = Json::object();
  for (const auto& [raw_name, entry_raw] : src.items()) {
    const std::string name = text::strip(raw_name);
    if (!custom_name_match(name))
      throw InvalidValue(path + ": nome de propriedade inválido " + quoted(Json(name)) +
                         " (letras, números e _, começando com letra)");
    const Json entry = entry_raw.is_object() ? entry_raw : Json{{"type", "string"}, {"value", entry_raw}};
    std::string type = "string";
    auto t = entry.find("type");
    if (t != entry.end() && !t->is_null() && !empty_text(*t)) type = text::lower(str_of(*t));
    if (type != "number" && type != "string" && type != "boolean")
      throw InvalidValue(path + ": propriedade " + name + ": tipo inválido " + quoted(Json(type)) +
                         " (number, string, boolean)");
    const Json value = entry.value("value", Json());
    Json converted;
    if (type == "number") {
      if (value.is_null() || empty_text(value)) {
        converted = nullptr;
      } else {
        std::optional<double> v;
        if (value.is_string()) {
          std::string s = value.get<std::string>();
          std::replace(s.begin(), s.end(), ',', '.');
          v = parse_number(text::strip(s));
        } else {
          v = to_float(value);
        }
        if (!v || !std::isfinite(*v))
          throw InvalidValue(path + ": propriedade " + name + ": valor inválido para number: " + quoted(value));
        converted = value.is_number_integer() ? value : whole_as_int(*v);
      }
    } else if (type == "boolean") {
      if (value.is_string()) {
        const std::string w = text::lower(text::strip(value.get_ref<const std::string&>()));
        converted = w == "1" || w == "true" || w == "on" || w == "sim" || w == "yes" || w == "verdadeiro";
      } else {
        converted = value.is_number_float() ? value.get<double>() != 0.0 : text::truthy(value);
      }
    } else {
      converted = value.is_null() ? std::string() : str_of(value);
    }
    out[name] = Json{{"type", type}, {"value", std::move(converted)}};
  }
  return out;
}

Json clean_expression(const std::string& path, const Json& raw) {
  const Json obj = raw.is_string() ? Json{{"code", raw}} : (raw.is_object() ? raw : Json::object());
  std::string code;
  auto c = obj.find("code");
  if (c != obj.end() && !c->is_null()) code = str_of(*c);
  for (std::size_t pos; (pos = code.find("\r\n")) != std::string::npos;) code.replace(pos, 2, "\n");
  code = text::strip(code);
  if (code.empty()) throw InvalidValue(path + ": escreva a expressão da tag (ex.: {Pasta/Tag} * 2)");
  try {
    expr::compile_expr(code);
  } catch (const expr::ExprError& e) {
    throw InvalidValue(path + ": erro na expressão: " + e.msg());
  }
  Json out{{"code", code}};
  auto iv = obj.find("interval_ms");
  if (iv != obj.end() && !iv->is_null() && !empty_text(*iv) && *iv != 0 && *iv != "0") {
    std::optional<double> v;
    if (iv->is_string()) {
      std::string s = iv->get<std::string>();
      std::replace(s.begin(), s.end(), ',', '.');
      v = parse_number(text::strip(s));
    } else {
      v = to_float(*iv);
    }
    if (!v || !std::isfinite(*v)) throw InvalidValue(path + ": Recalcular a cada: informe os milissegundos");
    const double ms = std::trunc(*v);
    if (ms != 0) {
      if (ms < MIN_INTERVAL_MS || ms > MAX_INTERVAL_MS)
        throw InvalidValue(fmt::format("{}: Recalcular a cada: de {} ms a 24 h (vazio = só quando mudar uma tag)",
                                       path, MIN_INTERVAL_MS));
      out["interval_ms"] = static_cast<std::int64_t>(ms);
    }
  }
  return out;
}

Json clean_reference(const std::string& path, const Json& raw) {
  const Json obj = raw.is_string() ? Json{{"path", raw}} : (raw.is_object() ? raw : Json::object());
  const std::string target = normalize_path(obj.value("path", Json()));
  if (target.empty()) throw InvalidValue(path + ": escolha a tag original da referência");
  if (target == normalize_path(std::string_view(path)))
    throw InvalidValue(path + ": a referência não pode apontar para ela mesma");
  const std::string low = text::lower(target);
  if (low.rfind("[session]", 0) == 0 || low.rfind("[client]", 0) == 0)
    throw InvalidValue(path + ": Session Tags só existem nas telas");
  return Json{{"path", target}};
}

Json clean_tag_history(const std::string& path, const Json& raw) {
  if (!text::truthy(raw)) return nullptr;
  const Json obj = raw.is_boolean() ? Json{{"enabled", true}} : raw;
  if (!obj.is_object()) throw InvalidValue(path + ": 'history' deve ser um objeto");
  bool enabled = true;
  auto en = obj.find("enabled");
  if (en != obj.end()) {
    if (en->is_string()) {
      const std::string w = text::lower(text::strip(en->get_ref<const std::string&>()));
      enabled = !(w.empty() || w == "0" || w == "false" || w == "nao" || w == "não" || w == "no" || w == "off");
    } else {
      enabled = en->is_number_float() ? en->get<double>() != 0.0 : text::truthy(*en);
    }
  }
  Json name = obj.contains("collection") ? obj["collection"] : obj.value("store", Json());
  Json collection = nullptr;
  if (!name.is_null() && !empty_text(name)) {
    const std::string n = text::strip(str_of(name));
    if (!store_name_match(n))
      throw InvalidValue(path + ": nome de Tag History Profile inválido " + quoted(Json(n)));
    collection = n;
  }
  Json out{{"enabled", enabled}, {"collection", collection}};
  // The sampling settings travel unchanged until the historian checks them.
  for (const auto& [k, v] : obj.items())
    if (k != "enabled" && k != "collection" && k != "store") out[k] = v;
  return out;
}

Json clean_tag_alarms(const std::string& path, const Json& raw, const std::string& /*datatype*/) {
  if (raw.is_null() || empty_text(raw) || ((raw.is_array() || raw.is_object()) && raw.empty())) return nullptr;
  Json list = raw;
  if (raw.is_object()) {
    list = Json::array();
    for (const auto& [key, v] : raw.items()) {
      if (v.is_object()) {
        Json copy = v;
        if (!copy.contains("name")) copy["name"] = key;
        list.push_back(std::move(copy));
      } else {
        list.push_back(v);
      }
    }
  }
  if (!list.is_array()) throw InvalidValue(path + ": 'alarms' deve ser uma lista de alarmes");
  if (list.size() > static_cast<std::size_t>(MAX_ALARMS_PER_TAG))
    throw InvalidValue(fmt::format("{}: no máximo {} alarmes por tag", path, MAX_ALARMS_PER_TAG));
  std::vector<std::string> seen;
  for (const auto& a : list) {
    if (!a.is_object()) throw InvalidValue(path + ": 'alarms' deve ser uma lista de alarmes");
    const std::string name = text::strip(text_or_empty(a, "name"));
    const std::string key = text::lower(name);
    if (std::find(seen.begin(), seen.end(), key) != seen.end())
      throw InvalidValue(path + ": alarme repetido: " + name);
    seen.push_back(key);
  }
  return list;
}

std::string TagEngine::user_collection(std::string_view coll) const {
  auto name = collections->find(coll);
  if (!name) throw InvalidValue(fmt::format("collection não encontrado: {} (crie o collection antes)", coll));
  if (*name == SYSTEM_COLLECTION)
    throw InvalidValue(fmt::format("o collection {} é só leitura (tags de sistema do Server)", SYSTEM_COLLECTION));
  const Json remote = collections->remote(*name);
  if (remote.is_object() && !remote.empty()) {
    std::string server = remote.contains("server_name") ? str_of(remote["server_name"]) : std::string();
    if (remote.value("server_name", Json()).is_null() || server.empty()) server = "?";
    throw InvalidValue(fmt::format(
        "o collection {} é remoto (VantLink): as tags vêm do Server {} e são alteradas lá", *name, server));
  }
  return *name;
}

void check_path_length(const std::string& path) {
  if (text::cut_chars(path, MAX_PATH_CHARS).size() < path.size())
    throw InvalidValue(fmt::format("caminho longo demais: no máximo {} caracteres", MAX_PATH_CHARS));
}

TagPtr TagEngine::build_tag(const Json& d, std::int64_t tag_id, bool strict) const {
  if (!d.is_object()) throw InvalidValue("definição de tag deve ser um objeto");
  auto [coll_raw, rel] = split_path(field(d, "path"));
  if (rel.empty()) throw InvalidValue("tag sem 'path'");
  if (!path_re_match(rel))
    throw InvalidValue("caminho inválido: " + quoted(Json(rel)) + " (use letras, números, _ - . espaço e / para pastas)");
  const std::string coll = user_collection(coll_raw);
  const std::string path = full_path(coll, rel);
  // Tags loaded from the file keep their paths; new and renamed ones are held
  // to what the routes can address.
  if (strict) check_path_length(path);

  const Json kind_v = d.contains("kind") ? d["kind"] : Json("memory");
  const std::string kind = kind_v.is_string() ? kind_v.get<std::string>() : std::string();
  if (kind_v.is_string() && (kind == "sim" || kind == "modbus"))
    throw InvalidValue(path + ": o tipo de tag " + quoted(kind_v) +
                       " não existe mais. Crie a variável no dispositivo (Dispositivos) e use uma tag do tipo "
                       "'device' apontando para ela");
  if (!kind_v.is_string() || !is_kind(kind))
    throw InvalidValue(path + ": tipo de tag inválido " + quoted(kind_v) +
                       " (use memory, device, query, expression, reference)");

  auto tag = std::make_shared<Tag>();
  Json datatype_v = field(d, "datatype");
  VariablePtr var;
  if (kind == "query") {
    tag->query = clean_query(path, field(d, "query"));
  } else if (kind == "expression") {
    tag->expression = clean_expression(path, field(d, "expression"));
  } else if (kind == "reference") {
    tag->reference = clean_reference(path, field(d, "reference"));
    if (TagPtr* target = paths_.find(tag->reference["path"].get<std::string>()))
      datatype_v = (*target)->datatype;
  } else if (kind == "device") {
    tag->source = clean_source(path, field(d, "source"));
    const VariableKey key{tag->source["device"].get<std::string>(), tag->source["variable"].get<std::string>()};
    if (const VariablePtr* v = vars_.find(key)) var = *v;
    if (!var && strict)
      throw InvalidValue(fmt::format("{}: a variável '{}' não existe no dispositivo '{}'", path, key.name, key.device));
  }

  std::string datatype;
  if (var) {
    datatype = var->datatype;
  } else if (!text::truthy(datatype_v)) {
    datatype = "Float";
  } else {
    if (!datatype_v.is_string() || !is_datatype(datatype_v.get_ref<const std::string&>()))
      throw InvalidValue(path + ": tipo de dado inválido " + quoted(datatype_v));
    datatype = datatype_v.get<std::string>();
  }
  const std::string scan_class = var ? var->scan_class : default_scan_class();

  double deadband = 0.0;
  const Json& db = field(d, "deadband");
  if (text::truthy(db)) {
    auto v = to_float(db);
    // A non-finite deadband would freeze (inf) or disable (nan) every change.
    if (!v || !std::isfinite(*v)) throw InvalidValue(path + ": deadband inválido");
    if (*v < 0) throw InvalidValue(path + ": deadband não pode ser negativo");
    deadband = *v;
  }
  const bool enabled = read_bool(d.value("enabled", Json(true)), true);
  Json custom = clean_custom(path, field(d, "custom"));

  Json history = clean_tag_history(path, field(d, "history"));
  if (!history.is_null() && history_resolver) history = history_resolver(path, std::move(history), strict);
  Json alarms = clean_tag_alarms(path, field(d, "alarms"), datatype);
  if (alarms.is_array() && !alarms.empty() && alarm_store_resolver)
    alarms = alarm_store_resolver(path, std::move(alarms), strict);
  if (alarms.is_array() && !alarms.empty() && alarm_status_resolver)
    alarms = alarm_status_resolver(path, std::move(alarms), strict);

  tag->id = tag_id;
  tag->path = path;
  tag->kind = kind;
  tag->datatype = datatype;
  tag->scan_class = scan_class;
  tag->deadband = deadband;
  tag->eng_unit = text_or_empty(d, "eng_unit");
  tag->description = text_or_empty(d, "description");
  tag->format_string = text::strip(text_or_empty(d, "format_string"));
  tag->enabled = enabled;
  tag->write_roles = clean_roles(field(d, "write_roles"));
  tag->read_roles = clean_roles(field(d, "read_roles"));
  if (custom.is_object() && !custom.empty()) tag->custom = std::move(custom);
  tag->history = std::move(history);
  tag->alarms = std::move(alarms);
  const Json& w = field(d, "writable");
  if (kind == "reference") {
    tag->writable = read_bool(w, false);
  } else {
    tag->writable = read_bool(d.contains("writable") ? w : Json(true), true);
    if (kind == "query" || kind == "expression") tag->writable = false;
  }
  tag->_var = var;
  tag->_coll_off = !collections->is_enabled(coll);

  if (kind == "memory") {
    tag->persist = read_bool(d.contains("persist") ? d["persist"] : Json(true), true);
    const Json& value = field(d, "value");
    if (!value.is_null() && !empty_text(value)) {
      try {
        tag->value = tag->coerce(value);
      } catch (const std::invalid_argument&) {
        throw InvalidValue(path + ": valor inicial inválido para " + datatype + ": " + quoted(value));
      }
      tag->default_value = tag->value;
      tag->quality = Quality::GOOD;
      tag->timestamp = now_ms();
    }
  }

  if (!tag->active()) {
    tag->quality = Quality::BAD;
    tag->error = enabled ? std::string(COLL_OFF_ERROR) : std::string("tag desabilitada");
    tag->timestamp = now_ms();
  } else if (kind == "query") {
    tag->error = "aguardando a primeira consulta";
  } else if (kind == "expression" || kind == "reference") {
    tag->error = "aguardando o cálculo";
  } else if (kind == "device") {
    if (!var) {
      tag->quality = Quality::BAD;
      tag->error = fmt::format("variável '{}' não existe no dispositivo '{}'", tag->source["variable"].get<std::string>(),
                               tag->source["device"].get<std::string>());
      tag->timestamp = now_ms();
    } else {
      // The variable's current reading, converted to the tag's datatype.
      try {
        tag->value = var->value.is_null() ? Json() : tag->coerce(var->value);
      } catch (const std::invalid_argument&) {
        tag->value = nullptr;
      }
      tag->quality = var->quality;
      tag->timestamp = var->timestamp;
      tag->error = var->error;
    }
  }
  return tag;
}

}  // namespace ox::tags
