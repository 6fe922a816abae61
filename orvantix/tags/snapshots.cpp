#include "orvantix/tags/snapshots.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include "orvantix/base/text.hpp"

namespace ox::tags {

namespace {

constexpr std::size_t MAX_CHAIN = 16;
constexpr std::size_t MAX_ROLE_CHARS = 64;

const Json* first_block(const Variable& v, const char** name) {
  static const char* names[] = {"modbus", "opcua", "s7", "eip", "mqtt", "melsec", "sim"};
  const Json* blocks[] = {&v.modbus, &v.opcua, &v.s7, &v.eip, &v.mqtt, &v.melsec, &v.sim};
  for (int i = 0; i < 7; ++i) {
    if (!blocks[i]->is_null()) {
      if (name) *name = names[i];
      return blocks[i];
    }
  }
  return nullptr;
}

// Copies the entries of every block present, in block order, as top-level
// keys; `modbus_filter` drops null and empty-text Modbus entries.
void merge_blocks(const Variable& v, Json& out, bool modbus_filter) {
  const Json* blocks[] = {&v.modbus, &v.opcua, &v.s7, &v.eip, &v.mqtt, &v.melsec, &v.sim};
  for (int i = 0; i < 7; ++i) {
    if (!blocks[i]->is_object()) continue;
    for (const auto& [k, val] : blocks[i]->items()) {
      if (modbus_filter && i == 0 && (val.is_null() || (val.is_string() && val.get_ref<const std::string&>().empty())))
        continue;
      out[k] = val;
    }
  }
}

std::string cut_code_points(const std::string& s, std::size_t max) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  std::size_t count = 0;
  while (i < n && count < max) {
    U8_FWD_1(p, i, n);
    ++count;
  }
  return s.substr(0, static_cast<std::size_t>(i));
}

// Appends a member that the object does not hold yet: the snapshots write
// each key once, so the search that operator[] makes is wasted on them.
template <class V>
void put(Json& obj, const char* key, V&& v) {
  obj.get_ref<Json::object_t&>().emplace_back(key, Json(std::forward<V>(v)));
}

Json roles_json(const std::vector<std::string>& roles) {
  Json a = Json::array();
  for (const auto& r : roles) a.push_back(r);
  return a;
}

Json udt_block(const Tag& t) {
  return Json{{"instance", *t.instance}, {"type", t.udt ? Json(*t.udt) : Json()},
              {"member", t.member ? Json(*t.member) : Json()}};
}

bool error_always(const std::string& kind) {
  return kind == "device" || kind == "query" || kind == "remote" || kind == "expression" || kind == "reference";
}

}  // namespace

Json Variable::to_def() const {
  Json out{{"name", name}, {"datatype", datatype}, {"scan_class", scan_class}};
  merge_blocks(*this, out, true);
  const char* block = nullptr;
  first_block(*this, &block);
  if (!block || std::string_view(block) != "sim") out["writable"] = writable;
  if (!description.empty()) out["description"] = description;
  return out;
}

Json Variable::summary() const {
  Json out{{"device", device}, {"name", name}, {"scan_class", scan_class}, {"datatype", datatype},
           {"writable", writable}};
  const char* block = nullptr;
  if (const Json* b = first_block(*this, &block)) {
    out["type"] = block;
    if (b->is_object())
      for (const auto& [k, v] : b->items()) out[k] = v;
  }
  return out;
}

Json Variable::snapshot() const {
  Json out = to_def();
  out["device"] = device;
  out["type"] = type();
  out["writable"] = writable;
  out["value"] = value;
  out["quality"] = to_string(quality);
  out["timestamp"] = timestamp;
  out["error"] = error ? Json(*error) : Json();
  return out;
}

