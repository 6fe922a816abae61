#include "orvantix/async/blocking.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "orvantix/base/error.hpp"
#include "tests/support/co_test.hpp"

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

}  // namespace
}  // namespace ox
