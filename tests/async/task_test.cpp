#include "orvantix/async/task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "orvantix/async/context.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/logging/logging.hpp"
#include "tests/support/co_test.hpp"

namespace ox {
namespace {

using namespace std::chrono_literals;

// Collects the records that reach the root logger while it lives.
class CapturedLog {
 public:
  struct Sink : log::Handler {
    std::vector<log::Record> records;
    void emit(const log::Record& r) override { records.push_back(r); }
  };
  CapturedLog() : sink_(std::make_shared<Sink>()) { log::root().add_handler(sink_); }
  ~CapturedLog() { log::root().remove_handler(sink_.get()); }
  std::vector<log::Record> from(std::string_view logger) const {
    std::lock_guard lock(sink_->lock());
    std::vector<log::Record> out;
    for (const auto& r : sink_->records)
      if (r.logger == logger) out.push_back(r);
    return out;
  }

 private:
  std::shared_ptr<Sink> sink_;
};

// Tests that read what the tasks logged.
class LoggedTasks : public ::testing::Test {
 protected:
  CapturedLog captured;
};

struct Trace {
  bool started = false;
  bool aborted = false;   // saw operation_aborted
  bool finished = false;  // ran past its wait
};

asio::awaitable<void> sleeper(Trace& t, std::chrono::milliseconds d) {
  t.started = true;
  try {
    co_await sleep_for(d);
  } catch (const boost::system::system_error& e) {
    t.aborted = e.code() == asio::error::operation_aborted;
    throw;
  }
  t.finished = true;
}

asio::awaitable<void> failing(std::string message) {
  co_await sleep_for(1ms);
  throw Error("bad_value", message);
}

// Ignores cancellation for `cleanup` (a slow shutdown step) before ending.
asio::awaitable<void> slow_to_stop(std::chrono::milliseconds cleanup) {
  bool cancelled = false;
  try {
    co_await sleep_for(1h);
  } catch (const boost::system::system_error&) {
    cancelled = true;
  }
  if (cancelled) {
    co_await asio::this_coro::reset_cancellation_state();
    co_await sleep_for(cleanup);
  }
}

CO_TEST(Task, CancelEndsAWaitCleanly) {
  TaskGroup group(co_await asio::this_coro::executor, "test");
  Trace trace;
  Task t = group.spawn("sleeper", sleeper(trace, 1h));
  EXPECT_EQ(t.name(), "sleeper");
  co_await sleep_for(5ms);
  CO_ASSERT_TRUE(trace.started);
  EXPECT_FALSE(t.done());

  t.cancel();
  co_await with_timeout(t.wait(), 2s);
  EXPECT_TRUE(t.done());
  EXPECT_TRUE(trace.aborted);
  EXPECT_FALSE(trace.finished);
  EXPECT_EQ(t.error(), nullptr);
  t.cancel();  // after the end: nothing happens
  co_await t.wait();

  // Cancelled before its first wait: it never gets past it.
  Trace early;
  Task u = group.spawn("early", sleeper(early, 1h));
  u.cancel();
  co_await with_timeout(u.wait(), 2s);
  EXPECT_FALSE(early.finished);
  EXPECT_EQ(u.error(), nullptr);

  Task empty;
  EXPECT_TRUE(empty.done());
  empty.cancel();
  co_await empty.wait();
}

CO_TEST_F(LoggedTasks, EscapedErrorIsKeptAndLoggedByTheGroup) {
  TaskGroup group(co_await asio::this_coro::executor, "Historian");
  Trace trace;
  Task bad = group.spawn("flush-loop", failing("disco cheio"));
  Task cancelled = group.spawn("scan-loop", sleeper(trace, 1h));
  EXPECT_EQ(group.size(), 2u);

  co_await with_timeout(bad.wait(), 2s);
  CO_ASSERT_TRUE(bad.error() != nullptr);
  try {
    std::rethrow_exception(bad.error());
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "bad_value");
  }
  cancelled.cancel();
  co_await with_timeout(cancelled.wait(), 2s);
  EXPECT_EQ(group.size(), 0u);

