// Change propagation of derived tags: the coalesced flush on the event loop,
// structure changes, bulk-change blocks and the periodic recalculation.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "orvantix/async/loop_thread.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/derived.hpp"
#include "orvantix/tags/engine.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::tags {
namespace {

class DerivedPropagateTest : public ::testing::Test {
 protected:
  DerivedPropagateTest() {
    dx.bind_executor(ioc.get_executor());
    engine.add_listener([this](const TagPtr& t) { announced.push_back(t->path); });
  }

  TagPtr add(std::string_view def) { return engine.add_tag(json::parse(def)); }
  TagPtr get(std::string_view path) { return engine.get(path); }
  // Runs `f` as one step of the event loop, then every flush it caused.
  template <class F>
  void on_loop(F f) {
    asio::post(ioc, f);
    ioc.restart();
    LoopThread running(ioc);
    ioc.run();
  }
  int count(const std::string& path) const { return static_cast<int>(std::count(announced.begin(), announced.end(), path)); }

  TagEngine engine{json::parse(R"({"Normal": 1000})")};
  DerivedTags& dx = *engine.derived;
  asio::io_context ioc;
  std::vector<std::string> announced;
};

TEST_F(DerivedPropagateTest, ChangesInOneStepAreRecalculatedOnceInOneDeferredFlush) {
  const TagPtr m = add(R"({"path": "M", "value": 0})");
  const TagPtr m2 = add(R"({"path": "M2", "value": 0})");
  const TagPtr e = add(R"({"path": "E", "kind": "expression", "expression": "{M} + {M2}"})");
  announced.clear();
  const auto recalcs = dx.recalculations();
  const auto flushes = dx.flushes();
  on_loop([&] {
    engine.update(m, 1);
    engine.update(m2, 2);
    // Queued, not yet evaluated.
    EXPECT_EQ(e->value, Json(0.0));
    EXPECT_EQ(dx.pending_count(), 1u);
    EXPECT_TRUE(dx.flush_queued());
  });
  EXPECT_EQ(e->value, Json(3.0));
  EXPECT_EQ(dx.recalculations() - recalcs, 1u);
  EXPECT_EQ(dx.flushes() - flushes, 1u);
  EXPECT_EQ(count("[default]E"), 1);
  EXPECT_FALSE(dx.flush_queued());
}

TEST_F(DerivedPropagateTest, AChainSettlesOneGenerationPerFlush) {
  const TagPtr m = add(R"({"path": "M", "value": 0})");
  add(R"({"path": "B", "kind": "expression", "expression": "{M} + 1"})");
  add(R"({"path": "C", "kind": "expression", "expression": "{B} + 1"})");
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  engine.add_listener([&](const TagPtr& t) { seen.emplace_back(t->path, dx.flushes()); });
  const auto base = dx.flushes();
  on_loop([&] { engine.update(m, 1); });
  EXPECT_EQ(get("C")->value, Json(3.0));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint64_t>>{
                      {"[default]M", base}, {"[default]B", base + 1}, {"[default]C", base + 2}}));
}

TEST_F(DerivedPropagateTest, NothingIsQueuedForUnreadTagsNorForATagsOwnChange) {
  add(R"({"path": "M", "value": 0})");
  const TagPtr x = add(R"({"path": "X", "value": 0})");
  const TagPtr e = add(R"({"path": "E", "kind": "expression", "expression": "{M} + 1"})");
  on_loop([&] {
    engine.update(x, 5);
    engine.notify_value(e);
    EXPECT_EQ(dx.pending_count(), 0u);
    EXPECT_FALSE(dx.flush_queued());
  });
}

TEST_F(DerivedPropagateTest, AQueuedTagRemovedOrReplacedBeforeTheFlushIsSkipped) {
  const TagPtr m = add(R"({"path": "M", "value": 0})");
  const TagPtr e = add(R"({"path": "E", "kind": "expression", "expression": "{M} + 1"})");
  on_loop([&] {
    engine.update(m, 5);
    engine.delete_tag(Json("E"));
  });
  EXPECT_EQ(e->value, Json(1.0));
  const TagPtr f = add(R"({"path": "F", "kind": "expression", "expression": "{M} * 10"})");
  TagPtr replaced;
  on_loop([&] {
    engine.update(m, 6);
    replaced = engine.update_tag(Json("F"), json::parse(R"({"expression": "{M} * 100"})"));
  });
  EXPECT_EQ(f->value, Json(50.0));  // the old object was not recalculated
  EXPECT_EQ(replaced->value, Json(600.0));
}

