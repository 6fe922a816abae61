#include "drivers/modbus/client.hpp"

#include <fmt/format.h>
#include <termios.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <optional>

#include "drivers/modbus/config.hpp"
#include "drivers/serial_port.hpp"

namespace ox::drivers::modbus {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Room for a few frames: the largest answer is 260 bytes on TCP, 256 in RTU.
constexpr std::size_t RX_CAPACITY = 2048;

bool caller_cancelled(asio::cancellation_state cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

std::string seconds_text(std::chrono::microseconds d) {
  return fmt::format("{:g}", static_cast<double>(d.count()) / 1e6);
}

}  // namespace

std::string_view to_string(FailureKind k) {
  switch (k) {
    case FailureKind::TIMEOUT:
      return "TimeoutError";
    case FailureKind::OS:
      return "OSError";
    case FailureKind::PROTOCOL:
      return "ModbusIOException";
  }
  return "ModbusIOException";
}

ClientSettings ClientSettings::from(const ModbusDeviceConfig& cfg) {
  ClientSettings s;
  if (cfg.is_tcp()) {
    s.link = Link::TCP;
    s.rtu = cfg.driver == "modbus_rtu_over_tcp";
    s.host = cfg.host;
    s.port = static_cast<int>(cfg.port);
  } else {
    s.link = Link::SERIAL;
    s.rtu = true;
    s.serial_port = cfg.serial_port;
    s.baudrate = static_cast<int>(cfg.baudrate);
    s.parity = cfg.parity.empty() ? 'N' : cfg.parity[0];
    s.stopbits = static_cast<int>(cfg.stopbits);
    s.bytesize = static_cast<int>(cfg.bytesize);
  }
  // validate() keeps the time-out positive and finite; a day is the most a
  // single attempt may wait.
  const double t = std::clamp(cfg.timeout, 0.001, 86400.0);
  s.timeout = std::chrono::microseconds(static_cast<std::int64_t>(t * 1e6));
  s.retries = static_cast<int>(std::clamp<std::int64_t>(cfg.retries, 0, 100));
  return s;
}

struct ModbusClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(Executor ex, ClientSettings s)
      : s(std::move(s)),
        socket(ex),
        serial(ex),
        resolver(ex),
        timer(ex),
        pace_timer(ex),
        rx(RX_CAPACITY) {
    if (this->s.link == ClientSettings::Link::SERIAL) {
      const int bits = 1 + this->s.bytesize + (this->s.parity == 'N' ? 0 : 1) + this->s.stopbits;
      char_time = std::chrono::microseconds(
          static_cast<std::int64_t>(bits * 1e6 / std::max(1, this->s.baudrate)));
      // Above 19200 baud the silence is fixed at 1.75 ms (Modbus over serial line, 2.5.1.1).
      silence = this->s.baudrate > 19200 ? std::chrono::microseconds(1750)
                                         : std::chrono::microseconds(char_time.count() * 7 / 2);
    }
  }

  ClientSettings s;
  tcp::socket socket;
  asio::serial_port serial;
  tcp::resolver resolver;         // host names only; addresses connect directly
  asio::steady_timer timer;       // deadline of the current attempt
  asio::steady_timer pace_timer;  // silence between RTU frames on a serial line
  std::vector<std::uint8_t> rx;
  std::size_t rx_begin = 0;
  std::size_t rx_end = 0;
  std::vector<std::uint8_t> pdu;
  std::vector<std::uint8_t> tx;
  std::uint16_t next_tid = 0;
  std::uint64_t generation = 0;
  bool timed_out = false;
  std::chrono::microseconds char_time{0};
  std::chrono::microseconds silence{0};
  Clock::time_point line_free{};  // serial: the next frame may start from here

  bool serial_link() const { return s.link == ClientSettings::Link::SERIAL; }

  bool is_open() const { return serial_link() ? serial.is_open() : socket.is_open(); }

  void close() {
    error_code ec;
    if (socket.is_open()) socket.close(ec);
    if (serial.is_open()) serial.close(ec);
    rx_begin = rx_end = 0;
  }