  auto records = captured.from("orvantix.tasks");
  CO_ASSERT_EQ(records.size(), 1u);  // the cancelled task is not an error
  EXPECT_EQ(records[0].level, log::ERROR);
  EXPECT_NE(records[0].message.find("flush-loop"), std::string::npos) << records[0].message;
  EXPECT_NE(records[0].message.find("Historian"), std::string::npos) << records[0].message;
  EXPECT_NE(records[0].exc_text.find("disco cheio"), std::string::npos) << records[0].exc_text;
}

CO_TEST(TaskGroup, StopCancelsAndAwaitsEveryTask) {
  TaskGroup group(co_await asio::this_coro::executor, "Alarms");
  std::vector<Trace> traces(3);
  for (std::size_t i = 0; i < traces.size(); ++i)
    group.spawn("loop-" + std::to_string(i), sleeper(traces[i], 1h));
  co_await sleep_for(5ms);

  EXPECT_TRUE(co_await group.stop(2000ms));
  for (const auto& t : traces) EXPECT_TRUE(t.aborted);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_TRUE(co_await group.stop(10ms));  // idempotent

  Trace late;
  try {
    group.spawn("late", sleeper(late, 1ms));
    ADD_FAILURE() << "spawn after stop was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "unavailable");
  }
  co_await sleep_for(5ms);
  EXPECT_FALSE(late.started);
}

CO_TEST_F(LoggedTasks, StopReportsATaskStillRunningPastTheDeadline) {
  TaskGroup group(co_await asio::this_coro::executor, "Drivers");
  Trace quick;
  group.spawn("poll", sleeper(quick, 1h));
  Task slow = group.spawn("slow-close", slow_to_stop(300ms));
  co_await sleep_for(5ms);

  EXPECT_FALSE(co_await group.stop(30ms));
  EXPECT_TRUE(quick.aborted);
  EXPECT_FALSE(slow.done());
  EXPECT_EQ(group.size(), 1u);
  auto warnings = captured.from("orvantix.tasks");
  CO_ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::WARNING);
  EXPECT_NE(warnings[0].message.find("slow-close"), std::string::npos) << warnings[0].message;

  // It still ends by itself, and the group forgets it then.
  co_await with_timeout(slow.wait(), 2s);
  EXPECT_EQ(slow.error(), nullptr);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_TRUE(co_await group.stop(10ms));
}

CO_TEST_F(LoggedTasks, DestructionWithTasksLeftIsReportedAndCancels) {
  auto ex = co_await asio::this_coro::executor;
  Trace trace;
  Task t;
  {
    TaskGroup group(ex, "Mailer");
    t = group.spawn("send-loop", sleeper(trace, 1h));
    co_await sleep_for(5ms);
  }
  EXPECT_FALSE(t.done());  // a destructor cannot wait
  auto errors = captured.from("orvantix.tasks");
  CO_ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, log::ERROR);
  EXPECT_NE(errors[0].message.find("send-loop"), std::string::npos) << errors[0].message;
  co_await with_timeout(t.wait(), 2s);
  EXPECT_TRUE(trace.aborted);

  // A group whose tasks all ended is destroyed silently.
  {
    TaskGroup group(ex, "Quiet");
    Task quick = group.spawn("quick", sleeper(trace, 1ms));
    co_await quick.wait();
  }
  EXPECT_EQ(captured.from("orvantix.tasks").size(), 1u);
}

// A body that finishes its current work when asked, as a session finishing
// the response it is writing: the polite request lets it end on its own.
asio::awaitable<void> polite(Trace& t, bool& finished_work) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  t.started = true;
  try {
    co_await sleep_for(1h);
  } catch (const boost::system::system_error&) {
    t.aborted = true;
  }
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation());
  co_await sleep_for(5ms);  // the work it finishes after being asked
  finished_work = true;
}

CO_TEST(TaskGroup, TwoPhaseStopAsksFirstThenForces) {
  TaskGroup group(co_await asio::this_coro::executor, "Http");
  Trace asked, plain, stubborn;
  bool finished_work = false;
  Task a = group.spawn("session", polite(asked, finished_work), StopMode::ask_first);
  // A plain task is forced at once: the grace time is not spent on it.
  Task p = group.spawn("loop", sleeper(plain, 1h));
  // Asked politely, a task that does not opt in to the request runs on
  // until the grace time is up, and is forced then.
  Task s = group.spawn("stubborn", sleeper(stubborn, 1h), StopMode::ask_first);
  co_await sleep_for(5ms);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(co_await group.stop(100ms, 2000ms));
  EXPECT_TRUE(finished_work);
  EXPECT_TRUE(plain.aborted);
  EXPECT_TRUE(stubborn.aborted);
  EXPECT_FALSE(stubborn.finished);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);  // the stubborn one held the grace time
  EXPECT_EQ(group.size(), 0u);
}

// What a task sees of the call that started it, after the call went on.
asio::awaitable<void> note_context(std::string& label, bool& has_actor) {
  co_await sleep_for(2ms);
  label = current_context().label;
  has_actor = current_context().actor != nullptr;
}

asio::awaitable<void> start_labelled_task(TaskGroup& group, Task& out, std::string& label, bool& has_actor) {
  out = group.spawn("child", note_context(label, has_actor));
  co_return;
}

CO_TEST(TaskGroup, ATaskKeepsTheLabelOfTheCallThatStartedItButNotItsActor) {
  TaskGroup group(co_await asio::this_coro::executor, "test");
  Task child;
  std::string label = "unset";
  bool has_actor = true;
  co_await with_context(Context{.label = "tags", .actor = std::make_shared<int>(7)},
                        start_labelled_task(group, child, label, has_actor));
  co_await child.wait();
  EXPECT_EQ(label, "tags");
  EXPECT_FALSE(has_actor);

  // Started outside any call: no label.
  Task plain = group.spawn("plain", note_context(label, has_actor));
  co_await plain.wait();
  EXPECT_EQ(label, "");
}

}  // namespace
}  // namespace ox
