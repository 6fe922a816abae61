#pragma once
// The outside programs the Modbus driver tests talk to: the libmodbus slave
// of tests/peers/ and socat's pseudo-terminal pairs and TCP bridges.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drivers/modbus/config.hpp"
#include "drivers/modbus/driver.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::test::modbus {

namespace fs = std::filesystem;

// The slave program: $OX_MODBUS_PEER, else bin/modbus_slave_peer of the build.
inline fs::path peer_binary() {
  if (const char* env = std::getenv("OX_MODBUS_PEER"); env && *env) return env;
  const char* bin = std::getenv("OX_BINARY_DIR");
  return fs::path(bin && *bin ? bin : OX_BINARY_DIR) / "bin" / "modbus_slave_peer";
}

inline bool have_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  return false;
}

using Child = ox::test::ChildProcess;

// One request as the slave logged it.
struct Logged {
  long long t = 0;     // µs, received
  long long done = 0;  // µs, answered
  int conn = 0;
  std::string request;  // "fc=3 unit=1 addr=0 n=6"
};

// The libmodbus slave, on TCP (`port` learnt from the slave) or on a serial
// device. `log` collects its request lines.
class Slave {
 public:
  Slave(const fs::path& log, std::vector<std::string> args) : log_(log) {
    args.push_back("--log");
    args.push_back(log.string());
    child_ = std::make_unique<Child>(peer_binary().string(), args);
    const std::string first = child_->read_line();
    if (first.rfind("PORT ", 0) == 0) port = std::stoi(first.substr(5));
  }
  static std::vector<std::string> tcp(std::vector<std::string> extra, int port = 0) {
    extra.insert(extra.begin(), {"--tcp", std::to_string(port)});
    return extra;
  }

  int port = 0;

  std::vector<Logged> logged() const {
    std::vector<Logged> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      Logged l;
      char rest[512] = {0};
      if (std::sscanf(line.c_str(), "t=%lld done=%lld conn=%d %511[^\n]", &l.t, &l.done, &l.conn,
                      rest) == 4) {
        l.request = rest;
        out.push_back(l);
      }
    }
    return out;
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& l : logged()) out.push_back(l.request);
    return out;
  }
  void forget() { std::ofstream(log_, std::ios::trunc); }
  void stop() { child_->stop(); }

 private:
  fs::path log_;
  std::unique_ptr<Child> child_;
};

inline void wait_for_path(const fs::path& p) {
  for (int i = 0; i < 500 && !fs::exists(p); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!fs::exists(p)) throw std::runtime_error("socat made no " + p.string());
}

// Two pseudo-terminals joined back to back: what one end writes the other reads.
class PtyPair {
 public:
  explicit PtyPair(const fs::path& dir) : a(dir / "ttyA"), b(dir / "ttyB") {
    fs::create_directories(dir);
    socat_ = std::make_unique<Child>("/usr/bin/socat",
                                     std::vector<std::string>{"pty,raw,echo=0,link=" + a.string(),
                                                              "pty,raw,echo=0,link=" + b.string()});
    wait_for_path(a);
    wait_for_path(b);
  }
  fs::path a, b;

 private:
  std::unique_ptr<Child> socat_;
};

// True when a socket listens on the loopback port (read from /proc/net/tcp,
// so that checking does not take the one connection a listener accepts).
inline bool listening(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(in, line)) {
    if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos)
      return true;
  }
  return false;
}

// A serial device (`device`, a pseudo-terminal made here) whose byte stream
// is served on a TCP port of loopback: a serial-to-Ethernet converter in
// transparent mode. The slave opens `device`; one TCP client is served.
class TcpSerialBridge {
 public:
  TcpSerialBridge(int port_, const fs::path& device_) : port(port_), device(device_) {
    socat_ = std::make_unique<Child>(
        "/usr/bin/socat", std::vector<std::string>{
                              "pty,raw,echo=0,link=" + device.string(),
                              "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr"});
    wait_for_path(device);
    for (int i = 0; i < 500 && !listening(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!listening(port)) throw std::runtime_error("socat does not listen");
  }
  int port;
  fs::path device;

 private:
  std::unique_ptr<Child> socat_;
};

inline drivers::modbus::ModbusDeviceConfig device(nlohmann::ordered_json settings) {
  if (!settings.contains("name")) settings["name"] = "CLP1";
  return drivers::modbus::ModbusDeviceConfig::from_dict(settings);
}

inline drivers::modbus::ModbusDeviceConfig tcp_device(
    int port, nlohmann::ordered_json extra = nlohmann::ordered_json::object()) {
  extra["host"] = "127.0.0.1";
  extra["port"] = port;
  return device(std::move(extra));
}

// A test that talks to the libmodbus slave; skipped, with the reason, where
// the slave program has not been built.
class ModbusPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(peer_binary()))
      GTEST_SKIP() << "no Modbus slave program at " << peer_binary()
                   << " (target modbus_slave_peer)";
  }

  Slave& start_slave(std::vector<std::string> args, int port = 0) {
    slave_ = std::make_unique<Slave>(dir / ("slave" + std::to_string(++slaves_) + ".log"),
                                     Slave::tcp(std::move(args), port));
    return *slave_;
  }

  static drivers::DriverTagPtr tag(const drivers::modbus::ModbusDriver& d,
                                   const std::string& address, const char* type = "uint16",
                                   const char* order = "ABCD",
                                   std::optional<std::int64_t> unit = std::nullopt) {
    return d.build_tag(d.name + "/" + address, address, type, order, unit);
  }

  TempDir dir;
  std::unique_ptr<Slave> slave_;
  int slaves_ = 0;
};

}  // namespace ox::test::modbus
