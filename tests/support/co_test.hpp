#pragma once
// Coroutine tests: each runs on a fresh io_context with a time limit, so a
// test that would hang fails instead.
//
//   CO_TEST(Queue, PopWaits) {
//     ox::AsyncQueue<int> q;
//     ...
//     co_return;              // the body is a coroutine (needs one co_*)
//   }
//
// ASSERT_* cannot be used in a coroutine (they `return`); use the CO_ASSERT_*
// forms below, which record a fatal failure and leave the coroutine.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "orvantix/async/asio.hpp"

namespace ox::test {

inline constexpr std::chrono::milliseconds kCoTestLimit{10'000};

// Thrown by CO_ASSERT_* and on time-out: the failure is already recorded.
struct CoAssertionFailed : std::exception {
  const char* what() const noexcept override {
    return "coroutine test failed (see the failure above)";
  }
};

// Runs `body` on its own io_context until it ends, and rethrows what the body
// threw. Past `limit` the body is cancelled, a failure is recorded and
// CoAssertionFailed is thrown.
void run_co_void(asio::awaitable<void> body, std::chrono::milliseconds limit);

namespace detail {
template <class T>
asio::awaitable<void> keep_result(asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

template <class T>
T run_co(asio::awaitable<T> body, std::chrono::milliseconds limit = kCoTestLimit) {
  if constexpr (std::is_void_v<T>) {
    run_co_void(std::move(body), limit);
  } else {
    std::optional<T> out;
    run_co_void(detail::keep_result(std::move(body), out), limit);
    if (!out) throw CoAssertionFailed{};
    return std::move(*out);
  }
}

// The body of CO_TEST: like run_co, but a CO_ASSERT failure or a time-out,
// already recorded, is not reported a second time as an exception.
void run_co_test(asio::awaitable<void> body, std::chrono::milliseconds limit = kCoTestLimit);

// Records a fatal failure at file:line, then throws CoAssertionFailed.
class CoFatal {
 public:
  CoFatal(const char* file, int line, const char* message)
      : file_(file), line_(line), message_(message) {}
  [[noreturn]] void operator=(const ::testing::Message& extra) const;

 private:
  const char* file_;
  int line_;
  const char* message_;
};

}  // namespace ox::test

#define OX_CO_FATAL_(message) \
  ::ox::test::CoFatal(__FILE__, __LINE__, message) = ::testing::Message()

#define CO_ASSERT_TRUE(c) GTEST_TEST_BOOLEAN_(c, #c, false, true, OX_CO_FATAL_)
#define CO_ASSERT_FALSE(c) GTEST_TEST_BOOLEAN_(!(c), #c, true, false, OX_CO_FATAL_)
#define CO_ASSERT_EQ(a, b) \
  GTEST_PRED_FORMAT2_(::testing::internal::EqHelper::Compare, a, b, OX_CO_FATAL_)
#define CO_ASSERT_NE(a, b) GTEST_PRED_FORMAT2_(::testing::internal::CmpHelperNE, a, b, OX_CO_FATAL_)

// A test whose body is a coroutine, run with the default time limit.
#define CO_TEST(Suite, Name)                                                \
  static ::boost::asio::awaitable<void> Suite##_##Name##_CoBody();          \
  TEST(Suite, Name) { ::ox::test::run_co_test(Suite##_##Name##_CoBody()); } \
  static ::boost::asio::awaitable<void> Suite##_##Name##_CoBody()

// The same with a fixture; the body is a member, so it sees the fixture.
#define CO_TEST_F(Fixture, Name)                           \
  class Fixture##_##Name##_CoBase : public Fixture {       \
   protected:                                              \
    ::boost::asio::awaitable<void> co_body();              \
  };                                                       \
  GTEST_TEST_(Fixture, Name, Fixture##_##Name##_CoBase,    \
              ::testing::internal::GetTypeId<Fixture>()) { \
    ::ox::test::run_co_test(co_body());                    \
  }                                                        \
  ::boost::asio::awaitable<void> Fixture##_##Name##_CoBase::co_body()