  // The deadline closes nothing: it cancels the pending operation, which then
  // completes with operation_aborted while `timed_out` tells why.
  void arm(std::chrono::microseconds d) {
    timed_out = false;
    const std::uint64_t g = ++generation;
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this(), g](error_code ec) {
      if (ec || g != self->generation) return;
      self->timed_out = true;
      error_code ignored;
      if (self->socket.is_open()) self->socket.cancel(ignored);
      if (self->serial.is_open()) self->serial.cancel(ignored);
      self->resolver.cancel();
    });
  }

  void disarm() {
    ++generation;
    timer.cancel();
  }

  std::size_t available() const { return rx_end - rx_begin; }

  // Appends what the link has to the receive buffer.
  asio::awaitable<error_code> read_more() {
    if (rx_begin == rx_end) {
      rx_begin = rx_end = 0;
    } else if (rx_end == rx.size()) {
      std::memmove(rx.data(), rx.data() + rx_begin, available());
      rx_end -= rx_begin;
      rx_begin = 0;
    }
    auto buf = asio::buffer(rx.data() + rx_end, rx.size() - rx_end);
    error_code ec;
    std::size_t n = 0;
    if (serial_link()) {
      std::tie(ec, n) = co_await serial.async_read_some(buf, tuple_awaitable);
    } else {
      std::tie(ec, n) = co_await socket.async_read_some(buf, tuple_awaitable);
    }
    rx_end += n;
    co_return ec;
  }

  asio::awaitable<error_code> write_frame() {
    error_code ec;
    std::size_t n = 0;
    if (serial_link()) {
      std::tie(ec, n) = co_await asio::async_write(serial, asio::buffer(tx), tuple_awaitable);
    } else {
      std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(tx), tuple_awaitable);
    }
    // Half a request in the stream would make the device read the next one
    // as its tail: only a fresh connection is safe after that.
    if (ec && n > 0 && n < tx.size()) close();
    co_return ec;
  }

  // Bytes already received belong to no request now: a late answer or noise.
  void flush_input() {
    rx_begin = rx_end = 0;
    error_code ec;
    if (serial_link()) {
      if (serial.is_open()) ::tcflush(serial.native_handle(), TCIFLUSH);
      return;
    }
    std::uint8_t junk[512];
    while (socket.is_open() && socket.available(ec) > 0 && !ec) {
      socket.read_some(asio::buffer(junk), ec);
      if (ec) break;
    }
  }

  asio::awaitable<error_code> tcp_exchange(const Request& r, int unit, Response& out) {
    const std::uint16_t tid = ++next_tid;
    tx.clear();
    append_mbap(tx, Mbap{tid, 0, static_cast<std::uint16_t>(pdu.size() + 1),
                         static_cast<std::uint8_t>(unit)});
    tx.insert(tx.end(), pdu.begin(), pdu.end());
    if (auto ec = co_await write_frame()) co_return ec;
    for (;;) {
      while (available() < MBAP_SIZE) {
        if (auto ec = co_await read_more()) co_return ec;
      }
      const Mbap h =
          parse_mbap(std::span<const std::uint8_t, MBAP_SIZE>(rx.data() + rx_begin, MBAP_SIZE));
      if (h.protocol != 0 || h.length < 2 || h.length > MAX_PDU + 1)
        throw FrameError(fmt::format("cabeçalho Modbus TCP inválido (protocolo {}, comprimento {})",
                                     h.protocol, h.length));
      const std::size_t total = 6 + static_cast<std::size_t>(h.length);
      while (available() < total) {
        if (auto ec = co_await read_more()) co_return ec;
      }
      const std::span<const std::uint8_t> frame(rx.data() + rx_begin, total);
      rx_begin += total;
      // A late answer to a request that timed out or was cancelled.
      if (h.transaction != tid) continue;
      out = parse_tcp_frame(frame, tid, unit, r);
      co_return error_code{};
    }
  }

  asio::awaitable<error_code> rtu_exchange(const Request& r, int unit, Response& out) {
    flush_input();
    tx.clear();
    tx.push_back(static_cast<std::uint8_t>(unit));
    tx.insert(tx.end(), pdu.begin(), pdu.end());
    const std::uint16_t crc = crc16(tx);
    tx.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    tx.push_back(static_cast<std::uint8_t>(crc >> 8));
    if (auto ec = co_await write_frame()) co_return ec;
    if (serial_link()) line_free = Clock::now() + char_time * static_cast<int>(tx.size()) + silence;
    if (unit == 0 && r.is_write()) {
      // Broadcast: slaves obey and stay silent.
      out = Response{};
      out.function = r.function;
      co_return error_code{};
    }
    std::size_t total = 0;
    for (;;) {
      if (available() >= 2) {
        const std::span<const std::uint8_t> head(rx.data() + rx_begin + 1, available() - 1);
        if (auto n = response_pdu_length(head, r)) total = 1 + *n + 2;
      }
      if (total != 0 && available() >= total) break;
      if (auto ec = co_await read_more()) co_return ec;
    }
    const std::span<const std::uint8_t> frame(rx.data() + rx_begin, total);
    rx_begin += total;
    if (serial_link()) line_free = Clock::now() + silence;
    out = parse_rtu_frame(frame, unit, r);
    co_return error_code{};
  }

  struct Outcome {
    std::optional<Response> response;
    FailureKind kind = FailureKind::OS;
    std::string text;
  };

  asio::awaitable<Outcome> attempt(const Request& r, int unit) {
    if (serial_link()) {
      const auto now = Clock::now();
      if (line_free > now) {
        pace_timer.expires_at(line_free);
        auto [ec] = co_await pace_timer.async_wait(tuple_awaitable);
        if (ec) throw boost::system::system_error(ec);  // only a cancellation stops a timer
      }
    }
    Outcome o;
    Response resp;
    error_code ec;
    arm(s.timeout);
    try {
      ec = s.rtu ? co_await rtu_exchange(r, unit, resp) : co_await tcp_exchange(r, unit, resp);
    } catch (const FrameError& e) {
      o.kind = FailureKind::PROTOCOL;
      o.text = e.what();
      disarm();
      co_return o;
    }
    const bool expired = timed_out;
    disarm();
    if (!ec) {
      o.response = std::move(resp);
      co_return o;
    }
    if (expired && ec == asio::error::operation_aborted) {
      o.kind = FailureKind::TIMEOUT;
      o.text = fmt::format("a unidade {} não respondeu em {} s", unit, seconds_text(s.timeout));
      co_return o;
    }
    if (caller_cancelled(co_await asio::this_coro::cancellation_state))
      throw boost::system::system_error(ec);
    o.kind = FailureKind::OS;
    o.text =
        ec == asio::error::eof ? std::string("conexão fechada pelo equipamento") : ec.message();
    co_return o;
  }

  asio::awaitable<Response> request(const Request& r, int unit) {
    if (!is_open()) throw ClientFailure(FailureKind::OS, "conexão fechada");
    pdu.clear();
    append_request_pdu(pdu, r);
    for (int n = 0;; ++n) {
      Outcome o = co_await attempt(r, unit);
      if (o.response) co_return std::move(*o.response);
      // A time-out is worth a resend. So is a garbled RTU frame; on TCP a
      // frame that does not parse leaves the stream out of step.
      const bool again =
          o.kind == FailureKind::TIMEOUT || (o.kind == FailureKind::PROTOCOL && s.rtu);
      if (!again || n >= s.retries || !is_open()) throw ClientFailure(o.kind, o.text);
    }
  }

  asio::awaitable<bool> connect() {
    close();
    if (serial_link()) {
      error_code ec;
      serial.open(s.serial_port, ec);
      if (!ec) {
        // One program alone talks on a serial line.
        if (auto why = reserve_port(serial.native_handle())) {
          close();
          throw ClientFailure(FailureKind::OS, *why);
        }
      }
      if (!ec)
        serial.set_option(asio::serial_port::baud_rate(static_cast<unsigned>(s.baudrate)), ec);
      if (!ec)
        serial.set_option(asio::serial_port::character_size(static_cast<unsigned>(s.bytesize)), ec);
      if (!ec) {
        using P = asio::serial_port::parity;
        serial.set_option(P(s.parity == 'E' ? P::even : s.parity == 'O' ? P::odd : P::none), ec);
      }
      if (!ec) {
        using S = asio::serial_port::stop_bits;
        serial.set_option(S(s.stopbits == 2 ? S::two : S::one), ec);
      }
      if (!ec)
        serial.set_option(asio::serial_port::flow_control(asio::serial_port::flow_control::none),
                          ec);
      if (ec) {
        close();
        throw ClientFailure(FailureKind::OS, ec.message());
      }
      line_free = Clock::now() + silence;
      co_return true;
    }
    error_code ec;
    arm(s.timeout);
    const auto address = asio::ip::make_address(s.host, ec);
    if (!ec) {
      std::tie(ec) = co_await socket.async_connect(
          tcp::endpoint(address, static_cast<unsigned short>(s.port)), tuple_awaitable);
    } else {
      auto [rec, results] =
          co_await resolver.async_resolve(s.host, std::to_string(s.port), tuple_awaitable);
      ec = rec;
      if (timed_out && !ec) ec = asio::error::operation_aborted;
      if (!ec)
        std::tie(ec, std::ignore) = co_await asio::async_connect(socket, results, tuple_awaitable);
    }
    const bool expired = timed_out;
    disarm();
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      co_return true;
    }
    close();
    if (expired && ec == asio::error::operation_aborted) co_return false;
    if (caller_cancelled(co_await asio::this_coro::cancellation_state))
      throw boost::system::system_error(ec);
    throw ClientFailure(FailureKind::OS, ec.message());
  }
};

ModbusClient::ModbusClient(Executor ex, ClientSettings settings)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(settings))) {}

ModbusClient::~ModbusClient() {
  impl_->disarm();
  impl_->close();
}

const ClientSettings& ModbusClient::settings() const { return impl_->s; }

asio::awaitable<bool> ModbusClient::connect() {
  // The frame keeps the state alive even if the client goes first.
  auto impl = impl_;
  co_return co_await impl->connect();
}

bool ModbusClient::is_open() const { return impl_->is_open(); }

void ModbusClient::close() { impl_->close(); }

asio::awaitable<Response> ModbusClient::request(const Request& r, int unit) {
  auto impl = impl_;
  co_return co_await impl->request(r, unit);
}

}  // namespace ox::drivers::modbus
