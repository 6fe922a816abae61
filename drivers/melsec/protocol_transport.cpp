// The Transport of protocol.hpp: one MC protocol connection over TCP or UDP.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "drivers/melsec/protocol.hpp"
#include "orvantix/async/errors.hpp"
#include "orvantix/async/timeout.hpp"

namespace ox::drivers::melsec {

namespace {

using tcp = asio::ip::tcp;
using udp_proto = asio::ip::udp;
using boost::system::error_code;
using boost::system::system_error;

// The largest datagram a UDP socket can deliver: the receive buffer's bound.
constexpr std::size_t MAX_DATAGRAM = 65535;

std::string seconds_text(double s) { return fmt::format("{:g}", s); }

std::chrono::steady_clock::duration limit_of(double seconds) {
  return std::chrono::microseconds(static_cast<std::int64_t>(std::clamp(seconds, 0.001, 86400.0) * 1e6));
}

// The error's system text, or its own text when it has none.
std::string reason(const error_code& ec) {
  std::string m = ec.message();
  return m.empty() ? ec.to_string() : m;
}

}  // namespace

struct Transport::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Executor ex) : tcp_socket(ex), udp_socket(ex), resolver(ex) {}

  tcp::socket tcp_socket;
  udp_proto::socket udp_socket;
  tcp::resolver resolver;
  // The last error the UDP socket reported; kept for the connection's life.
  std::optional<error_code> udp_error;
  Bytes datagram = Bytes(MAX_DATAGRAM);

  bool is_open() const { return tcp_socket.is_open() || udp_socket.is_open(); }

  void close_now() {
    error_code ec;
    if (tcp_socket.is_open()) {
      tcp_socket.shutdown(tcp::socket::shutdown_both, ec);
      tcp_socket.close(ec);
    }
    if (udp_socket.is_open()) udp_socket.close(ec);
    udp_error.reset();
  }

  asio::awaitable<std::vector<asio::ip::address>> addresses(const std::string& host, int port) {
    error_code ec;
    const auto direct = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<asio::ip::address>{direct};
    auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    std::vector<asio::ip::address> out;
    for (const auto& r : results) out.push_back(r.endpoint().address());
    co_return out;
  }

  asio::awaitable<void> connect_tcp(std::string host, int port) {
    const auto addrs = co_await addresses(host, port);
    std::vector<tcp::endpoint> eps;
    for (const auto& a : addrs) eps.emplace_back(a, static_cast<unsigned short>(port));
    co_await asio::async_connect(tcp_socket, eps, asio::use_awaitable);
    tcp_socket.set_option(tcp::no_delay(true));
  }

  asio::awaitable<void> connect_udp(std::string host, int port) {
    const auto addrs = co_await addresses(host, port);
    if (addrs.empty()) throw system_error(asio::error::host_not_found);
    const udp_proto::endpoint ep(addrs.front(), static_cast<unsigned short>(port));
    udp_socket.open(ep.protocol());
    udp_socket.connect(ep);
    udp_socket.non_blocking(true);
  }

  // Datagrams already waiting answer no request of ours: late answers to
  // earlier requests, or unsolicited ones.
  void drain_udp() {
    for (;;) {
      error_code ec;
      udp_socket.receive(asio::buffer(datagram), 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return;
      if (ec) {
        if (!udp_socket.is_open()) return;
        udp_error = ec;
      }
    }
  }

  asio::awaitable<Bytes> receive_udp() {
    for (;;) {
      auto [ec, n] = co_await udp_socket.async_receive(asio::buffer(datagram),
                                                       asio::as_tuple(asio::use_awaitable));
      if (!ec) co_return Bytes(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(n));
      if (is_cancellation(ec) || !udp_socket.is_open()) throw system_error(ec);
      // A socket error (a refusal reported by the peer's host, say) is kept
      // and the wait goes on: only an answer or the time limit ends it.
      udp_error = ec;
    }
  }

  asio::awaitable<void> read_exact(std::span<std::uint8_t> buf) {
    if (buf.empty()) co_return;
    co_await asio::async_read(tcp_socket, asio::buffer(buf.data(), buf.size()), asio::use_awaitable);
  }

  asio::awaitable<void> send_tcp(Bytes req) {
    co_await asio::async_write(tcp_socket, asio::buffer(req), asio::use_awaitable);
  }
};

