// The communication log: per device, five events of a window one by one, the
// rest counted and summarised when the window's time is up (failures first,
// then recoveries), devices apart, and counts that wait for the next window
// when no loop runs.
#include "orvantix/devices/comm_log.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvantix/async/sync.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/model.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::devices {
namespace {

// Time the test moves itself; summaries sleep on it.
struct TestClock {
  double t = 1000.0;
  struct Sleeper {
    double wake;
    std::shared_ptr<AsyncEvent> event;
  };
  std::vector<Sleeper> sleepers;
  tags::LoopClock loop_clock() {
    tags::LoopClock c;
    c.now = [this] { return t; };
    c.sleep = [this](double s) -> asio::awaitable<void> {
      auto ev = std::make_shared<AsyncEvent>();
      sleepers.push_back({t + s, ev});
      co_await ev->wait();
    };
    return c;
  }
};

asio::awaitable<void> settle() {
  for (int i = 0; i < 10; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Moves the time to `t` and lets every sleeper due by then run.
asio::awaitable<void> advance(TestClock& c, double t) {
  c.t = t;
  std::erase_if(c.sleepers, [&](const TestClock::Sleeper& s) {
    if (s.wake > t) return false;
    s.event->set();
    return true;
  });
  co_await settle();
}

tags::Variable var(const std::string& device, int i) {
  tags::Variable v;
  v.device = device;
  v.name = "v" + std::to_string(i);
  return v;
}

// "W text" / "I text" for every orvantix.tags record since the last call.
std::vector<std::string> take(test::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.logger == "orvantix.tags")
      out.push_back((r.level == log::WARNING ? "W " : "I ") + r.message);
  logs.clear();
  return out;
}

CO_TEST(CommLog, FailuresThenRecoveriesOfOneDevice) {
  test::LogCapture logs;
  TestClock clock;
  const tags::LoopClock lc = clock.loop_clock();
  auto ex = co_await asio::this_coro::executor;
  CommLog comm(lc, [ex] { return std::optional<Executor>(ex); });

  for (int i = 0; i < 20; ++i) comm.log_comm(var("D", i), "falha " + std::to_string(i));
  EXPECT_EQ(take(logs),
            (std::vector<std::string>{"W D/v0: falha 0", "W D/v1: falha 1", "W D/v2: falha 2",
                                      "W D/v3: falha 3", "W D/v4: falha 4"}));
  co_await advance(clock, 1001.9);
  EXPECT_TRUE(take(logs).empty());
  co_await advance(clock, 1002.0);
  EXPECT_EQ(take(logs),
            std::vector<std::string>{"W D: e mais 15 variável(is) com falha: falha 19"});

  co_await advance(clock, 1010.0);
  for (int i = 0; i < 20; ++i) comm.log_comm(var("D", i), std::nullopt);
  co_await advance(clock, 1012.0);
  EXPECT_EQ(take(logs),
            (std::vector<std::string>{
                "I D/v0: comunicação restabelecida", "I D/v1: comunicação restabelecida",
                "I D/v2: comunicação restabelecida", "I D/v3: comunicação restabelecida",
                "I D/v4: comunicação restabelecida",
                "I D: e mais 15 variável(is) com comunicação restabelecida"}));
}

CO_TEST(CommLog, WindowsMixedEventsAndDevices) {
  test::LogCapture logs;
  TestClock clock;
  const tags::LoopClock lc = clock.loop_clock();
  auto ex = co_await asio::this_coro::executor;
  CommLog comm(lc, [ex] { return std::optional<Executor>(ex); });

  // Mixed in one window: they share the five lines; the summary has the
  // failure line first. An empty text counts as a recovery.
  for (int i = 0; i < 5; ++i) comm.log_comm(var("A", i), "x");
  comm.log_comm(var("A", 5), std::string());
  comm.log_comm(var("A", 6), "y");
  comm.log_comm(var("A", 7), std::nullopt);
  comm.log_comm(var("A", 8), "z");
  // Another device in the same moment has its own window.
  for (int i = 0; i < 5; ++i) comm.log_comm(var("B", i), "b");
  co_await advance(clock, 1002.0);
  EXPECT_EQ(take(logs), (std::vector<std::string>{
                            "W A/v0: x", "W A/v1: x", "W A/v2: x", "W A/v3: x", "W A/v4: x",
                            "W B/v0: b", "W B/v1: b", "W B/v2: b", "W B/v3: b", "W B/v4: b",
                            "W A: e mais 2 variável(is) com falha: z",
                            "I A: e mais 2 variável(is) com comunicação restabelecida"}));

  // Exactly five events: five lines and no summary. An event exactly one
  // window after the start opens a new window and is logged on its own.
  co_await advance(clock, 1010.0);
  for (int i = 0; i < 5; ++i) comm.log_comm(var("C", i), "c");
  co_await advance(clock, 1012.0);
  comm.log_comm(var("C", 5), "c");
  co_await advance(clock, 1015.0);
  auto lines = take(logs);
  EXPECT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines.back(), "W C/v5: c");
  // A flush with nothing counted writes nothing.
  comm.flush("C");
  comm.flush("nunca");
  EXPECT_TRUE(take(logs).empty());
}

CO_TEST(CommLog, WithoutALoopTheCountsWaitForTheNextWindow) {
  test::LogCapture logs;
  TestClock clock;
  const tags::LoopClock lc = clock.loop_clock();
  CommLog comm(lc, [] { return std::optional<Executor>(); });
  for (int i = 0; i < 8; ++i) comm.log_comm(var("D", i), "sem resposta");
  EXPECT_EQ(take(logs).size(), 5u);
  EXPECT_TRUE(clock.sleepers.empty());
  co_await advance(clock, 1001.0);
  comm.log_comm(var("D", 8), "sem resposta");  // still the same window: counted
  EXPECT_TRUE(take(logs).empty());
  co_await advance(clock, 1002.5);
  comm.log_comm(var("D", 9), std::nullopt);
  EXPECT_EQ(take(logs),
            (std::vector<std::string>{"W D: e mais 4 variável(is) com falha: sem resposta",
                                      "I D/v9: comunicação restabelecida"}));
}

}  // namespace
}  // namespace ox::devices
