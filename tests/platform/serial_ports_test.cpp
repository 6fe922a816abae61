// The serial-port listing from a sysfs tree: ports that a driver serves are
// listed with their USB text, terminals without a driver are not, and a tree
// that cannot be read is an error the route turns into an empty list.
#include "orvantix/platform/serial_ports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace ox::platform {
namespace {

namespace fs = std::filesystem;

TEST(SerialPorts, DriverServedTerminalsAreListedWithTheirUsbText) {
  test::TempDir sys;
  // A USB adapter: tty -> port folder -> interface folder -> USB device.
  const fs::path usb = sys / "devices/usb1/1-1";
  fs::create_directories(usb / "1-1:1.0/ttyUSB0");
  sys.write("devices/usb1/1-1/product", "FT232R USB UART\n");
  fs::create_directories(sys / "bus/usb-serial/drivers/ftdi_sio");
  fs::create_directories(sys / "class/tty/ttyUSB0");
  fs::create_directory_symlink(usb / "1-1:1.0/ttyUSB0", sys / "class/tty/ttyUSB0/device");
  fs::create_directory_symlink(sys / "bus/usb-serial/drivers/ftdi_sio", usb / "1-1:1.0/ttyUSB0/driver");
  // A modem with its interface text, and a virtual terminal without driver.
  fs::create_directories(sys / "devices/usb1/1-2/1-2:1.0");
  sys.write("devices/usb1/1-2/1-2:1.0/interface", "CDC ACM\n");
  fs::create_directories(sys / "bus/usb/drivers/cdc_acm");
  fs::create_directories(sys / "class/tty/ttyACM0");
  fs::create_directory_symlink(sys / "devices/usb1/1-2/1-2:1.0", sys / "class/tty/ttyACM0/device");
  fs::create_directory_symlink(sys / "bus/usb/drivers/cdc_acm", sys / "devices/usb1/1-2/1-2:1.0/driver");
  fs::create_directories(sys / "class/tty/tty1");

  auto ports = list_serial_ports(sys.path(), "/dev");
  std::sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return a.device < b.device; });
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].device, "/dev/ttyACM0");
  EXPECT_EQ(ports[0].description, "CDC ACM");
  EXPECT_EQ(ports[1].device, "/dev/ttyUSB0");
  EXPECT_EQ(ports[1].description, "FT232R USB UART");

  test::TempDir empty;
  EXPECT_THROW(list_serial_ports(empty.path()), std::runtime_error);
}

}  // namespace
}  // namespace ox::platform
