#pragma once
// Helpers shared by the tag engine's own files (not part of its interface).
#include <string>

#include "orvantix/base/json.hpp"

namespace ox::log {
class Logger;
}

namespace ox::tags {

// The engine's logger, "orvantix.tags".
log::Logger& logger();
// Seconds of the monotonic clock.
double monotonic_s();
// A name argument as messages print it: text as is, other values as str().
std::string name_arg(const Json& name);
// The part of a slash path after its last slash (all of it without one).
std::string last_segment(const std::string& p);

}  // namespace ox::tags
