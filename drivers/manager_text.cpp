#include "drivers/manager_text.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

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

}  // namespace ox::drivers
