#include "orvantix/async/context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvantix/async/blocking.hpp"
#include "orvantix/async/sync.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/async/when_all.hpp"
#include "tests/support/co_test.hpp"

namespace ox {
namespace {

using namespace std::chrono_literals;

// What one coroutine saw at each of its steps, and the order in which the
// steps of all coroutines ran.
struct Seen {
  std::vector<std::string> labels;
  std::vector<std::shared_ptr<void>> actors;
};

struct Interleaving {
  std::vector<int> order;  // the coroutine's number, one entry per step
  AsyncEvent both_started;
  int started = 0;
};

void note(Seen& seen, Interleaving& run, int who) {
  seen.labels.push_back(current_context().label);
  seen.actors.push_back(current_context().actor);
  run.order.push_back(who);
}

// Steps separated by every kind of suspension a call goes through: an event
// another coroutine sets, a timer, a job on a worker thread, a plain yield
// to the loop, and a child coroutine.
asio::awaitable<void> ctx_steps(int who, Seen& seen, Interleaving& run, WorkerPool& pool) {
  note(seen, run, who);
  if (++run.started == 2) run.both_started.set();
  co_await run.both_started.wait();
  note(seen, run, who);
  co_await sleep_for(who == 1 ? 5ms : 1ms);
  note(seen, run, who);
  co_await run_blocking(pool, [] { return 0; });
  note(seen, run, who);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  note(seen, run, who);
  std::vector<asio::awaitable<void>> child;
  child.push_back([](int who, Seen& seen, Interleaving& run) -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    note(seen, run, who);
  }(who, seen, run));
  co_await when_all(std::move(child));
  note(seen, run, who);
}

CO_TEST(CallContext, InterleavedCallsEachSeeOnlyTheirOwnAtEveryStep) {
  WorkerPool pool("ctxtest", 2);
  Interleaving run;
  Seen seen[3];
  const auto actor1 = std::make_shared<int>(1);
  const auto actor2 = std::make_shared<int>(2);
  std::vector<asio::awaitable<void>> calls;
  calls.push_back(with_context(Context{"view/A|*", actor1}, ctx_steps(1, seen[1], run, pool)));
  calls.push_back(with_context(Context{"studio/B|*", actor2}, ctx_steps(2, seen[2], run, pool)));
  // Work outside any call runs in between and sees nothing of theirs.
  calls.push_back(ctx_steps(0, seen[0], run, pool));
  co_await when_all(std::move(calls));

  const std::string expected[3] = {"", "view/A|*", "studio/B|*"};
  const std::shared_ptr<void> actors[3] = {nullptr, actor1, actor2};
  for (int who = 0; who < 3; ++who) {
    SCOPED_TRACE(who);
    EXPECT_EQ(seen[who].labels, std::vector<std::string>(7, expected[who]));
    EXPECT_EQ(seen[who].actors, std::vector<std::shared_ptr<void>>(7, actors[who]));
  }
  // The calls really interleaved: a step of one ran between steps of another.
  std::size_t switches = 0;
  for (std::size_t i = 1; i < run.order.size(); ++i) switches += run.order[i] != run.order[i - 1];
  EXPECT_GT(switches, 3u);
  // And nothing is left on the thread once they are done.
  EXPECT_EQ(current_context().label, "");
  EXPECT_EQ(current_context().actor, nullptr);
}

asio::awaitable<std::string> ctx_label_after_wait() {
  co_await sleep_for(1ms);
  co_return current_context().label;
}

asio::awaitable<void> ctx_fails_after_wait() {
  co_await sleep_for(1ms);
  throw std::runtime_error("falhou");
}

asio::awaitable<void> ctx_nested(std::vector<std::string>& seen) {
  seen.push_back(current_context().label);
  seen.push_back(co_await with_context(Context{"inner", nullptr}, ctx_label_after_wait()));
  // Back in the outer call, although the inner one handed its result over
  // from its own last step.
  seen.push_back(current_context().label);
  try {
    co_await with_context(Context{"failing", nullptr}, ctx_fails_after_wait());
  } catch (const std::runtime_error&) {
    seen.push_back(current_context().label);
  }
  co_await sleep_for(1ms);
  seen.push_back(current_context().label);
}

CO_TEST(CallContext, ANestedCallReplacesTheContextOnlyForItsOwnWork) {
  std::vector<std::string> seen;
  co_await with_context(Context{"outer", nullptr}, ctx_nested(seen));
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner", "outer", "outer", "outer"}));
  EXPECT_EQ(current_context().label, "");
}

CO_TEST(CallContext, WorkStartedOnTheCallsExecutorKeepsItsContext) {
  std::vector<std::string> seen;
  Executor plain = co_await asio::this_coro::executor;
  AsyncEvent ran;
  auto call = [&]() -> asio::awaitable<void> {
    // A child coroutine, a handler posted to the call's executor, and a
    // handler posted to the plain loop executor bound to the call's context.
    std::vector<asio::awaitable<void>> children;
    children.push_back([](std::vector<std::string>& seen) -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      seen.push_back("child " + current_context().label);
    }(seen));
    co_await when_all(std::move(children));
    asio::post(co_await asio::this_coro::executor,
               [&] { seen.push_back("posted " + current_context().label); });
    asio::post(with_current_context(plain), [&] {
      seen.push_back("bound " + current_context().label);
      ran.set();
    });
  };
  co_await with_context(Context{"tags", nullptr}, call());
  // Outside the call the plain executor carries nothing.
  asio::post(with_current_context(plain),
             [&] { seen.push_back("plain " + current_context().label); });
  co_await ran.wait();
  co_await sleep_for(1ms);
  EXPECT_EQ(seen, (std::vector<std::string>{"child tags", "posted tags", "bound tags", "plain "}));
}

CO_TEST(CallContext, CancellingTheCallerCancelsTheWork) {
  bool aborted = false;
  auto work = [&]() -> asio::awaitable<void> {
    try {
      co_await sleep_for(1h);
    } catch (const boost::system::system_error&) {
      aborted = true;
      throw;
    }
  };
  EXPECT_THROW(co_await with_timeout(with_context(Context{"x", nullptr}, work()), 10ms),
               TimeoutError);
  EXPECT_TRUE(aborted);
}

TEST(CallContext, ScopesNestForSynchronousWork) {
  EXPECT_EQ(current_context().label, "");
  const auto actor = std::make_shared<int>(7);
  {
    ContextScope outer(Context{"db", actor});
    EXPECT_EQ(current_context().label, "db");
    {
      ContextScope inner(Context{"scripts", nullptr});
      EXPECT_EQ(current_context().label, "scripts");
      EXPECT_EQ(current_context().actor, nullptr);
    }
    EXPECT_EQ(current_context().label, "db");
    EXPECT_EQ(current_context().actor, actor);
  }
  EXPECT_EQ(current_context().label, "");
  EXPECT_EQ(current_context().actor, nullptr);
}

}  // namespace
}  // namespace ox
