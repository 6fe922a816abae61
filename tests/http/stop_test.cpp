// How the HTTP server stops: every connection is asked first (an idle one
// closes at once, a busy one after its answer), what outlasts the grace time
// or a second stop request is cut, and run() lets the loop finish the work
// the stop queued before it returns.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "orvantix/async/sync.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::http {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using test::LogCapture;
using test::ServedApp;

// A route whose handler waits until the test opens the gate (loop thread
// only), and counts who entered and who was cancelled inside it.
struct Gate {
  AsyncEvent open;
  std::atomic<int> entered{0};
  std::atomic<int> cancelled{0};
};

std::shared_ptr<Application> gated_app(const std::shared_ptr<Gate>& gate) {
  auto app = std::make_shared<Application>();
  app->router().get("/ping", [](Request&) -> asio::awaitable<Response> { co_return Response::text("pong"); });
  app->router().get("/held", [gate](Request&) -> asio::awaitable<Response> {
    ++gate->entered;
    try {
      co_await gate->open.wait();
    } catch (const boost::system::system_error&) {
      ++gate->cancelled;
      throw;
    }
    co_return Response::text("released");
  });
  return app;
}

ServerConfig stop_config(std::chrono::milliseconds grace) {
  ServerConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = 0;
  cfg.log_level = "warning";
  cfg.graceful_timeout = grace;
  // Nothing but the stop closes an idle connection within a test.
  cfg.idle_timeout = std::chrono::minutes(1);
  return cfg;
}

void wait_entered(const Gate& gate, int count) {
  for (int i = 0; i < 1000 && gate.entered < count; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(gate.entered, count);
}

std::future<test::HttpResponse> held_request(int port) {
  return std::async(std::launch::async, [port] {
    return test::http_request(port, "GET", "/held", {}, {}, {false, std::chrono::milliseconds(20000)});
  });
}

TEST(ServerStop, IdleConnectionsCloseAtOnceBusyOnesAfterTheirAnswer) {
  LogCapture logs(log::WARNING);
  auto gate = std::make_shared<Gate>();
  // A grace time far longer than the client's patience: the idle connection
  // must not be left open until it runs out.
  ServedApp served(gated_app(gate), stop_config(20s));
  HttpClient idle("127.0.0.1", served.port(), {false, std::chrono::milliseconds(5000)});
  ASSERT_EQ(idle.get("/ping").status, 200);
  auto busy = held_request(served.port());
  wait_entered(*gate, 1);

  auto stopped = std::async(std::launch::async, [&] { served.stop(); });
  // Closed by the server while the other request is still being handled
  // (raw() reads until the server closes, and throws on its time-out).
  EXPECT_EQ(idle.raw(""), "");
  EXPECT_NE(stopped.wait_for(0s), std::future_status::ready) << "the stop did not wait for the busy request";

  served.call([&] { gate->open.set(); });
  auto res = busy.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "released");
  EXPECT_FALSE(res.keep_alive) << "an answer given while stopping closes its connection";
  stopped.get();
  EXPECT_EQ(gate->cancelled, 0);
  EXPECT_TRUE(logs.messages(log::WARNING).empty()) << "nothing had to be cut";
}

TEST(ServerStop, WhatOutlastsTheGraceTimeIsCutAndReported) {
  LogCapture logs(log::WARNING);
  auto gate = std::make_shared<Gate>();
  ServedApp served(gated_app(gate), stop_config(100ms));
  auto first = held_request(served.port());
  auto second = held_request(served.port());
  wait_entered(*gate, 2);
  served.stop();
  EXPECT_THROW(first.get(), std::exception);
  EXPECT_THROW(second.get(), std::exception);
  EXPECT_EQ(gate->cancelled, 2) << "the handlers were cancelled, not abandoned";
  std::size_t open = 1;
  served.call([&] { open = served.server().connections(); });
  EXPECT_EQ(open, 0u);
  EXPECT_TRUE(logs.contains("2 conexão(ões) ainda abertas ao parar: encerradas"));
}

TEST(ServerStop, ASecondStopRequestCutsAtOnce) {
  auto gate = std::make_shared<Gate>();
  ServedApp served(gated_app(gate), stop_config(20s));
  auto busy = held_request(served.port());
  wait_entered(*gate, 1);
  auto stopped = std::async(std::launch::async, [&] { served.stop(); });
  // Once the stop is under way: the listener is closed.
  bool listening = true;
  for (int i = 0; i < 1000 && listening; ++i) {
    try {
      test::http_request(served.port(), "GET", "/ping");
      std::this_thread::sleep_for(5ms);
    } catch (const std::exception&) {
      listening = false;
    }
  }
  ASSERT_FALSE(listening);
  served.call([&] { served.server().set_force_exit(); });
  // Far sooner than the grace time: a hang here is the fault.
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  stopped.get();
  EXPECT_THROW(busy.get(), std::exception);
  EXPECT_EQ(gate->cancelled, 1);
}

// A server run on a loop of the test's own, asked to exit before it starts:
// serve() binds, stops at once and returns.
struct RunFixture {
  asio::io_context loop;
  std::shared_ptr<Application> app = std::make_shared<Application>();
  ServerConfig cfg = stop_config(1s);

  void run() {
    cfg.app = app;
    Server server(loop.get_executor(), cfg);
    server.set_should_exit();
    server.run(loop);
  }
};

TEST(ServerRun, WorkQueuedDuringTheStopRunsBeforeRunReturns) {
  LogCapture logs(log::WARNING);
  RunFixture f;
  bool closed = false;
  // Work the stop leaves on the loop, as a connection finishing its close.
  f.app->set_lifespan([]() -> asio::awaitable<void> { co_return; },
                      [&]() -> asio::awaitable<void> {
                        auto timer = std::make_shared<asio::steady_timer>(f.loop, 50ms);
                        timer->async_wait([timer, &closed](const boost::system::error_code&) { closed = true; });
                        co_return;
                      });
  f.run();
  EXPECT_TRUE(closed);
  // Nothing of the server itself (signals, listener, timers) is left to
  // hold the loop until the drain limit.
  EXPECT_TRUE(logs.messages(log::WARNING).empty());
}

TEST(ServerRun, WorkThatOutlastsTheDrainLimitIsLeftWithAWarning) {
  LogCapture logs(log::WARNING);
  RunFixture f;
  f.cfg.drain_limit = 100ms;
  bool fired = false;
  auto forever = std::make_shared<asio::steady_timer>(f.loop, 1h);
  f.app->set_lifespan([]() -> asio::awaitable<void> { co_return; },
                      [&]() -> asio::awaitable<void> {
                        forever->async_wait([&fired](const boost::system::error_code&) { fired = true; });
                        co_return;
                      });
  f.run();
  EXPECT_FALSE(fired);
  EXPECT_EQ(logs.messages(log::WARNING, "orvantix.tasks").size(), 1u);
  forever.reset();
}

TEST(ServerRun, BindsAHostName) {
  RunFixture f;
  f.cfg.host = "localhost";
  bool started = false;
  f.app->set_lifespan([]() -> asio::awaitable<void> { co_return; },
                      [&]() -> asio::awaitable<void> {
                        started = true;
                        co_return;
                      });
  f.run();
  EXPECT_TRUE(started);
}

}  // namespace
}  // namespace ox::http
