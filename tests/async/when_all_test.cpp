#include "orvantix/async/when_all.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "orvantix/async/sync.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/base/error.hpp"
#include "tests/support/co_test.hpp"

namespace ox {
namespace {

using namespace std::chrono_literals;

// What became of one operation of a group.
enum class End { running, finished, failed, cancelled };

struct Member {
  std::chrono::milliseconds wait;
  const char* fails_with;  // nullptr: ends normally
  End end = End::running;
};

asio::awaitable<void> group_member(Member& m) {
  try {
    co_await sleep_for(m.wait);
  } catch (const boost::system::system_error&) {
    m.end = End::cancelled;
    throw;
  }
  if (m.fails_with != nullptr) {
    m.end = End::failed;
    throw Error(m.fails_with, "falhou");
  }
  m.end = End::finished;
}

std::vector<asio::awaitable<void>> group_of(std::vector<Member>& members) {
  std::vector<asio::awaitable<void>> ops;
  for (auto& m : members) ops.push_back(group_member(m));
  return ops;
}

CO_TEST(WhenAll, RunsEveryOperationAtOnce) {
  // Each waits until all have started: in sequence, the first would wait
  // for ever.
  constexpr int kMembers = 4;
  int started = 0;
  AsyncEvent all_started;
  std::vector<asio::awaitable<void>> ops;
  for (int i = 0; i < kMembers; ++i) {
    ops.push_back([](int& started, AsyncEvent& all_started) -> asio::awaitable<void> {
      if (++started == kMembers) all_started.set();
      co_await all_started.wait();
    }(started, all_started));
  }
  co_await with_timeout(when_all(std::move(ops)), 5s);
  EXPECT_EQ(started, kMembers);

  // Nothing to run: returns at once.
  co_await when_all({});
}

CO_TEST(WhenAll, RaisesTheFirstFailureAfterAllHaveEnded) {
  std::vector<Member> members = {{20ms, nullptr}, {8ms, "second"}, {2ms, "first"}, {1ms, nullptr}};
  try {
    co_await when_all(group_of(members));
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "first");
  }
  // A failure cancels nobody, and nobody is still running.
  const End ends[] = {End::finished, End::failed, End::failed, End::finished};
  for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(members[i].end, ends[i]) << i;
}

CO_TEST(WhenAll, CancellingTheCallerCancelsEveryOperation) {
  std::vector<Member> members = {{1h, nullptr}, {1h, "never"}, {1ms, nullptr}};
  EXPECT_THROW(co_await with_timeout(when_all(group_of(members)), 20ms), TimeoutError);
  const End ends[] = {End::cancelled, End::cancelled, End::finished};
  for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(members[i].end, ends[i]) << i;
}

}  // namespace
}  // namespace ox