Json Tag::snapshot() const {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(26);
  put(out, "id", id);
  put(out, "path", path);
  put(out, "collection", collection());
  put(out, "kind", kind);
  put(out, "datatype", datatype);
  put(out, "scan_class", scan_class);
  put(out, "deadband", deadband);
  put(out, "eng_unit", eng_unit);
  put(out, "description", description);
  put(out, "writable", can_write());
  put(out, "value", value);
  put(out, "quality", to_string(quality));
  put(out, "timestamp", timestamp);
  put(out, "enabled", enabled);
  put(out, "format_string", format_string);
  put(out, "write_roles", roles_json(write_roles));
  put(out, "read_roles", roles_json(read_roles));
  put(out, "custom", custom.is_object() ? custom : Json::object());
  put(out, "history", (history.is_object() && !history.empty()) ? history : Json());
  put(out, "alarms", (alarms.is_array() && !alarms.empty()) ? alarms : Json());
  const Json err = error ? Json(*error) : Json();
  auto block = [](const Json& b) { return b.is_object() ? b : Json::object(); };
  if (kind == "memory") {
    put(out, "default_value", default_value);
    put(out, "persist", persist);
  } else if (kind == "device") {
    put(out, "source", block(source));
    put(out, "variable", _var ? _var->summary() : Json());
  } else if (kind == "query") {
    put(out, "query", block(query));
  } else if (kind == "remote") {
    put(out, "remote", block(remote));
  } else if (kind == "expression") {
    put(out, "expression", block(expression));
  } else if (kind == "reference") {
    put(out, "reference", block(reference));
  }
  if (error_always(kind) || !active()) put(out, "error", err);
  if (instance && !instance->empty()) put(out, "udt", udt_block(*this));
  return out;
}

Json Tag::lite_snapshot() const {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(18);
  put(out, "id", id);
  put(out, "path", path);
  put(out, "collection", collection());
  put(out, "kind", kind);
  put(out, "datatype", datatype);
  put(out, "eng_unit", eng_unit);
  put(out, "description", description);
  put(out, "writable", can_write());
  put(out, "value", value);
  put(out, "quality", to_string(quality));
  put(out, "timestamp", timestamp);
  put(out, "enabled", enabled);
  if (!format_string.empty()) put(out, "format_string", format_string);
  if (error && (error_always(kind) || !active())) put(out, "error", *error);
  if (kind == "device") put(out, "source", source.is_object() ? source : Json::object());
  if (alarms.is_array() && !alarms.empty()) put(out, "alarms_n", alarms.size());
  if (history.is_object() && !history.empty()) {
    auto en = history.find("enabled");
    if (en == history.end() || *en == true) put(out, "historized", true);
  }
  if (instance && !instance->empty()) put(out, "udt", udt_block(*this));
  return out;
}

Json mask_snapshot(const Json& snap) {
  Json out = snap.is_object() ? snap : Json::object();
  out["value"] = nullptr;
  out["quality"] = "Bad";
  out["error"] = std::string(NO_READ);
  out["no_read"] = true;
  // The configured initial value is as secret as the current one.
  if (out.contains("default_value")) out["default_value"] = nullptr;
  return out;
}

std::vector<TagPtr> write_chain(const TagPtr& tag) {
  std::vector<TagPtr> chain{tag};
  TagPtr next = tag->kind == "reference" ? tag->_orig.lock() : nullptr;
  while (next && chain.size() < MAX_CHAIN && std::find(chain.begin(), chain.end(), next) == chain.end()) {
    chain.push_back(next);
    next = next->kind == "reference" ? next->_orig.lock() : nullptr;
  }
  return chain;
}

bool read_limited(const TagPtr& tag) {
  for (const TagPtr& t : write_chain(tag))
    if (!t->read_roles.empty()) return true;
  return false;
}

std::vector<std::string> clean_roles(const Json& raw) {
  std::vector<std::string> items;
  if (raw.is_string()) {
    std::string s = raw.get<std::string>();
    std::replace(s.begin(), s.end(), ',', '|');
    std::size_t start = 0;
    for (;;) {
      const auto bar = s.find('|', start);
      items.push_back(s.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  } else if (raw.is_array()) {
    for (const auto& it : raw) items.push_back(it.is_string() ? it.get<std::string>() : to_text(it));
  }
  std::vector<std::string> out;
  for (const auto& it : items) {
    std::string r = cut_code_points(text::strip(it), MAX_ROLE_CHARS);
    if (r.empty() || std::find(out.begin(), out.end(), r) != out.end()) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace ox::tags
