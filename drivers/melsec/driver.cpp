#include "drivers/melsec/driver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "orvantix/async/errors.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox::drivers::melsec {

namespace {

log::Logger& melsec_log() {
  static log::Logger& l = log::get("orvantix.drivers.melsec");
  return l;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

MelsecDriver::MelsecDriver(MelsecDeviceConfig c)
    : cfg(std::move(c)), name(cfg.name), monotonic(steady_seconds) {}

MelsecDriver::~MelsecDriver() = default;

DriverStatus MelsecDriver::status() const {
  if (!cfg.enabled) return DriverStatus::DISABLED;
  if (!_running) return DriverStatus::STOPPED;
  return _status;
}

asio::awaitable<void> MelsecDriver::start() {
  if (!cfg.enabled) co_return;
  _running = true;
  _status = DriverStatus::CONNECTING;
  _next_try = 0.0;
  co_return;
}

asio::awaitable<void> MelsecDriver::stop() {
  // At once, before the lock: a read that begins from now on sees the
  // driver stopped, and the status says so.
  _running = false;
  {
    auto guard = co_await _lock.lock();
    co_await _close();
  }
  _status = DriverStatus::STOPPED;
}

int MelsecDriver::_timer() const {
  const double quarters = std::trunc(cfg.timeout * 4.0);
  if (!(quarters >= 1.0)) return 1;
  return static_cast<int>(std::min(quarters, 65535.0));
}

int MelsecDriver::_max_words() const { return cfg.frame() == "1E" ? MAX_WORDS_1E : MAX_WORDS_3E; }

asio::awaitable<void> MelsecDriver::_close() {
  if (_t) {
    _t->close();
    _t.reset();
  }
  co_return;
}

asio::awaitable<void> MelsecDriver::_ensure_connected() {
  if (_t && _t->open()) co_return;
  const double now = monotonic();
  if (now < _next_try) {
    if (stats.last_error && !stats.last_error->empty()) throw CommError(*stats.last_error);
    throw CommError("aguardando para reconectar");
  }
  _next_try = now + cfg.reconnect_delay;
  auto t = std::make_unique<Transport>(co_await asio::this_coro::executor, cfg.host,
                                       static_cast<int>(cfg.port), cfg.protocol == "udp",
                                       std::string(cfg.frame()), cfg.timeout);
  _status = DriverStatus::CONNECTING;
  co_await t->connect();
  _t = std::move(t);
  if (cfg.protocol == "udp") {
    // UDP has no connection to accept: only an answer proves the controller
    // is there. An end code is an answer too.
    try {
      co_await _read_words(cfg.frame() == "3E" ? "SD" : "D", 0, 1);
    } catch (const PlcError&) {
    } catch (const CommError&) {
      _t.reset();
      throw;
    }
  }
  _status = DriverStatus::CONNECTED;
  melsec_log().info("{}: conectado em {}:{} ({}, frame {}, {})", name, cfg.host, cfg.port,
                    cfg.plc_type, cfg.frame(), text::upper(cfg.protocol));
}

asio::awaitable<void> MelsecDriver::_drop(std::string msg, bool timeout) {
  stats.record_error(msg, timeout);
  melsec_log().warning("{}: {}", name, msg);
  co_await _close();
  _status = DriverStatus::DISCONNECTED;
}

asio::awaitable<Bytes> MelsecDriver::request(Bytes req, std::size_t expect_1e) {
  if (!_t) throw CommError("sem conexão com o CLP");
  Transport* t = _t.get();
  try {
    co_return co_await t->exchange(std::move(req), expect_1e);
  } catch (const boost::system::system_error& e) {
    // The caller gave up while the answer was on its way: the transport
    // closed itself, and the next request reconnects at once since the
    // connection was not lost to a fault of the controller.
    if (is_cancellation(e.code()) && !t->open()) _next_try = 0.0;
    throw;
  }
}

asio::awaitable<Bytes> MelsecDriver::_read_words(std::string_view device, std::int64_t start,
                                                 std::int64_t words) {
  const auto t0 = std::chrono::steady_clock::now();
  Bytes data;
  if (cfg.frame() == "1E") {
    Bytes req = read_words_1e(device, start, words, _timer());
    data = parse_1e(co_await request(std::move(req), static_cast<std::size_t>(words) * 2), 0x01);
  } else {
    const auto* row = find_device(device);
    if (row == nullptr) throw FrameArgumentError("dispositivo desconhecido " + std::string(device));
    Bytes req = read_words_3e(row->code, start, words, _timer(), cfg.network, cfg.station, cfg.module_io);
    data = parse_3e(co_await request(std::move(req), 0));
  }
  if (data.size() < static_cast<std::size_t>(words) * 2) throw CommError("resposta do CLP menor que o pedido");
  stats.record_ok(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  co_return data;
}

asio::awaitable<void> MelsecDriver::_write_words(std::string_view device, std::int64_t start, Bytes data) {
  if (cfg.frame() == "1E") {
    Bytes req = write_words_1e(device, start, data, _timer());
    parse_1e(co_await request(std::move(req), 0), 0x03);
  } else {
    const auto* row = find_device(device);
    if (row == nullptr) throw FrameArgumentError("dispositivo desconhecido " + std::string(device));
    Bytes req = write_words_3e(row->code, start, data, _timer(), cfg.network, cfg.station, cfg.module_io);
    parse_3e(co_await request(std::move(req), 0));
  }
}

asio::awaitable<void> MelsecDriver::_write_bit(std::string_view device, std::int64_t number, bool value) {
  const std::vector<bool> bits{value};
  if (cfg.frame() == "1E") {
    Bytes req = write_bits_1e(device, number, bits, _timer());
    parse_1e(co_await request(std::move(req), 0), 0x02);
  } else {
    const auto* row = find_device(device);
    if (row == nullptr) throw FrameArgumentError("dispositivo desconhecido " + std::string(device));
    Bytes req = write_bits_3e(row->code, number, bits, _timer(), cfg.network, cfg.station, cfg.module_io);
    parse_3e(co_await request(std::move(req), 0));
  }
}

}  // namespace ox::drivers::melsec
