// The HTTP/1.1 server over loopback: keep-alive and pipelining, limits and
// malformed requests, time-outs, bodies from files and streams, error
// answers, what is logged, and the graceful stop.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "orvantix/async/timeout.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/errors.hpp"
#include "orvantix/http/server.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::http {
namespace {

using test::HttpClient;
using test::ServedApp;

// Collects every record that reaches the root logger while alive.
class Capture : public log::Handler {
 public:
  Capture() : previous_(log::root().level()) {
    log::root().set_level(log::DEBUG);
  }
  void emit(const log::Record& r) override { records_.push_back(r.message + "\n" + r.exc_text); }
  std::string all() {
    std::lock_guard g(lock());
    std::string out;
    for (const auto& r : records_) out += r + "\n";
    return out;
  }
  int previous_;

 private:
  std::vector<std::string> records_;
};

struct CaptureScope {
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  CaptureScope() { log::root().add_handler(capture); }
  ~CaptureScope() {
    log::root().remove_handler(capture.get());
    log::root().set_level(capture->previous_);
  }
};

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Handlers of /slow entered so far (the loop thread writes, tests read).
std::atomic<int> slow_entered{0};

void wait_for_slow_handler(int before) {
  for (int i = 0; i < 500 && slow_entered <= before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(slow_entered, before);
}

std::shared_ptr<Application> make_app(const std::filesystem::path& folder = {}) {
  auto app = std::make_shared<Application>();
  auto& r = app->router();
  r.get("/hello", [](Request&) -> asio::awaitable<Response> { co_return Response::json(Json{{"ok", true}}); });
  r.get("/slow", [](Request& req) -> asio::awaitable<Response> {
    ++slow_entered;
    co_await sleep_ms(static_cast<int>(req.query_int("ms", 100)));
    co_return Response::text("slow");
  });
  r.get("/fast", [](Request&) -> asio::awaitable<Response> { co_return Response::text("fast"); });
  r.post("/echo", [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text(req.body(), 200, std::string(req.header("content-type").value_or("text/plain")));
  });
  r.get("/conflict", [](Request&) -> asio::awaitable<Response> {
    throw Error("conflict", "alguém salvou antes");
    co_return Response();
  });
  r.get("/changed", [](Request&) -> asio::awaitable<Response> {
    throw HttpError(409, Json{{"code", "changed"}, {"message", "mudou"}, {"by", "ana"}});
    co_return Response();
  });
  r.get("/boom", [](Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("detalhe interno que não pode vazar");
    co_return Response();
  });
  r.get("/stream", [](Request&) -> asio::awaitable<Response> {
    auto n = std::make_shared<int>(0);
    co_return Response::stream(
        [n]() -> asio::awaitable<std::optional<std::string>> {
          if (*n == 5) co_return std::nullopt;
          co_return fmt::format("parte{};", (*n)++);
        },
        "text/plain");
  });
  r.get("/file", [folder](Request& req) -> asio::awaitable<Response> {
    co_return Response::file(folder / req.query_or("name", "data.bin"));
  });
  r.get("/bad-header", [](Request&) -> asio::awaitable<Response> {
    Response res = Response::text("x");
    res.headers().add("x-injected", "a\r\nset-cookie: evil=1");
    co_return res;
  });
  return app;
}

TEST(Server, KeepAliveServesManyRequestsOnOneConnection) {
  ServedApp served(make_app());
  HttpClient client("127.0.0.1", served.port());
  for (int i = 0; i < 5; ++i) {
    auto res = client.get("/hello");
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(res.keep_alive);
    EXPECT_FALSE(res.header("date").empty());
  }
  std::size_t open = 0;
  served.call([&] { open = served.server().connections(); });
  EXPECT_EQ(open, 1u);
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  ServedApp served(make_app());
  HttpClient client("127.0.0.1", served.port());
  // The slow answer comes first although the fast one could be ready sooner.
  std::string out = client.raw(
      "GET /slow?ms=150 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto a = out.find("\r\n\r\nslow");
  auto b = out.find("\r\n\r\nfast");
  auto c = out.find("\r\n\r\nabc");
  auto d = out.rfind("\r\n\r\nfast");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(c, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
}

TEST(Server, LimitsAndMalformedRequests) {
  ServerConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = 0;
  cfg.body_limit = 1024;
  cfg.header_limit = 2048;
  ServedApp served(make_app(), cfg);
  struct Case {
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a'), 413},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'a') +
           "\r\n0\r\n\r\n",
       413},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'b') + "\r\n\r\n", 431},
      {"GARBAGE\r\n\r\n", 400},
      {"GET /hello HTTP/9.9\r\nHost: x\r\n\r\n", 400},
      {"GET /hel%zzlo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    HttpClient client("127.0.0.1", served.port());
    std::string out = client.raw(c.bytes);
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << out.substr(0, 200);
  }
  // Within the limit the same request passes.
  HttpClient ok("127.0.0.1", served.port());
  EXPECT_EQ(ok.post("/echo", std::string(1000, 'a'), {{"content-type", "text/plain"}}).body, std::string(1000, 'a'));
}

TEST(Server, IdleAndSlowConnectionsAreClosed) {
  ServerConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = 0;
  cfg.idle_timeout = std::chrono::milliseconds(200);
  cfg.header_timeout = std::chrono::milliseconds(300);
  ServedApp served(make_app(), cfg);
  // Answered, then the idle keep-alive connection is closed by the server
  // (raw() returns only when the server closes).
  HttpClient a("127.0.0.1", served.port(), {false, std::chrono::milliseconds(3000)});
  std::string out = a.raw("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(out.find("200 OK"), std::string::npos);
  // A header that never ends is cut off after header_timeout.
  HttpClient b("127.0.0.1", served.port(), {false, std::chrono::milliseconds(3000)});
  EXPECT_EQ(b.raw("GET /hello HTTP/1.1\r\nHost: x\r\n"), "");
}

TEST(Server, ExpectContinueGetsAnInterimAnswer) {
  ServedApp served(make_app());
  HttpClient client("127.0.0.1", served.port());
  std::string out = client.raw(
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
  EXPECT_EQ(out.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST(Server, FileAndStreamBodies) {
  test::TempDir dir;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  dir.write("data.bin", big);
  ServedApp served(make_app(dir.path()));
  HttpClient client("127.0.0.1", served.port());
  auto f = client.get("/file");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.header("content-type"), "application/octet-stream");
  EXPECT_TRUE(f.body == big);
  EXPECT_EQ(client.get("/file?name=missing.bin").status, 404);

  auto s = client.get("/stream");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.header("transfer-encoding"), "chunked");
  EXPECT_EQ(s.body, "parte0;parte1;parte2;parte3;parte4;");
  auto h = client.request("HEAD", "/stream");
  EXPECT_EQ(h.status, 200);
  EXPECT_TRUE(h.body.empty());
  EXPECT_EQ(client.get("/hello").status, 200);
}

TEST(Server, ErrorsBecomeTheirAnswersAndNothingInternalLeaks) {
  CaptureScope logs;
  ServedApp served(make_app());
  HttpClient client("127.0.0.1", served.port());

  auto c = client.get("/conflict");
  EXPECT_EQ(c.status, 409);
  EXPECT_EQ(c.body, R"({"detail":{"code":"conflict","message":"alguém salvou antes"}})");
  auto ch = client.get("/changed");
  EXPECT_EQ(ch.status, 409);
  EXPECT_EQ(ch.body, R"({"detail":{"code":"changed","message":"mudou","by":"ana"}})");

  auto b = client.get("/boom?sid=TOKEN-SECRETO-123");
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.json()["detail"]["code"], "internal");
  EXPECT_EQ(b.body.find("detalhe interno"), std::string::npos);

  auto bh = client.get("/bad-header");
  EXPECT_EQ(bh.status, 500);
  EXPECT_FALSE(bh.has_header("x-injected"));
  EXPECT_FALSE(bh.has_header("set-cookie"));

  client.get("/hello?sid=TOKEN-SECRETO-123");
  std::string all = logs.capture->all();
  EXPECT_NE(all.find("detalhe interno que não pode vazar"), std::string::npos) << "the 500 is logged";
  EXPECT_NE(all.find("/boom"), std::string::npos);
  EXPECT_EQ(all.find("TOKEN-SECRETO-123"), std::string::npos) << "query strings are never logged:\n" << all;
  EXPECT_EQ(all.find("sid="), std::string::npos);
}

TEST(Server, StopLetsRequestsInProgressFinish) {
  ServedApp served(make_app());
  int before = slow_entered;
  auto answer = std::async(std::launch::async, [&] { return test::http_request(served.port(), "GET", "/slow?ms=300"); });
  wait_for_slow_handler(before);
  served.stop();
  auto res = answer.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "slow");
  EXPECT_FALSE(res.keep_alive);
  EXPECT_THROW(test::http_request(served.port(), "GET", "/hello"), std::exception);
}

TEST(Server, StopCutsRequestsThatOutlastTheGraceTime) {
  ServerConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = 0;
  cfg.graceful_timeout = std::chrono::milliseconds(100);
  ServedApp served(make_app(), cfg);
  int before = slow_entered;
  auto answer = std::async(std::launch::async, [&] {
    return test::http_request(served.port(), "GET", "/slow?ms=8000", {}, {}, {false, std::chrono::milliseconds(4000)});
  });
  wait_for_slow_handler(before);
  auto t0 = std::chrono::steady_clock::now();
  served.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_THROW(answer.get(), std::exception);
}

TEST(Server, BindFailureAsksToEndTheProcess) {
  ServedApp first(make_app());
  asio::io_context loop;
  ServerConfig cfg;
  cfg.app = make_app();
  cfg.host = "127.0.0.1";
  cfg.port = first.port();
  cfg.lifespan = false;
  Server second(loop.get_executor(), cfg);
  try {
    second.run(loop);
    ADD_FAILURE() << "a taken port was bound";
  } catch (const ServerExit& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_NE(std::string(e.what()).find("address already in use"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(std::to_string(first.port())), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace ox::http
