// What an anonymous client can make the server hold: past the cap of open
// connections the oldest idle one makes room, else the newcomer is closed at
// once; headers and bodies are bounded by small
// defaults, and a route's larger body limit holds only for a request whose
// header carries a valid session.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "orvantix/async/timeout.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::http {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using test::ServedApp;

ServerConfig limits_config() {
  ServerConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = 0;
  cfg.log_level = "warning";
  cfg.graceful_timeout = 1s;
  return cfg;
}

Handler body_size() {
  return [](Request& req) -> asio::awaitable<Response> { co_return Response::text(std::to_string(req.body().size())); };
}

// The connections the served server has open now, read on its loop.
std::size_t open_connections(ServedApp& served) {
  std::size_t n = 0;
  served.call([&] { n = served.server().connections(); });
  return n;
}

// Repeats `probe` until it holds, for at most a few seconds.
template <class F>
bool eventually(F probe) {
  for (int i = 0; i < 1000; ++i) {
    if (probe()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return probe();
}

// Connections busy with a request are never cut for a newcomer: past the cap
// the newcomer is closed at once.
TEST(ServerLimits, ConnectionsPastTheCapAreClosedAndServingGoesOn) {
  test::LogCapture logs(log::WARNING);
  auto app = std::make_shared<Application>();
  std::atomic<bool> release{false};
  app->router().get("/hello", [](Request&) -> asio::awaitable<Response> { co_return Response::text("oi"); });
  app->router().get("/hold", [&release](Request&) -> asio::awaitable<Response> {
    while (!release) co_await sleep_for(10ms);
    co_return Response::text("ok");
  });
  ServerConfig cfg = limits_config();
  cfg.max_connections = 3;
  ServedApp served(app, cfg);
  auto open_now = [&] { return open_connections(served); };

  asio::io_context ioc;
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(served.port()));
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 3; ++i) {
    held.emplace_back(ioc).connect(at);
    asio::write(held.back(), asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  ASSERT_TRUE(eventually([&] { return open_now() == 3; }));
  std::this_thread::sleep_for(50ms);  // the three requests are being handled

  constexpr int kExtra = 4;
  const auto first_refusal = std::chrono::steady_clock::now();
  for (int i = 0; i < kExtra; ++i) {
    HttpClient extra("127.0.0.1", served.port());
    // Closed without an answer (raw() throws when the server keeps it open).
    EXPECT_EQ(extra.raw("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  }
  const auto refusing_took = std::chrono::steady_clock::now() - first_refusal;
  std::uint64_t refused = 0;
  served.call([&] { refused = served.server().refused_connections(); });
  EXPECT_EQ(refused, static_cast<std::uint64_t>(kExtra));
  EXPECT_EQ(open_now(), 3u);
  // Logged at most once a second, however many are refused.
  const auto lines = logs.messages(log::WARNING, "http.server").size();
  EXPECT_GE(lines, 1u);
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(refusing_took).count();
  EXPECT_LE(lines, 1u + static_cast<std::size_t>(whole_seconds));

  // The held requests end: their connections wait idle and make room.
  release = true;
  EXPECT_TRUE(eventually([&] {
    try {
      return test::http_request(served.port(), "GET", "/hello").body == "oi";
    } catch (const std::exception&) {
      return false;  // refused while the held ones were still answering
    }
  }));
}

// At the cap, the connection that has waited longest for a request is cut to
// admit a newcomer; the others stay open.
TEST(ServerLimits, AtTheCapTheOldestIdleConnectionMakesRoom) {
  auto app = std::make_shared<Application>();
  app->router().get("/hello", [](Request&) -> asio::awaitable<Response> { co_return Response::text("oi"); });
  ServerConfig cfg = limits_config();
  cfg.max_connections = 3;
  ServedApp served(app, cfg);
  asio::io_context ioc;
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(served.port()));
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 3; ++i) {
    held.emplace_back(ioc).connect(at);
    // One at a time, so their order of arrival is known.
    ASSERT_TRUE(eventually([&] { return open_connections(served) == held.size(); }));
  }

  EXPECT_EQ(test::http_request(served.port(), "GET", "/hello").body, "oi");
  std::uint64_t refused = 1;
  served.call([&] { refused = served.server().refused_connections(); });
  EXPECT_EQ(refused, 0u);

  auto closed = [](asio::ip::tcp::socket& s) {
    s.non_blocking(true);
    char c = 0;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  };
  EXPECT_TRUE(eventually([&] { return closed(held[0]); })) << "the oldest idle connection stayed open";
  EXPECT_FALSE(closed(held[1]));
  EXPECT_FALSE(closed(held[2]));
}

// One client holding connections open takes its own share, not every
// descriptor: past its cap its new connections are closed, while another
// client is still served.
TEST(ServerLimits, OneClientCannotTakeEveryConnection) {
  test::LogCapture logs(log::WARNING);
  auto app = std::make_shared<Application>();
  app->router().get("/hello", [](Request&) -> asio::awaitable<Response> { co_return Response::text("oi"); });
  ServerConfig cfg = limits_config();
  cfg.max_connections = 10;
  cfg.max_connections_per_client = 2;
  ServedApp served(app, cfg);
  auto open_now = [&] { return open_connections(served); };
  asio::io_context ioc;
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(served.port()));
  auto from = [&](const char* source) {
    asio::ip::tcp::socket s(ioc);
    s.open(asio::ip::tcp::v4());
    s.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source), 0));
    s.connect(at);
    return s;
  };
  std::vector<asio::ip::tcp::socket> held;
  held.push_back(from("127.0.0.1"));
  held.push_back(from("127.0.0.1"));
  ASSERT_TRUE(eventually([&] { return open_now() == 2; }));

  // A third from the same address is closed without an answer.
  asio::ip::tcp::socket third = from("127.0.0.1");
  const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  boost::system::error_code ec;
  asio::write(third, asio::buffer(request), ec);
  std::string answer(64, '\0');
  const std::size_t got = third.read_some(asio::buffer(answer), ec);
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

  // Another address is served.
  asio::ip::tcp::socket other = from("127.0.0.2");
  asio::write(other, asio::buffer(request));
  std::string reply;
  for (;;) {
    char buf[256];
    const std::size_t n = other.read_some(asio::buffer(buf), ec);
    reply.append(buf, n);
    if (ec) break;
  }
  EXPECT_NE(reply.find("200"), std::string::npos) << reply;
  std::uint64_t refused = 0;
  served.call([&] { refused = served.server().refused_connections(); });
  EXPECT_EQ(refused, 1u);
  const auto lines = logs.messages(log::WARNING, "http.server");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("por cliente"), std::string::npos) << lines[0];
}

