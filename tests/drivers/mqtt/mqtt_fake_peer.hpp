#pragma once
// A broker played byte by byte on loopback, for what a real broker never
// sends: malformed packets, oversized lengths, duplicates, late or missing
// acknowledgements, silence.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <utility>

#include "drivers/mqtt/client.hpp"
#include "orvantix/async/asio.hpp"

namespace ox::test::mqtt {

using tcp = boost::asio::ip::tcp;

inline std::string bytes_of(std::initializer_list<int> v) {
  std::string out;
  for (int b : v) out.push_back(static_cast<char>(b));
  return out;
}

// One packet as the peer reads it: the whole first byte and the body.
struct PeerPacket {
  int first = 0;
  std::string body;
};

class FakePeer {
 public:
  explicit FakePeer(Executor ex) : acceptor_(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  int port() const { return acceptor_.local_endpoint().port(); }

  asio::awaitable<void> accept() { sock_ = co_await acceptor_.async_accept(asio::use_awaitable); }

  asio::awaitable<PeerPacket> read() {
    PeerPacket p;
    unsigned char b = 0;
    co_await asio::async_read(*sock_, asio::buffer(&b, 1), asio::use_awaitable);
    p.first = b;
    std::size_t len = 0, mul = 1;
    do {
      co_await asio::async_read(*sock_, asio::buffer(&b, 1), asio::use_awaitable);
      len += (b & 0x7F) * mul;
      mul *= 128;
    } while (b & 0x80);
    p.body.resize(len);
    if (len) co_await asio::async_read(*sock_, asio::buffer(p.body), asio::use_awaitable);
    co_return p;
  }

  asio::awaitable<void> send(std::string bytes) {
    co_await asio::async_write(*sock_, asio::buffer(bytes), asio::use_awaitable);
  }

  // A whole packet: first byte, Remaining Length, body.
  asio::awaitable<void> send_packet(int first, const std::string& body) {
    co_await send(std::string(1, static_cast<char>(first)) + drivers::mqtt::enc_len(body.size()) + body);
  }

  // Accepts the client, reads its CONNECT and accepts it.
  asio::awaitable<PeerPacket> handshake(std::string connack = bytes_of({0x20, 2, 0, 0})) {
    co_await accept();
    PeerPacket connect = co_await read();
    co_await send(std::move(connack));
    co_return connect;
  }

  void drop() {
    boost::system::error_code ec;
    if (sock_) sock_->close(ec);
  }

 private:
  tcp::acceptor acceptor_;
  std::optional<tcp::socket> sock_;
};

}  // namespace ox::test::mqtt
