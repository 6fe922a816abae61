#pragma once
// Setting values as the device messages print them: the text form of the
// reference runtime (None, True, 1.0, 'a', ['a', 1]), so that a message
// naming a value reads the same whatever the value's JSON type.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace ox::drivers {

// str(): text as it is, null "None", booleans "True"/"False", reals in their
// shortest form with a fraction ("5.0"), containers as their repr.
std::string value_text(const nlohmann::ordered_json& v);
// repr(): text between quotes ('a', or "it's"), the rest as value_text.
std::string value_repr(const nlohmann::ordered_json& v);

// Items joined by ", ", as the lists of accepted words in messages.
template <class List>
std::string joined(const List& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Refuses a field of the variable or device `name`: DriverError "name: what".
[[noreturn]] void refuse(const std::string& name, const std::string& what);

// The text of a field of a variable row: absent or false values give
// `fallback`, anything else its printed form, trimmed.
std::string field_text(const nlohmann::ordered_json& d, const char* key,
                       std::string_view fallback = "");
// The field `key`, or null when it is absent or null.
const nlohmann::ordered_json* field(const nlohmann::ordered_json& d, const char* key);

}  // namespace ox::drivers
