#pragma once
// One serial line for the devices on it (the Modbus RTU bus). The line is
// opened for this process alone: two connections writing frames to one bus
// would collide, and an answer could be taken for the reply to the other
// request. The devices of one port share one SerialPort and take its lock
// around each request.
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "orvantix/async/asio.hpp"
#include "orvantix/async/sync.hpp"

namespace ox::drivers {

// Reserves an open serial line for this process alone: TIOCEXCL refuses
// later opens by other programs, and an exclusive lock also covers a second
// open by a privileged process, which TIOCEXCL lets through. The refusal's
// text (with the system's reason) when it cannot, nothing when reserved.
std::optional<std::string> reserve_port(int fd);

struct SerialSettings {
  std::int64_t baudrate = 19200;
  std::string parity = "N";   // "N", "E" or "O"
  std::int64_t stopbits = 1;  // 1 or 2
  std::int64_t bytesize = 8;  // 7 or 8

  // Throws DriverError "<device>: ..." naming the first unusable setting.
  void validate(std::string_view device) const;
  friend bool operator==(const SerialSettings&, const SerialSettings&) = default;
};

class SerialPort {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Does no input or output.
  SerialPort(Executor ex, std::string device, SerialSettings settings);
  // Closes the line.
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  const std::string& device() const { return device_; }
  const SerialSettings& settings() const { return settings_; }

  // Opens the line exclusively (TIOCEXCL, plus an advisory lock that also
  // holds against a privileged second opener), raw, with the settings, and
  // discards what waited in it. Throws DriverError "<device>: ..." when the
  // line is missing, busy or refuses the settings. Nothing when open.
  void open();
  bool is_open() const;
  // Harmless when closed; open() may be called again afterwards.
  void close();

  // Writes all bytes; timed_out when the deadline passes first, the
  // system's error when the line fails, not_connected when closed.
  asio::awaitable<boost::system::error_code> write(std::span<const std::uint8_t> bytes,
                                                   Duration deadline);
  // Reads what arrives (at least one byte, at most buf.size()).
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      std::span<std::uint8_t> buf, Duration deadline);
  // Drops input not read yet.
  void discard_input();

  // Held by a device for the whole of one request on the shared line.
  AsyncMutex& lock() { return lock_; }

  // One character on the line: start bit, data bits, parity bit, stop bits.
  std::chrono::nanoseconds char_time() const;

 private:
  struct Impl;
  std::string device_;
  SerialSettings settings_;
  std::unique_ptr<Impl> impl_;
  AsyncMutex lock_;
};

}  // namespace ox::drivers
