#include "drivers/manager_text.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "drivers/base.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers {

namespace {

std::string quote(const std::string& s) { return text::py_repr(s); }

}  // namespace

std::string value_text(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "None";
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return text::float_to_text(v.get<double>());
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        out += value_repr(item);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += quote(k) + ": " + value_repr(item);
      }
      return out + "}";
    }
    default:
      return v.dump();
  }
}

std::string value_repr(const nlohmann::ordered_json& v) {
  if (v.is_string()) return quote(v.get<std::string>());
  return value_text(v);
}

void refuse(const std::string& name, const std::string& what) {
  throw DriverError(name + ": " + what);
}

std::string field_text(const nlohmann::ordered_json& d, const char* key, std::string_view fallback) {
  auto it = d.find(key);
  if (it == d.end() || !text::truthy(*it)) return std::string(fallback);
  return text::strip(json::py_str(*it));
}

const nlohmann::ordered_json* field(const nlohmann::ordered_json& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace ox::drivers
