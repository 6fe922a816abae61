#pragma once
// Helpers shared by the device registry's own files.
#include <string_view>

namespace ox::log {
class Logger;
}

namespace ox::drivers::detail {

// The registry's logger, "orvantix.drivers".
log::Logger& logger();
// DriverError "Dispositivo '<name>' não existe".
[[noreturn]] void throw_missing(std::string_view name);

}  // namespace ox::drivers::detail
