#include "orvantix/async/timeout.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "orvantix/async/task.hpp"
#include "tests/support/co_test.hpp"

namespace ox {
namespace {

using namespace std::chrono_literals;

// No default constructor: with_timeout must not need one.
struct Reading {
  explicit Reading(int v) : value(v) {}
  int value;
};

asio::awaitable<Reading> read_after(std::chrono::milliseconds d, int v) {
  co_await sleep_for(d);
  co_return Reading(v);
}

asio::awaitable<void> fail_after(std::chrono::milliseconds d) {
  co_await sleep_for(d);
  throw Error("not_found", "sem dispositivo");
}

struct Probe {
  bool stopped = false;  // saw its wait cancelled
  bool passed = false;   // ran past its wait
};

asio::awaitable<void> slow_op(Probe& p, std::chrono::milliseconds d) {
  try {
    co_await sleep_for(d);
  } catch (const boost::system::system_error&) {
    p.stopped = true;
    throw;
  }
  p.passed = true;
}

CO_TEST(WithTimeout, ResultAndErrorPassThrough) {
  Reading r = co_await with_timeout(read_after(2ms, 42), 5s);
  EXPECT_EQ(r.value, 42);

  // The operation's own error, not a time-out after waiting for the timer.
  try {
    co_await with_timeout(fail_after(2ms), 5s);
    ADD_FAILURE() << "no exception";
  } catch (const TimeoutError&) {
    ADD_FAILURE() << "the operation's error was turned into a time-out";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "not_found");
  }
}

CO_TEST(WithTimeout, TimeOutCancelsTheOperation) {
  Probe p;
  try {
    co_await with_timeout(slow_op(p, 1h), 20ms);
    ADD_FAILURE() << "no time-out";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(e.code(), "timeout");
    EXPECT_EQ(e.http_status(), 504);
  }
  // Already unwound when the time-out is reported.
  EXPECT_TRUE(p.stopped);
  EXPECT_FALSE(p.passed);

  try {
    co_await with_timeout(read_after(1h, 1), 10ms);
    ADD_FAILURE() << "no time-out";
  } catch (const TimeoutError&) {
  }
}

asio::awaitable<void> guarded(Probe& p, bool& timed_out) {
  try {
    co_await with_timeout(slow_op(p, 1h), 1h);
  } catch (const TimeoutError&) {
    timed_out = true;
  }
}

CO_TEST(WithTimeout, CancellingTheCallerIsNotATimeOut) {
  Probe p;
  bool timed_out = false;
  TaskGroup group(co_await asio::this_coro::executor, "test");
  Task t = group.spawn("caller", guarded(p, timed_out));
  co_await sleep_for(5ms);
  t.cancel();
  co_await with_timeout(t.wait(), 2s);
  EXPECT_TRUE(p.stopped);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(t.error(), nullptr);  // ended through operation_aborted
}

}  // namespace
}  // namespace ox
