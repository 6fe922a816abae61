#include "orvantix/devices/internal.hpp"

#include "orvantix/logging/logging.hpp"

namespace ox::devices {

log::Logger& logger() { return log::get("orvantix.tags"); }

}  // namespace ox::devices
