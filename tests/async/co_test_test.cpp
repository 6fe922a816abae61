#include "tests/support/co_test.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>

#include "orvantix/async/timeout.hpp"

namespace ox {
namespace {

using namespace std::chrono_literals;

bool g_unwound = false;

asio::awaitable<void> hangs() {
  try {
    co_await sleep_for(1h);
  } catch (...) {
    g_unwound = true;
    throw;
  }
}

bool g_went_on = false;

asio::awaitable<void> asserts() {
  co_await sleep_for(1ms);
  CO_ASSERT_EQ(1 + 1, 3) << "sums";
  g_went_on = true;
}

asio::awaitable<int> answer() {
  co_await sleep_for(1ms);
  co_return 42;
}

TEST(CoTest, ABodyPastItsLimitFailsAndIsUnwound) {
  g_unwound = false;
  EXPECT_NONFATAL_FAILURE(test::run_co_test(hangs(), 20ms), "did not end within 20 ms");
  EXPECT_TRUE(g_unwound);
  EXPECT_EQ(test::run_co(answer()), 42);
}

TEST(CoTest, CoAssertFailsAndLeavesTheBody) {
  g_went_on = false;
  EXPECT_FATAL_FAILURE(test::run_co_test(asserts()), "sums");
  EXPECT_FALSE(g_went_on);
}

}  // namespace
}  // namespace ox
