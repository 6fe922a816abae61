#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "orvantix/async/context.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/perf/perf.hpp"
#include "tests/support/co_test.hpp"

namespace ox::perf {
namespace {

using namespace std::chrono_literals;

asio::awaitable<std::vector<std::string>> labels_around_a_wait() {
  std::vector<std::string> seen{current_label()};
  co_await sleep_for(1ms);
  seen.push_back(current_label());
  co_return seen;
}

// A label opened inside a call with an acting user: the label changes, the
// user stays, and both end with the block.
CO_TEST(CpuLabel, ALabelledBlockKeepsTheRestOfTheCallsContext) {
  const auto actor = std::make_shared<int>(1);
  auto call = [&]() -> asio::awaitable<void> {
    std::vector<std::string> seen = co_await with_label("devices", labels_around_a_wait());
    EXPECT_EQ(seen, (std::vector<std::string>{"devices", "devices"}));
    EXPECT_EQ(current_label(), "api");
    EXPECT_EQ(current_context().actor, actor);
  };
  co_await with_context(Context{"api", actor}, call());
  EXPECT_EQ(current_label(), "");
}

TEST(CpuLabel, ScopesOfSynchronousWorkNestAndKeepTheUser) {
  const auto actor = std::make_shared<int>(2);
  ContextScope call(Context{"api", actor});
  {
    LabelScope db("db");
    EXPECT_EQ(current_label(), "db");
    EXPECT_EQ(current_context().actor, actor);
    {
      LabelScope scripts("scripts");
      EXPECT_EQ(current_label(), "scripts");
    }
    EXPECT_EQ(current_label(), "db");
  }
  EXPECT_EQ(current_label(), "api");
}

}  // namespace
}  // namespace ox::perf
