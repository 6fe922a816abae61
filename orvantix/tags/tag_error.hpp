#pragma once
#include <string>
#include <utility>

#include "orvantix/base/error.hpp"

namespace ox::tags {

// A refusal of the tag registry or of a write: a stable code ("not_found",
// "conflict", "bad_value", "read_only", "disabled", "device_error",
// "standby") and a Portuguese message.
class TagError : public Error {
 public:
  TagError(std::string code, std::string message) : Error(std::move(code), std::move(message)) {}
};

}  // namespace ox::tags
