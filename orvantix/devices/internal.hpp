#pragma once
// Helpers shared by the device layer's own files.

namespace ox::log {
class Logger;
}

namespace ox::devices {

// The device layer logs with the tag engine, on "orvantix.tags".
log::Logger& logger();

}  // namespace ox::devices