TEST_F(DerivedPropagateTest, AFailingTagIsLoggedAndTheRestOfTheFlushStillRuns) {
  test::LogCapture logs;
  const TagPtr m = add(R"({"path": "M", "value": 0})");
  const TagPtr broken = add(R"({"path": "Quebrado", "datatype": "String", "value": "x"})");
  add(R"({"path": "A", "kind": "expression", "expression": "{Quebrado} + {M}", "datatype": "String"})");
  const TagPtr b = add(R"({"path": "B", "kind": "expression", "expression": "{M} * 2"})");
  // A value that cannot become an expression value (not valid text): its
  // readers fail outside the expression language.
  broken->value = Json::array({std::string("\xff")});
  EXPECT_NO_THROW(on_loop([&] { engine.update(m, 4); }));
  EXPECT_EQ(b->value, Json(8.0));
  EXPECT_EQ(logs.messages(log::ERROR, "orvantix.tags"), std::vector<std::string>{"[default]A: erro ao recalcular"});

  // The same in a bulk block's pass and in the full pass of a load.
  logs.clear();
  {
    auto block = dx.bulk_changes();
    engine.update(m, 5);
  }
  EXPECT_EQ(b->value, Json(10.0));
  EXPECT_EQ(logs.messages(log::ERROR, "orvantix.tags"), std::vector<std::string>{"[default]A: erro ao recalcular"});
  logs.clear();
  m->value = 6;
  EXPECT_EQ(dx.recalc_all(), 2u);
  EXPECT_EQ(b->value, Json(12.0));
  EXPECT_EQ(logs.messages(log::ERROR, "orvantix.tags"), std::vector<std::string>{"[default]A: erro ao recalcular"});
}

TEST_F(DerivedPropagateTest, ACycleThroughAComputedReadDoesNotRecalculateForever) {
  const TagPtr m = add(R"({"path": "M", "value": 1})");
  const TagPtr a = add(R"js({"path": "A", "kind": "expression", "datatype": "String",
                             "expression": "concat(tag('B'), tag('B'), {M})"})js");
  const TagPtr b = add(R"({"path": "B", "kind": "expression", "datatype": "String", "expression": "{A} + 'x'"})");
  const auto flushes = dx.flushes();
  asio::post(ioc, [&] { engine.update(m, 2); });
  ioc.restart();
  LoopThread running(ioc);
  ioc.run_for(std::chrono::seconds(2));
  EXPECT_LT(dx.flushes() - flushes, 5u);
  const std::string text = "referência circular: [default]A → [default]B → [default]A";
  EXPECT_EQ(a->error, std::optional<std::string>(text));
  EXPECT_EQ(b->error, std::optional<std::string>(text));
}

TEST_F(DerivedPropagateTest, StructureChangesRecalculateReadersAtOnce) {
  const TagPtr e = add(R"({"path": "E", "kind": "expression", "expression": "{M} + 1"})");
  EXPECT_EQ(e->error, std::optional<std::string>("tag não encontrada: M"));
  const TagPtr m = add(R"({"path": "M", "value": 1})");
  EXPECT_EQ(e->value, Json(2.0));
  engine.delete_tag(Json("M"));
  EXPECT_EQ(e->quality, Quality::BAD);
  EXPECT_EQ(e->error, std::optional<std::string>("tag não encontrada: M"));
  EXPECT_EQ(e->value, Json(2.0));
}

TEST_F(DerivedPropagateTest, BulkBlocksRecalculateOnceAtTheOutermostExitInDependencyOrder) {
  const TagPtr m = add(R"({"path": "M", "value": 5})");
  const TagPtr e = add(R"({"path": "E", "kind": "expression", "expression": "{M} + 1"})");
  announced.clear();
  {
    auto outer = dx.bulk_changes();
    {
      auto inner = dx.bulk_changes();
      engine.update(m, 6);
      engine.update(m, 7);
    }
    EXPECT_EQ(dx.bulk_depth(), 1);
    EXPECT_EQ(e->value, Json(6.0));
    // Added inside the block: E1 reads E2, which comes after it.
    add(R"({"path": "E1", "kind": "expression", "expression": "{E2} * 2"})");
    add(R"({"path": "E2", "kind": "expression", "expression": "{M} + 1"})");
    EXPECT_EQ(get("E1")->value, Json());
  }
  EXPECT_EQ(dx.bulk_depth(), 0);
  EXPECT_EQ(e->value, Json(8.0));
  EXPECT_EQ(get("E2")->value, Json(8.0));
  EXPECT_EQ(get("E1")->value, Json(16.0));
  EXPECT_EQ(count("[default]E"), 1);
  // Inputs are announced before their readers.
  const auto pos = [&](const char* p) { return std::find(announced.begin(), announced.end(), p) - announced.begin(); };
  EXPECT_LT(pos("[default]E2"), pos("[default]E1"));
}

TEST_F(DerivedPropagateTest, ABlockEndedByAnErrorStillRecalculatesAndPassesTheErrorOn) {
  const TagPtr m = add(R"({"path": "M", "value": 1})");
  const TagPtr e = add(R"({"path": "E", "kind": "expression", "expression": "{M} + 1"})");
  try {
    auto block = dx.bulk_changes();
    engine.update(m, 2);
    engine.delete_tag(Json("M"));
    throw std::runtime_error("falhou no meio");
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "falhou no meio");
  }
  EXPECT_EQ(e->error, std::optional<std::string>("tag não encontrada: M"));
}

