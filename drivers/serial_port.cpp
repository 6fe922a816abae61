#include "drivers/serial_port.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "drivers/base.hpp"
#include "orvantix/async/timeout.hpp"

namespace ox::drivers {

namespace {

struct Baud {
  std::int64_t rate;
  speed_t code;
};

constexpr std::array<Baud, 26> BAUDS{
    {{50, B50},           {75, B75},          {110, B110},         {134, B134},
     {150, B150},         {200, B200},        {300, B300},         {600, B600},
     {1200, B1200},       {1800, B1800},      {2400, B2400},       {4800, B4800},
     {9600, B9600},       {19200, B19200},    {38400, B38400},     {57600, B57600},
     {115200, B115200},   {230400, B230400},  {460800, B460800},   {500000, B500000},
     {576000, B576000},   {921600, B921600},  {1000000, B1000000}, {1152000, B1152000},
     {1500000, B1500000}, {2000000, B2000000}}};

std::optional<speed_t> baud_code(std::int64_t rate) {
  for (const auto& b : BAUDS) {
    if (b.rate == rate) return b.code;
  }
  return std::nullopt;
}

[[noreturn]] void fail(std::string_view device, std::string_view what) {
  throw DriverError(fmt::format("{}: {}", device, what));
}

}  // namespace

void SerialSettings::validate(std::string_view device) const {
  if (!baud_code(baudrate)) fail(device, fmt::format("baud rate não suportado: {}", baudrate));
  if (parity != "N" && parity != "E" && parity != "O") fail(device, "paridade deve ser N, E ou O");
  if (stopbits != 1 && stopbits != 2) fail(device, "stop bits deve ser 1 ou 2");
  if (bytesize != 7 && bytesize != 8) fail(device, "data bits deve ser 7 ou 8");
}

struct SerialPort::Impl {
  explicit Impl(Executor ex) : stream(std::move(ex)) {}
  asio::posix::stream_descriptor stream;
};

SerialPort::SerialPort(Executor ex, std::string device, SerialSettings settings)
    : device_(std::move(device)),
      settings_(std::move(settings)),
      impl_(std::make_unique<Impl>(std::move(ex))) {}

std::optional<std::string> reserve_port(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return fmt::format("porta serial em uso por outro programa ({})", std::strerror(errno));
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    return fmt::format("não foi possível reservar a porta serial ({})", std::strerror(errno));
  }
  return std::nullopt;
}

SerialPort::~SerialPort() { close(); }

bool SerialPort::is_open() const { return impl_->stream.is_open(); }

void SerialPort::open() {
  if (is_open()) return;
  settings_.validate(device_);
  const int fd = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    fail(device_, fmt::format("não foi possível abrir a porta serial ({})", std::strerror(errno)));
  auto refuse = [&](std::string_view what) {
    const int err = errno;
    ::close(fd);
    fail(device_, fmt::format("{} ({})", what, std::strerror(err)));
  };
  if (auto why = reserve_port(fd)) {
    ::close(fd);
    fail(device_, *why);
  }

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) refuse("não é uma porta serial");
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= settings_.bytesize == 7 ? CS7 : CS8;
  if (settings_.parity == "E") tio.c_cflag |= PARENB;
  if (settings_.parity == "O") tio.c_cflag |= PARENB | PARODD;
  if (settings_.stopbits == 2) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With MIN 0 an empty line reads as end of file; with MIN 1 and the
  // descriptor non-blocking it reads as "nothing yet", which the event loop
  // waits on.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  const speed_t code = *baud_code(settings_.baudrate);
  ::cfsetispeed(&tio, code);
  ::cfsetospeed(&tio, code);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) refuse("configuração serial recusada");
  ::tcflush(fd, TCIOFLUSH);

  boost::system::error_code ec;
  impl_->stream.assign(fd, ec);
  if (ec) {
    ::close(fd);
    fail(device_, fmt::format("não foi possível usar a porta serial ({})", ec.message()));
  }
}

void SerialPort::close() {
  if (!impl_->stream.is_open()) return;
  boost::system::error_code ec;
  impl_->stream.cancel(ec);
  // Closing the descriptor also drops the lock and the exclusive mark.
  impl_->stream.close(ec);
}

void SerialPort::discard_input() {
  if (is_open()) ::tcflush(impl_->stream.native_handle(), TCIFLUSH);
}

asio::awaitable<boost::system::error_code> SerialPort::write(std::span<const std::uint8_t> bytes,
                                                             Duration deadline) {
  if (!is_open()) co_return asio::error::not_connected;
  boost::system::error_code result;
  auto op = [](asio::posix::stream_descriptor& s, std::span<const std::uint8_t> b,
               boost::system::error_code& out) -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(b.data(), b.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    out = ec;
  };
  try {
    co_await with_timeout(op(impl_->stream, bytes, result), deadline);
  } catch (const TimeoutError&) {
    co_return asio::error::timed_out;
  }
  co_return result;
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> SerialPort::read_some(
    std::span<std::uint8_t> buf, Duration deadline) {
  if (!is_open()) co_return std::pair{boost::system::error_code(asio::error::not_connected), 0};
  boost::system::error_code result;
  std::size_t got = 0;
  auto op = [](asio::posix::stream_descriptor& s, std::span<std::uint8_t> b,
               boost::system::error_code& out, std::size_t& n_out) -> asio::awaitable<void> {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(b.data(), b.size()),
                                              asio::as_tuple(asio::use_awaitable));
    out = ec;
    n_out = n;
  };
  try {
    co_await with_timeout(op(impl_->stream, buf, result, got), deadline);
  } catch (const TimeoutError&) {
    co_return std::pair{boost::system::error_code(asio::error::timed_out), got};
  }
  co_return std::pair{result, got};
}

std::chrono::nanoseconds SerialPort::char_time() const {
  const std::int64_t bits =
      1 + settings_.bytesize + (settings_.parity == "N" ? 0 : 1) + settings_.stopbits;
  const std::int64_t rate = settings_.baudrate > 0 ? settings_.baudrate : 1;
  return std::chrono::nanoseconds(bits * 1'000'000'000LL / rate);
}

}  // namespace ox::drivers
