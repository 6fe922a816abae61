#pragma once
// The serial ports of this computer, as the device forms offer them: the
// device node a Modbus RTU device is configured with and a readable
// description (the USB product or interface text), read from sysfs.
#include <filesystem>
#include <string>
#include <vector>

namespace ox::platform {

struct SerialPortInfo {
  std::string device;       // "/dev/ttyUSB0"
  std::string description;  // "" when the system gives none
};

// Every tty of `sys_root`/class/tty that a driver serves, except the
// placeholders of the 8250 driver that have no UART behind them. Throws
// std::runtime_error when the listing cannot be read at all. Order: as
// found (the caller sorts).
std::vector<SerialPortInfo> list_serial_ports(const std::filesystem::path& sys_root = "/sys",
                                              const std::filesystem::path& dev_root = "/dev");

}  // namespace ox::platform
