#include "orvantix/platform/serial_ports.hpp"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace ox::platform {

namespace fs = std::filesystem;

namespace {

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The 8250 driver registers ttyS0..N whether or not a UART answers there; a
// port whose type reads as unknown is no port.
bool real_8250(const fs::path& node) {
  const int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  serial_struct info{};
  const bool ok = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
  ::close(fd);
  return ok;
}

// The USB interface or product text of the device behind the tty, looked
// for in the device's folder and the two above it.
std::string describe(const fs::path& device_dir) {
  std::error_code ec;
  fs::path dir = fs::canonical(device_dir, ec);
  if (ec) return {};
  for (int up = 0; up < 3 && !dir.empty(); ++up, dir = dir.parent_path()) {
    for (const char* name : {"interface", "product"}) {
      std::string text = first_line(dir / name);
      if (!text.empty()) return text;
    }
  }
  return {};
}

}  // namespace

std::vector<SerialPortInfo> list_serial_ports(const fs::path& sys_root, const fs::path& dev_root) {
  const fs::path classes = sys_root / "class" / "tty";
  std::error_code ec;
  fs::directory_iterator it(classes, ec);
  if (ec) throw std::runtime_error(classes.string() + ": " + ec.message());
  std::vector<SerialPortInfo> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw std::runtime_error(classes.string() + ": " + ec.message());
    const fs::path entry = it->path();
    const fs::path driver = entry / "device" / "driver";
    std::error_code e2;
    if (!fs::exists(driver, e2)) continue;  // virtual terminals, ptys
    const std::string name = entry.filename().string();
    const fs::path node = dev_root / name;
    if (fs::canonical(driver, e2).filename() == "serial8250" && !real_8250(node)) continue;
    out.push_back({node.string(), describe(entry / "device")});
  }
  return out;
}

}  // namespace ox::platform
