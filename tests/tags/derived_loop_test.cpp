// Where a change is announced decides how its dependants are recalculated:
// deferred to one flush when the bound loop runs on this thread, at once in
// the synchronous paths that run with no loop.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "orvantix/async/context.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/tags/derived.hpp"
#include "orvantix/tags/engine.hpp"
#include "tests/support/co_test.hpp"

namespace ox::tags {
namespace {

using namespace std::chrono_literals;

struct LoopPlant {
  TagEngine engine{json::parse(R"({"Normal": 1000})")};
  DerivedTags& dx = *engine.derived;
  TagPtr m = engine.add_tag(json::parse(R"({"path": "M", "value": 0})"));
  TagPtr e = engine.add_tag(
      json::parse(R"({"path": "E", "kind": "expression", "expression": "{M} + 1"})"));
  Json right_after;  // E at the end of the step that changed M
  Json settled;      // E once the loop had its turn

  void change() {
    engine.update(m, 4);
    right_after = e->value;
  }
};

asio::awaitable<void> dl_change_then_settle(LoopPlant& p) {
  p.change();
  co_await sleep_for(1ms);
  p.settled = p.e->value;
}

struct LoopCase {
  const char* where;
  bool deferred;
  std::function<void(LoopPlant&)> run;
};

TEST(DerivedLoop, DefersOnTheLoopAndRecalculatesAtOnceWithoutIt) {
  const LoopCase cases[] = {
      {"a loop is bound but not running", false,
       [](LoopPlant& p) {
         asio::io_context idle;
         p.dx.bind_executor(idle.get_executor());
         p.change();
         p.settled = p.e->value;
       }},
      {"a step of the loop", true,
       [](LoopPlant& p) {
         test::run_co([](LoopPlant& p) -> asio::awaitable<void> {
           p.dx.bind_executor(co_await asio::this_coro::executor);
           co_await dl_change_then_settle(p);
         }(p));
       }},
      {"a call context on the loop", true,
       [](LoopPlant& p) {
         test::run_co([](LoopPlant& p) -> asio::awaitable<void> {
           p.dx.bind_executor(co_await asio::this_coro::executor);
           co_await with_context(Context{"api", nullptr}, dl_change_then_settle(p));
         }(p));
       }},
      {"bound to an executor that carries a context (an engine started under a label)", true,
       [](LoopPlant& p) {
         test::run_co([](LoopPlant& p) -> asio::awaitable<void> {
           co_await with_context(Context{"tags", nullptr},
                                 [](LoopPlant& p) -> asio::awaitable<void> {
                                   p.dx.bind_executor(co_await asio::this_coro::executor);
                                   co_return;
                                 }(p));
           co_await dl_change_then_settle(p);
         }(p));
       }},
      {"after the loop has ended", false,
       [](LoopPlant& p) {
         test::run_co([](LoopPlant& p) -> asio::awaitable<void> {
           p.dx.bind_executor(co_await asio::this_coro::executor);
           co_return;
         }(p));
         p.change();
         p.settled = p.e->value;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    LoopPlant p;
    ASSERT_EQ(p.e->value, Json(1.0));
    c.run(p);
    EXPECT_EQ(p.right_after, c.deferred ? Json(1.0) : Json(5.0));
    EXPECT_EQ(p.settled, Json(5.0));
  }
}

}  // namespace
}  // namespace ox::tags
