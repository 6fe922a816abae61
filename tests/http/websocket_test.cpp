// WebSocket routes over loopback: echo, checks before the upgrade, layers,
// ordered sends from several coroutines, close codes and the server's stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "orvantix/async/sync.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/errors.hpp"
#include "orvantix/http/server.hpp"
#include "orvantix/http/websocket.hpp"
#include "orvantix/base/json.hpp"
#include "tests/support/http_client.hpp"

namespace ox::http {
namespace {

using test::WsClient;

asio::awaitable<void> echo(Request& req, WebSocket& ws) {
  while (auto m = co_await ws.receive()) {
    if (m->data == "bye") {
      co_await ws.close(4000, "tchau");
      co_return;
    }
    if (m->data == "boom") throw std::runtime_error("falha no handler");
    if (m->binary) {
      co_await ws.send_binary(m->data + "!");
    } else {
      co_await ws.send_text(req.path() + ":" + m->data);
    }
  }
}

TEST(WebSocketRoute, EchoTextBinaryAndCloseCodes) {
  auto app = std::make_shared<Application>();
  app->router().ws("/ws/echo", echo);
  app->router().ws("/ws/once", [](Request&, WebSocket& ws) -> asio::awaitable<void> {
    co_await ws.send_text("só uma");
  });
  test::ServedApp served(app);

  WsClient c(served.port(), "/ws/echo");
  c.send_text("olá");
  auto m = c.receive();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(m->data, "/ws/echo:olá");
  c.send_binary(std::string("\x00\x01", 2));
  m = c.receive();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(m->data, std::string("\x00\x01!", 3));
  c.send_text("bye");
  EXPECT_FALSE(c.receive());
  EXPECT_EQ(c.close_code(), 4000);

  // A handler that fails after the upgrade closes with 1011.
  WsClient d(served.port(), "/ws/echo");
  d.send_text("boom");
  EXPECT_FALSE(d.receive());
  EXPECT_EQ(d.close_code(), 1011);

  // A handler that simply returns closes normally.
  WsClient e(served.port(), "/ws/once");
  EXPECT_EQ(e.receive()->data, "só uma");
  EXPECT_FALSE(e.receive());
  EXPECT_EQ(e.close_code(), 1000);
}

TEST(WebSocketRoute, ChecksRunBeforeTheUpgrade) {
  auto app = std::make_shared<Application>();
  app->router()
      .ws("/ws/tags",
          [](Request& req, WebSocket& ws) -> asio::awaitable<void> {
            co_await ws.send_text("user=" + *req.user_as<std::string>() + " room=" + req.param("room"));
          })
      .check([](Request& req) -> asio::awaitable<void> {
        auto sid = req.query("sid");
        if (!sid) throw HttpError(401, "unauthenticated", "faça login para continuar");
        req.user = *sid;
        co_return;
      });
  app->router().ws("/ws/rooms/{room}", [](Request& req, WebSocket& ws) -> asio::awaitable<void> {
    co_await ws.send_text("room=" + req.param("room"));
  });
  test::ServedApp served(app);

  try {
    WsClient refused(served.port(), "/ws/tags");
    ADD_FAILURE() << "upgrade accepted without a session";
  } catch (const test::WsRefused& r) {
    EXPECT_EQ(r.response.status, 401);
    EXPECT_EQ(r.response.json()["detail"]["code"], "unauthenticated");
  }
  try {
    WsClient missing(served.port(), "/ws/nowhere");
    ADD_FAILURE() << "upgrade accepted on a path without a WebSocket route";
  } catch (const test::WsRefused& r) {
    EXPECT_EQ(r.response.status, 404);
  }

  WsClient room(served.port(), "/ws/rooms/sala%201");
  EXPECT_EQ(room.receive()->data, "room=sala 1");
}

TEST(WebSocketRoute, ConnectionLayersSeeItRequestLayersDoNot) {
  auto app = std::make_shared<Application>();
  std::vector<std::string> seen;  // loop thread only
  app->router().ws("/ws/x", [&seen](Request&, WebSocket& ws) -> asio::awaitable<void> {
    seen.push_back("handler");
    co_await ws.send_text("ok");
  });
  app->router().get("/page", [](Request&) -> asio::awaitable<Response> { co_return Response::text("page"); });
  app->use([](Request&, Next) -> asio::awaitable<Response> {
    co_return Response::error(403, "forbidden", "bloqueado pela camada");
  });
  ConnectionLayer label;
  label.name = "label";
  label.websocket = [&seen](Request& req, WebSocket& ws, WsNext next) -> asio::awaitable<void> {
    seen.push_back("layer:" + req.path());
    co_await next(req, ws);
    seen.push_back("layer-end");
  };
  app->use(label);
  test::ServedApp served(app);

  EXPECT_EQ(test::http_request(served.port(), "GET", "/page").status, 403);
  {
    WsClient c(served.port(), "/ws/x");
    EXPECT_EQ(c.receive()->data, "ok");
    EXPECT_FALSE(c.receive());
  }
  std::vector<std::string> copy;
  for (int i = 0; i < 100 && copy.size() < 3; ++i) {
    served.call([&] { copy = seen; });
    if (copy.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(copy, (std::vector<std::string>{"layer:/ws/x", "handler", "layer-end"}));
}

TEST(WebSocketRoute, SendsFromSeveralCoroutinesStayWholeAndOrdered) {
  constexpr int kSenders = 4;
  constexpr int kEach = 60;
  auto app = std::make_shared<Application>();
  app->router().ws("/ws/burst", [](Request&, WebSocket& ws) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int finished = 0;
    AsyncEvent all_done;
    for (int s = 0; s < kSenders; ++s) {
      asio::co_spawn(
          ex,
          [&ws, s]() -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
              // Large enough to need several writes on the socket.
              co_await ws.send_text(fmt::format("{}:{}:{}", s, i, std::string(20000, 'a' + s)));
            }
          },
          [&](std::exception_ptr) {
            if (++finished == kSenders) all_done.set();
          });
    }
    co_await all_done.wait();
  });
  test::ServedApp served(app);
  WsClient c(served.port(), "/ws/burst");
  std::vector<int> next(kSenders, 0);
  for (int n = 0; n < kSenders * kEach; ++n) {
    auto m = c.receive();
    ASSERT_TRUE(m) << "after " << n << " messages";
    auto first = m->data.find(':');
    auto second = m->data.find(':', first + 1);
    int s = std::stoi(m->data.substr(0, first));
    int i = std::stoi(m->data.substr(first + 1, second - first - 1));
    ASSERT_EQ(i, next[s]) << "sender " << s << " out of order";
    ++next[s];
    EXPECT_EQ(m->data.substr(second + 1), std::string(20000, 'a' + s));
  }
}

TEST(WebSocketRoute, OversizedMessageEndsTheConnection) {
  auto app = std::make_shared<Application>();
  app->router().ws("/ws/echo", echo);
  ServerConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = 0;
  cfg.ws_message_limit = 1024;
  test::ServedApp served(app, cfg);
  WsClient c(served.port(), "/ws/echo");
  c.send_text(std::string(2048, 'x'));
  // Never echoed: the server sends 1009 and drops the connection (the close
  // frame may be lost to the reset of the unread input).
  EXPECT_FALSE(c.receive());
  EXPECT_TRUE(c.close_code() == 1009 || c.close_code() == 1006) << c.close_code();
  WsClient d(served.port(), "/ws/echo");
  d.send_text(std::string(1000, 'y'));
  EXPECT_EQ(d.receive()->data, "/ws/echo:" + std::string(1000, 'y'));
}

TEST(WebSocketRoute, StopClosesOpenWebSocketsWith1012) {
  auto app = std::make_shared<Application>();
  app->router().ws("/ws/echo", echo);
  test::ServedApp served(app);
  WsClient c(served.port(), "/ws/echo");
  c.send_text("a");
  ASSERT_TRUE(c.receive());
  std::thread stopper([&] { served.stop(); });
  EXPECT_FALSE(c.receive());
  EXPECT_EQ(c.close_code(), 1012);
  stopper.join();
}

}  // namespace
}  // namespace ox::http