Transport::Transport(Executor ex, std::string host, int port, bool udp, std::string frame, double timeout)
    : host(std::move(host)),
      port(port),
      udp(udp),
      frame(std::move(frame)),
      timeout(timeout),
      impl_(std::make_shared<Impl>(std::move(ex))) {}

Transport::~Transport() { impl_->close_now(); }

bool Transport::open() const { return impl_->is_open(); }

void Transport::close() { impl_->close_now(); }

asio::awaitable<void> Transport::connect() {
  auto impl = impl_;  // the frame keeps the sockets alive even if the owner goes first
  impl->close_now();
  const std::string where = host + ":" + std::to_string(port);
  std::string failure;
  try {
    if (udp) {
      co_await with_timeout(impl->connect_udp(host, port), limit_of(timeout));
    } else {
      co_await with_timeout(impl->connect_tcp(host, port), limit_of(timeout));
    }
    co_return;
  } catch (const TimeoutError&) {
    failure = "o CLP " + where + " não respondeu em " + seconds_text(timeout) +
              " s (desligado, IP errado ou porta bloqueada?)";
  } catch (const system_error& e) {
    impl->close_now();
    if (is_cancellation(e.code())) throw;
    if (e.code() == asio::error::timed_out) {
      failure = "o CLP " + where + " não respondeu em " + seconds_text(timeout) +
                " s (desligado, IP errado ou porta bloqueada?)";
    } else if (e.code() == asio::error::connection_refused) {
      failure = where + " recusou a conexão (a porta do MC Protocol/SLMP está aberta no CLP? TCP ou UDP certo?)";
    } else {
      failure = "não foi possível conectar em " + where + ": " + reason(e.code());
    }
  }
  impl->close_now();
  throw CommError(failure);
}

asio::awaitable<Bytes> Transport::exchange(Bytes req, std::size_t expect_1e) {
  auto impl = impl_;
  if (!impl->is_open()) throw CommError("sem conexão com o CLP");
  const auto limit = limit_of(timeout);
  // Closes the connection unless the whole answer was read: a request whose
  // answer is still on its way leaves the link one answer behind.
  struct Unfinished {
    Impl* impl;
    bool done = false;
    ~Unfinished() {
      if (!done) impl->close_now();
    }
  } unfinished{impl.get()};
  std::string failure;
  try {
    if (udp) {
      impl->drain_udp();
      error_code ec;
      impl->udp_socket.send(asio::buffer(req), 0, ec);
      if (ec && ec != asio::error::connection_refused) throw system_error(ec);
      if (ec) impl->udp_error = ec;
      Bytes answer = co_await with_timeout(impl->receive_udp(), limit);
      if (impl->udp_error) throw CommError("erro de UDP: " + reason(*impl->udp_error));
      unfinished.done = true;
      co_return answer;
    }
    co_await with_timeout(impl->send_tcp(std::move(req)), limit);
    Bytes answer;
    if (frame == "1E") {
      answer.resize(2);
      co_await with_timeout(impl->read_exact(answer), limit);
      if (answer[1] == 0x5B) {
        answer.resize(3);
        co_await with_timeout(impl->read_exact(std::span(answer).subspan(2)), limit);
      } else if (answer[1] == 0 && expect_1e > 0) {
        answer.resize(2 + expect_1e);
        co_await with_timeout(impl->read_exact(std::span(answer).subspan(2)), limit);
      }
    } else {
      answer.resize(9);
      co_await with_timeout(impl->read_exact(answer), limit);
      const std::size_t n = answer[7] | (std::size_t{answer[8]} << 8);
      answer.resize(9 + n);
      co_await with_timeout(impl->read_exact(std::span(answer).subspan(9)), limit);
    }
    unfinished.done = true;
    co_return answer;
  } catch (const TimeoutError&) {
    failure = "o CLP não respondeu em " + seconds_text(timeout) + " s";
  } catch (const system_error& e) {
    if (is_cancellation(e.code())) throw;
    if (e.code() == asio::error::timed_out) {
      failure = "o CLP não respondeu em " + seconds_text(timeout) + " s";
    } else if (e.code() == asio::error::eof) {
      failure = "o CLP fechou a conexão";
    } else {
      failure = "conexão com o CLP caiu: " + reason(e.code());
    }
  }
  throw CommError(failure);
}

}  // namespace ox::drivers::melsec
