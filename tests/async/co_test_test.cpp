#include "tests/support/co_test.hpp"

#include <chrono>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ox
