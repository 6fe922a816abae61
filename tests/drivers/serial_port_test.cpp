// The serial line on a pseudo-terminal: exclusive opening, bytes both ways,
// deadlines, and the registry keeping one open line per port.
#include "drivers/serial_port.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "drivers/base.hpp"
#include "drivers/manager.hpp"
#include "orvantix/base/text.hpp"
#include "tests/drivers/manager_fakes.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::drivers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A pseudo-terminal pair: the test holds the master end, the code under
// test opens the slave path as its serial line.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    path_ = ::ptsname(master_);
  }
  ~Pty() { ::close(master_); }
  const std::string& path() const { return path_; }
  std::string read_master() {
    std::array<char, 256> buf{};
    for (int i = 0; i < 200; ++i) {
      const ssize_t n = ::read(master_, buf.data(), buf.size());
      if (n > 0) return std::string(buf.data(), static_cast<std::size_t>(n));
      ::usleep(5000);
    }
    return {};
  }
  void write_master(std::string_view s) {
    ASSERT_EQ(::write(master_, s.data(), s.size()), ssize_t(s.size()));
  }
  void nonblocking() { ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK); }

 private:
  int master_ = -1;
  std::string path_;
};

// Open descriptors of this process that lead to `path`.
int open_count(const std::string& path) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

std::string open_error(SerialPort& p) {
  try {
    p.open();
  } catch (const DriverError& e) {
    return e.message();
  }
  return "(opened)";
}

TEST(SerialPort, RefusesSettingsTheLineCannotTake) {
  const struct {
    SerialSettings s;
    const char* error;
  } cases[] = {
      {{12345, "N", 1, 8}, "/dev/x: baud rate não suportado: 12345"},
      {{9600, "X", 1, 8}, "/dev/x: paridade deve ser N, E ou O"},
      {{9600, "N", 3, 8}, "/dev/x: stop bits deve ser 1 ou 2"},
      {{9600, "N", 1, 6}, "/dev/x: data bits deve ser 7 ou 8"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SerialPort p(io.get_executor(), "/dev/x", c.s);
    EXPECT_EQ(open_error(p), c.error);
    EXPECT_FALSE(p.is_open());
  }
}

TEST(SerialPort, OpensOneLineForOneUserAndLeaksNothingWhenRefused) {
  Pty pty;
  asio::io_context io;
  SerialPort first(io.get_executor(), pty.path(), {});
  SerialPort second(io.get_executor(), pty.path(), {});
  first.open();
  EXPECT_EQ(open_count(pty.path()), 1);
  EXPECT_EQ(open_error(second), pty.path() + ": porta serial em uso por outro programa (" +
                                    std::strerror(EWOULDBLOCK) + ")");
  EXPECT_EQ(open_count(pty.path()), 1);
  first.close();
  first.close();
  EXPECT_EQ(open_error(second), "(opened)");
  EXPECT_EQ(open_count(pty.path()), 1);

  test::TempDir tmp;
  const auto plain = tmp.write("not-a-tty", "x");
  SerialPort file(io.get_executor(), plain.string(), {});
  EXPECT_NE(open_error(file), "(opened)");
  EXPECT_EQ(open_count(plain.string()), 0);
  SerialPort missing(io.get_executor(), (tmp / "ttyNADA").string(), {});
  EXPECT_EQ(open_error(missing), (tmp / "ttyNADA").string() +
                                     ": não foi possível abrir a porta serial (No such file or "
                                     "directory)");
}

CO_TEST(SerialPort, CarriesBytesBothWaysWithinDeadlines) {
  Pty pty;
  pty.nonblocking();
  SerialPort port(co_await asio::this_coro::executor, pty.path(), {9600, "E", 1, 8});
  const std::array<std::uint8_t, 4> frame{0x01, 0x03, 0x00, 0x10};
  EXPECT_EQ(co_await port.write(frame, 1s), asio::error::not_connected);
  port.open();
  EXPECT_FALSE(co_await port.write(frame, 1s));
  EXPECT_EQ(pty.read_master(), std::string("\x01\x03\x00\x10", 4));

  std::array<std::uint8_t, 16> buf{};
  auto [quiet, none] = co_await port.read_some(buf, 30ms);
  EXPECT_EQ(quiet, asio::error::timed_out);
  EXPECT_EQ(none, 0u);

  pty.write_master("abc");
  auto [ec, n] = co_await port.read_some(buf, 1s);
  EXPECT_FALSE(ec);
  CO_ASSERT_EQ(n, 3u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "abc");
}

TEST(SerialPort, CharacterTimeCountsEveryBitOfTheFrame) {
  asio::io_context io;
  EXPECT_EQ(SerialPort(io.get_executor(), "/dev/x", {19200, "N", 1, 8}).char_time(),
            std::chrono::nanoseconds(10 * 1'000'000'000LL / 19200));
  EXPECT_EQ(SerialPort(io.get_executor(), "/dev/x", {9600, "E", 2, 7}).char_time(),
            std::chrono::nanoseconds(11 * 1'000'000'000LL / 9600));
}

// --- the registry on a real line ---------------------------------------------

struct LineTransport : SharedTransport {
  LineTransport(Executor ex, const DeviceConfig& c)
      : port(std::move(ex), text::strip(c.dict()["serial_port"].get<std::string>()),
             SerialSettings{c.dict()["baudrate"].get<std::int64_t>(),
                            c.dict()["parity"].get<std::string>(),
                            c.dict()["stopbits"].get<std::int64_t>(),
                            c.dict()["bytesize"].get<std::int64_t>()}) {}
  void close() override { port.close(); }
  SerialPort port;
};

struct LineDriver : fakes::FakeDriver {
  using FakeDriver::FakeDriver;
  asio::awaitable<void> start() override {
    running = true;
    dynamic_cast<LineTransport&>(*transport).port.open();
    co_return;
  }
  asio::awaitable<void> stop() override {
    running = false;
    transport->close();
    co_return;
  }
};

CO_TEST(SerialPort, RegistryKeepsOneOpenLinePerPortAcrossStopsAndRestarts) {
  Pty pty;
  fakes::PkiFolderGuard pki_back;
  test::TempDir tmp;
  const auto ex = co_await asio::this_coro::executor;
  DeviceManager m(tmp / "data/devices.json", fakes::fake_kinds());
  DriverKind* rtu = m.kinds().find("modbus_rtu");
  rtu->open_port = [ex](const DeviceConfig& c) { return std::make_shared<LineTransport>(ex, c); };
  rtu->create_on_port = [](const DeviceConfig& c, std::shared_ptr<SharedTransport> t) {
    return std::make_shared<LineDriver>(c, std::move(t));
  };
  auto device = [&](const char* name, std::string port, int unit) {
    return Json{{"name", name}, {"driver", "modbus_rtu"}, {"serial_port", port}, {"unit_id", unit}};
  };

  co_await m.add(device("M1", pty.path(), 1));
  co_await m.add(device("M2", " " + pty.path(), 2));
  co_await m.start_all();
  EXPECT_EQ(open_count(pty.path()), 1);

  co_await m.stop_all();
  EXPECT_EQ(open_count(pty.path()), 0);
  co_await m.start_all();
  co_await m.add(device("M3", pty.path(), 3));
  EXPECT_EQ(open_count(pty.path()), 1) << "the new device joins the line its peers hold";

  co_await m.remove("M1");
  co_await m.remove("M3");
  EXPECT_EQ(open_count(pty.path()), 1);
  co_await m.remove("M2");
  EXPECT_EQ(open_count(pty.path()), 0);
}

}  // namespace
}  // namespace ox::drivers