TEST(ServerLimits, DefaultHeaderAndBodyLimits) {
  auto app = std::make_shared<Application>();
  app->router().post("/echo-size", body_size());
  ServedApp served(app, limits_config());
  const std::size_t kMiB = 1024 * 1024;
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  auto post = [](std::size_t size, const std::string& extra_header = {}) {
    return "POST /echo-size HTTP/1.1\r\nHost: x\r\n" + extra_header + "Content-Length: " + std::to_string(size) +
           "\r\nConnection: close\r\n\r\n" + std::string(size, 'a');
  };
  const Case cases[] = {
      {"header within 16 KiB", post(0, "X-Big: " + std::string(12 * 1024, 'h') + "\r\n"), 200},
      {"header over 16 KiB", post(0, "X-Big: " + std::string(20 * 1024, 'h') + "\r\n"), 431},
      {"body of 1 MiB", post(kMiB), 200},
      {"body over 1 MiB", post(kMiB + 1), 413},
      {"chunked body over 1 MiB",
       "POST /echo-size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string("80000\r\n") + std::string(0x80000, 'a') + "\r\n" + "80000\r\n" + std::string(0x80000, 'a') +
           "\r\n" + "10\r\n" + std::string(16, 'a') + "\r\n0\r\n\r\n",
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpClient client("127.0.0.1", served.port(), {false, std::chrono::milliseconds(10000)});
    std::string out = client.raw(c.request);
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << out.substr(0, 200);
  }
}

TEST(ServerLimits, ABodyDeclaredTooLargeIsRefusedBeforeItIsSent) {
  auto app = std::make_shared<Application>();
  app->router().post("/echo-size", body_size());
  ServedApp served(app, limits_config());
  // A gigabyte announced, a few bytes sent: the answer comes without the
  // server waiting for (or making room for) the rest; nor is the client
  // invited to send it.
  const std::string head =
      "POST /echo-size HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n";
  for (const std::string expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    HttpClient client("127.0.0.1", served.port());
    std::string out = client.raw(head + expect + "\r\n0123456789");
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 413") << out.substr(0, 200);
    EXPECT_EQ(out.find("100 Continue"), std::string::npos);
  }
}

TEST(ServerLimits, ARoutesOwnBodyLimitNeedsASession) {
  constexpr std::size_t kDefault = 1024;
  constexpr std::size_t kUpload = 64 * 1024;
  std::atomic<int> probed{0};
  auto make = [&](bool with_probe) {
    auto app = std::make_shared<Application>();
    app->router().post("/upload", body_size()).body_limit(kUpload);
    app->router().post("/plain", body_size());
    if (with_probe) {
      app->set_session_probe([&probed](const Request& head) {
        ++probed;
        return head.cookie("sid") == std::string("valid");
      });
    }
    return app;
  };
  ServerConfig cfg = limits_config();
  cfg.body_limit = kDefault;
  ServedApp probing(make(true), cfg);
  ServedApp unprobed(make(false), cfg);

  struct Case {
    const char* what;
    ServedApp* served;
    const char* path;
    const char* cookie;
    std::size_t size;
    int status;
    bool chunked = false;
  };
  const Case cases[] = {
      {"no session", &probing, "/upload", nullptr, 10 * 1024, 413},
      {"a session the probe refuses", &probing, "/upload", "sid=forged", 10 * 1024, 413},
      {"a valid session", &probing, "/upload", "sid=valid", 10 * 1024, 200},
      {"a valid session, sent in chunks", &probing, "/upload", "sid=valid", 10 * 1024, 200, true},
      {"a valid session, over the route's limit", &probing, "/upload", "sid=valid", kUpload + 1, 413},
      {"a valid session, over the route's limit in chunks", &probing, "/upload", "sid=valid", kUpload + 1, 413, true},
      {"a valid session on a route without a limit of its own", &probing, "/plain", "sid=valid", 10 * 1024, 413},
      {"within the default without a session", &probing, "/upload", nullptr, kDefault, 200},
      {"an application without a probe", &unprobed, "/upload", "sid=valid", 10 * 1024, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string request = std::string("POST ") + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (c.cookie) request += std::string("Cookie: ") + c.cookie + "\r\n";
    if (c.chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", c.size) + std::string(c.size, 'b') +
                 "\r\n0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + std::string(c.size, 'b');
    }
    HttpClient client("127.0.0.1", c.served->port());
    std::string out = client.raw(request);
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << out.substr(0, 200);
    if (c.status == 200) EXPECT_EQ(out.substr(out.size() - std::to_string(c.size).size()), std::to_string(c.size));
  }

  // The probe is asked only where a larger limit is at stake: not for a
  // route without one, nor for a request without a body.
  const int before = probed;
  HttpClient client("127.0.0.1", probing.port());
  client.post("/plain", std::string(100, 'c'), {{"cookie", "sid=valid"}});
  client.request("POST", "/upload", {}, {{"cookie", "sid=valid"}});
  EXPECT_EQ(probed, before);
}

}  // namespace
}  // namespace ox::http
