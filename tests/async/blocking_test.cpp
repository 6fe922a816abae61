#include "orvantix/async/blocking.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvantix/async/task.hpp"
#include "orvantix/base/error.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/job_gate.hpp"

namespace ox {
namespace {

std::string os_thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

CO_TEST(RunBlocking, RunsOnThePoolAndResumesOnTheLoop) {
  WorkerPool pool("db", 2);
  EXPECT_EQ(pool.threads(), 2u);
  const auto loop_thread = std::this_thread::get_id();

  std::set<std::string> names;
  for (int i = 0; i < 8; ++i) {
    auto where = co_await run_blocking(
        pool, [] { return std::make_pair(std::this_thread::get_id(), os_thread_name()); });
    EXPECT_NE(where.first, loop_thread);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    names.insert(where.second);
  }
  for (const auto& n : names) EXPECT_TRUE(n == "db-1" || n == "db-2") << n;

  // Move-only results and functions, and void.
  auto give = [v = std::make_unique<int>(5)]() mutable { return std::move(v); };
  auto p = co_await run_blocking(pool, std::move(give));
  EXPECT_EQ(*p, 5);
  int touched = 0;
  co_await run_blocking(pool, [&touched] { touched = 1; });
  EXPECT_EQ(touched, 1);
}

CO_TEST(RunBlocking, RethrowsOnTheLoopAndRefusesAfterStop) {
  WorkerPool pool("archive", 1);
  const auto loop_thread = std::this_thread::get_id();
  try {
    co_await run_blocking(pool, []() -> int { throw Error("conflict", "arquivo em uso"); });
    ADD_FAILURE() << "no exception";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "conflict");
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
  }
  // The thread survived the exception.
  EXPECT_EQ(co_await run_blocking(pool, [] { return 3; }), 3);

  pool.stop();
  pool.stop();
  try {
    co_await run_blocking(pool, [] { return 1; });
    ADD_FAILURE() << "ran on a stopped pool";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "unavailable");
  }
}

// A run_blocking() call on `pool` that holds a thread on `gate`, spawned on
// the loop and given the loop once so that its submit has happened.
asio::awaitable<Task> submit_held(TaskGroup& group, WorkerPool& pool, test::JobGate& gate, int& done) {
  auto ex = co_await asio::this_coro::executor;
  Task t = group.spawn("held", [](WorkerPool& p, test::JobGate& g, int& d) -> asio::awaitable<void> {
    co_await run_blocking(p, [&g] { g.hold(); });
    ++d;
  }(pool, gate, done));
  co_await asio::post(ex, asio::use_awaitable);
  co_return t;
}

// A pool of one thread and a queue of two: one held job runs, two wait.
class BoundedPool : public ::testing::Test {
 protected:
  static constexpr std::size_t kQueue = 2;
  test::JobGate gate;
  WorkerPool pool{"bounded", 1, kQueue};
  int done = 0;
  std::vector<Task> tasks;
  std::unique_ptr<TaskGroup> group;

  asio::awaitable<void> fill() {
    if (!group) group = std::make_unique<TaskGroup>(co_await asio::this_coro::executor, "held");
    tasks.push_back(co_await submit_held(*group, pool, gate, done));
    gate.wait_entered(1);
    for (std::size_t i = 0; i < kQueue; ++i) tasks.push_back(co_await submit_held(*group, pool, gate, done));
  }
};

CO_TEST_F(BoundedPool, RefusesAtOnceWhenFullThenDrains) {
  auto opener = gate.opener();
  co_await fill();
  EXPECT_EQ(pool.pending(), kQueue);

  // The refusal comes on the caller's turn, without waiting for a thread.
  bool ran = false;
  try {
    co_await run_blocking(pool, [&ran] { ran = true; });
    ADD_FAILURE() << "a full queue took another job";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "unavailable");
    EXPECT_EQ(e.message(), "servidor ocupado; tente de novo em instantes");
    EXPECT_EQ(e.http_status(), 503);
  }
  EXPECT_EQ(pool.refused(), 1u);
  EXPECT_EQ(pool.pending(), kQueue);

  gate.open();
  for (auto& t : tasks) co_await t.wait();
  EXPECT_EQ(done, 1 + static_cast<int>(kQueue));
  EXPECT_EQ(pool.pending(), 0u);
  EXPECT_FALSE(ran);
  // Places freed by the drained queue are taken again.
  EXPECT_EQ(co_await run_blocking(pool, [] { return 7; }), 7);
  EXPECT_EQ(pool.refused(), 1u);
}

CO_TEST_F(BoundedPool, StopRunsTheWaitingJobsAndResumesTheirCallers) {
  auto opener = gate.opener();
  co_await fill();
  // stop() joins the thread, so it runs off the loop; the gate opens once
  // the pool no longer takes jobs, with both queued jobs still waiting.
  std::thread stopper([this] { pool.stop(); });
  while (!pool.stopped()) std::this_thread::yield();
  EXPECT_EQ(pool.pending(), kQueue);
  gate.open();
  stopper.join();
  for (auto& t : tasks) co_await t.wait();
  EXPECT_EQ(done, 1 + static_cast<int>(kQueue));
  EXPECT_EQ(gate.entered(), 1 + kQueue);
  EXPECT_EQ(pool.pending(), 0u);
}

TEST(WorkerPoolQueue, UnboundedByDefault) {
  WorkerPool pool("free", 1);
  test::JobGate gate;
  test::run_co([&]() -> asio::awaitable<void> {
    auto opener = gate.opener();
    int done = 0;
    std::vector<Task> tasks;
    TaskGroup group(co_await asio::this_coro::executor, "held");
    tasks.push_back(co_await submit_held(group, pool, gate, done));
    gate.wait_entered(1);
    for (int i = 0; i < 64; ++i) tasks.push_back(co_await submit_held(group, pool, gate, done));
    EXPECT_EQ(pool.pending(), 64u);
    gate.open();
    for (auto& t : tasks) co_await t.wait();
    EXPECT_EQ(done, 65);
    EXPECT_EQ(pool.refused(), 0u);
  }());
}

}  // namespace
}  // namespace ox