TEST_F(DerivedPropagateTest, ABlockThatNotedNothingDoesNoWork) {
  add(R"({"path": "E", "kind": "expression", "expression": "1"})");
  dx.dependents("[default]x");
  const auto version = dx.index_version();
  const auto recalcs = dx.recalculations();
  { auto block = dx.bulk_changes(); }
  EXPECT_EQ(dx.index_version(), version);
  EXPECT_EQ(dx.recalculations(), recalcs);
  EXPECT_EQ(dx.dx_recalc_affected({12345}, {"[default]ninguem"}), 0u);
}

TEST_F(DerivedPropagateTest, PeriodicTagsRecalculateOnTheirIntervalFromTheFirstPassThatSawThem) {
  add(R"({"path": "M", "value": 1})");
  const TagPtr t = add(R"({"path": "T", "kind": "expression", "expression": {"code": "{M}", "interval_ms": 1000}})");
  add(R"({"path": "R", "kind": "reference", "reference": "M"})");
  add(R"({"path": "Sem", "kind": "expression", "expression": "{M}"})");
  struct Step {
    double now;
    bool recalculated;
    double due;
  };
  const Step steps[] = {
      {100.0, false, 101.0}, {100.5, false, 101.0}, {101.0, true, 102.0},
      // The loop was blocked: the stalled pass and the next one both run.
      {105.25, true, 105.25}, {105.5, true, 106.25}, {106.0, false, 106.25}, {106.25, true, 107.25},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now);
    const auto before = dx.recalculations();
    dx.dx_periodic_pass(s.now);
    EXPECT_EQ(dx.recalculations() - before, s.recalculated ? 1u : 0u);
    ASSERT_TRUE(dx.due_time(t->id));
    EXPECT_DOUBLE_EQ(*dx.due_time(t->id), s.due);
  }
  EXPECT_EQ(dx.schedule_size(), 1u);

  // An edit restarts the period; dropping the interval drops the schedule.
  const TagPtr edited = engine.update_tag(Json("T"), json::parse(R"({"expression": {"code": "{M} + 1", "interval_ms": 500}})"));
  EXPECT_FALSE(dx.due_time(t->id));
  dx.dx_periodic_pass(200.0);
  EXPECT_DOUBLE_EQ(*dx.due_time(t->id), 200.5);
  engine.update_tag(Json("T"), json::parse(R"({"expression": "{M} + 2"})"));
  dx.dx_periodic_pass(201.0);
  EXPECT_EQ(dx.schedule_size(), 0u);

  // A deleted tag leaves neither its schedule nor its recorded inputs behind.
  engine.update_tag(Json("T"), json::parse(R"({"expression": {"code": "{M}", "interval_ms": 100}})"));
  dx.dx_periodic_pass(300.0);
  ASSERT_EQ(dx.schedule_size(), 1u);
  const auto id = edited->id;
  engine.delete_tag(Json("T"));
  EXPECT_EQ(dx.schedule_size(), 0u);
  EXPECT_EQ(dx.recorded_inputs(id), nullptr);
}

CO_TEST(DerivedTaskTest, ThePeriodicTaskRunsUntilStoppedAndStartsOnlyOnce) {
  TagEngine engine{json::parse(R"({"Normal": 1000})")};
  DerivedTags& dx = *engine.derived;
  engine.add_tag(json::parse(R"({"path": "M", "value": 1})"));
  engine.add_tag(json::parse(R"({"path": "T", "kind": "expression", "expression": {"code": "{M}", "interval_ms": 100}})"));
  co_await dx.dx_stop();  // nothing to stop
  const auto ex = co_await asio::this_coro::executor;
  dx.dx_start(ex);
  CO_ASSERT_TRUE(dx.periodic_running());
  dx.dx_start(ex);
  const auto before = dx.recalculations();
  asio::steady_timer timer(ex);
  for (int i = 0; i < 100 && dx.recalculations() == before; ++i) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
  EXPECT_GT(dx.recalculations(), before);
  co_await dx.dx_stop();
  EXPECT_FALSE(dx.periodic_running());
  dx.dx_start(ex);
  EXPECT_TRUE(dx.periodic_running());
  co_await dx.dx_stop();
  EXPECT_FALSE(dx.periodic_running());
}

CO_TEST(DerivedTaskTest, TheEngineStartBindsItsLoopAndStopEndsThePeriodicTask) {
  TagEngine engine{json::parse(R"({"Normal": 1000})")};
  DerivedTags& dx = *engine.derived;
  const TagPtr m = engine.add_tag(json::parse(R"({"path": "M", "value": 1})"));
  const TagPtr e = engine.add_tag(json::parse(R"({"path": "E", "kind": "expression", "expression": "{M} * 3"})"));
  co_await engine.start();
  EXPECT_TRUE(dx.periodic_running());
  // On the engine's loop, changes wait for the deferred flush.
  engine.update(m, 2);
  EXPECT_TRUE(dx.flush_queued());
  EXPECT_EQ(e->value, Json(3.0));
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  EXPECT_EQ(e->value, Json(6.0));
  co_await engine.stop();
  EXPECT_FALSE(dx.periodic_running());
}

}  // namespace
}  // namespace ox::tags
