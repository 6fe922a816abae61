// The Transport against raw listeners that answer with chosen bytes, for the
// framing cases a real server would not produce on purpose.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "drivers/melsec/protocol.hpp"
#include "orvantix/async/task.hpp"
#include "orvantix/async/timeout.hpp"
#include "tests/support/co_test.hpp"

namespace ox::test::melsec_transport {

using namespace ox::drivers::melsec;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

Bytes raw(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

std::string hex(const Bytes& b) {
  std::string out;
  for (auto x : b) out += fmt::format("{:02X}", x);
  return out;
}

// Accepts one connection, takes one request of `request_size` bytes, writes
// `answer`, waits `hold` and closes: only the framing decides where the
// answer ends, and a cut answer meets the end of the stream.
asio::awaitable<void> answer_once(tcp::acceptor& acceptor, std::size_t request_size, Bytes answer,
                                  std::chrono::milliseconds hold) {
  tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
  Bytes req(request_size);
  co_await asio::async_read(s, asio::buffer(req), asio::use_awaitable);
  co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
  co_await sleep_for(hold);
}

struct Framing {
  const char* what;
  const char* frame;
  std::size_t expect_1e;
  Bytes answer;
  std::string returned;  // or the CommError text
};

CO_TEST(MelsecTransport, TcpFramingReadsExactlyOneAnswer) {
  const Framing cases[] = {
      {"3E length 0 is the header alone", "3E", 0, raw({0xD0, 0, 0, 0xFF, 0xFF, 3, 0, 0, 0}), "D00000FFFF03000000"},
      {"3E bytes after the answer stay in the stream", "3E", 0,
       raw({0xD0, 0, 0, 0xFF, 0xFF, 3, 0, 4, 0, 0, 0, 0x34, 0x12, 0xEE, 0xEE}), "D00000FFFF0300040000003412"},
      {"1E error code after 0x5B", "1E", 20, raw({0x81, 0x5B, 0x10, 0xEE}), "815B10"},
      {"1E other end code alone", "1E", 20, raw({0x83, 0x50, 0xEE}), "8350"},
      {"1E write answer", "1E", 0, raw({0x83, 0x00, 0xEE}), "8300"},
      {"1E read answer", "1E", 4, raw({0x81, 0x00, 1, 2, 3, 4, 0xEE}), "810001020304"},
      {"stream ends inside the header", "3E", 0, raw({0xD0, 0, 0, 0xFF, 0xFF}), "o CLP fechou a conexão"},
      {"stream ends inside the data", "3E", 0, raw({0xD0, 0, 0, 0xFF, 0xFF, 3, 0, 6, 0, 0, 0}),
       "o CLP fechou a conexão"},
  };
  auto ex = co_await asio::this_coro::executor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const int port = acceptor.local_endpoint().port();
    const bool one_e = std::string(c.frame) == "1E";
    const Bytes req = one_e ? read_words_1e("D", 0, 2, 4) : read_words_3e(0xA8, 0, 2, 4);
    TaskGroup server(ex, "server");
    auto task = server.spawn("answer", answer_once(acceptor, req.size(), c.answer, 0ms));
    Transport t(ex, "127.0.0.1", port, false, c.frame, 1.0);
    co_await t.connect();
    std::string got;
    try {
      got = hex(co_await t.exchange(req, c.expect_1e));
    } catch (const CommError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.returned);
    co_await server.stop(100ms);
  }
}

CO_TEST(MelsecTransport, UdpDropsDatagramsThatCameBeforeTheRequest) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket server(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = server.local_endpoint().port();
  auto serve = [](udp::socket& s) -> asio::awaitable<void> {
    Bytes buf(2048);
    udp::endpoint from;
    co_await s.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    co_await s.async_send_to(asio::buffer(raw({0xAA})), from, asio::use_awaitable);
    // Three datagrams nobody asked for, before the next request.
    for (int i = 0; i < 3; ++i) co_await s.async_send_to(asio::buffer(raw({0xEE, i})), from, asio::use_awaitable);
    co_await s.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    co_await s.async_send_to(asio::buffer(raw({0xBB, 0xBB})), from, asio::use_awaitable);
  };
  TaskGroup group(ex, "server");
  auto task = group.spawn("udp", serve(server));
  Transport t(ex, "127.0.0.1", port, true, "1E", 1.0);
  co_await t.connect();
  EXPECT_EQ(hex(co_await t.exchange(raw({1}))), "AA");
  co_await sleep_for(100ms);
  // Whatever the frame, the first datagram after the request is the answer.
  EXPECT_EQ(hex(co_await t.exchange(raw({2}), 40)), "BBBB");
  co_await group.stop(100ms);
}

CO_TEST(MelsecTransport, TimeTextsWithoutNeedlessDecimals) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket silent(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::pair<double, std::string> cases[] = {{0.2, "o CLP não respondeu em 0.2 s"},
                                                  {1.0, "o CLP não respondeu em 1 s"}};
  for (const auto& [timeout, text] : cases) {
    Transport t(ex, "127.0.0.1", silent.local_endpoint().port(), true, "3E", timeout);
    co_await t.connect();
    std::string got;
    try {
      co_await t.exchange(raw({1, 2, 3}));
    } catch (const CommError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, text);
  }
}

}  // namespace ox::test::melsec_transport
