#pragma once
// Values from the text of MQTT messages: a scalar by the variable's
// datatype, or one field of a JSON message; and the text a write publishes.
// Plain functions; every refusal is a ValueRefused with the reason for users.
#include <stdexcept>
#include <string>
#include <string_view>

#include "drivers/base.hpp"
#include "drivers/mqtt/config.hpp"

namespace ox::drivers::mqtt {

// A message text that cannot give a value; the text is the reason for users.
class ValueRefused : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The message as text: UTF-8 with bad sequences replaced, trimmed.
std::string payload_text(std::string_view payload);
// A message text as a value of `datatype` ("Float", "Int", "Bool", "String").
Value parse_scalar(std::string_view text, std::string_view datatype);
// The value at `path` of a JSON message (the whole message when empty).
Value extract(std::string_view payload, const JsonPath& path, std::string_view datatype);
// The text published for a written value.
std::string write_payload(const Value& value, std::string_view datatype);

}  // namespace ox::drivers::mqtt
