// The running service: a refresh at start, then one every interval; the
// store figures read on the worker pool and written back on the loop, one
// reading at a time; stop at any moment, and more than once.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "orvantix/async/blocking.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/audit/audit.hpp"
#include "orvantix/system_tags/system_tags.hpp"
#include "orvantix/tags/engine.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace ox;
using namespace ox::system_tags;
using namespace std::chrono_literals;

class Running : public ::testing::Test {
 protected:
  tags::TagEngine engine{Json{{"Normal", 1000}}};
  test::TempDir dir;
  audit::AuditStore store{dir.path() / "audit"};
  WorkerPool pool{"system-tags-test", 1};
  double clock = 100.0;

  Sources sources() {
    Sources s;
    s.audit = &store;
    s.workers = &pool;
    s.monotonic = [this] { return clock; };
    return s;
  }
  Json value(const std::string& path) { return engine.get(std::string_view(path))->value; }
};

CO_TEST_F(Running, RefreshesEveryIntervalAndReadsStoresOnTheWorkers) {
  store.record(audit::Event{.kind = "server", .detail = "ligado"});
  SystemTags st(engine, sources(), 0.02);
  int runs = 0;
  std::vector<bool> on_worker;
  const auto loop_thread = std::this_thread::get_id();
  st.add_refresher({.name = "contador", .run = [&] { ++runs; }});
  st.add_refresher({.name = "leitura", .period_s = 10.0, .query = [&] {
                      on_worker.push_back(std::this_thread::get_id() != loop_thread);
                      return std::function<void()>([] {});
                    }});
  co_await st.stop();  // before start: nothing to stop
  co_await st.start();
  EXPECT_EQ(runs, 1);  // the start's own refresh
  // The audit figures arrive from the worker without a refresh of their own.
  for (int i = 0; i < 200 && value(AUDIT + "/EventosHoje") != 1; ++i) co_await sleep_for(10ms);
  EXPECT_EQ(value(AUDIT + "/EventosHoje"), 1);
  for (int i = 0; i < 200 && runs < 4; ++i) co_await sleep_for(10ms);
  EXPECT_GE(runs, 4);
  // Every reading left the loop; each throttled one ran once in this
  // unmoving clock's 10 s, whatever the number of cycles.
  EXPECT_EQ(on_worker, std::vector<bool>{true});
  co_await st.stop();
  co_await st.stop();
  const int stopped_at = runs;
  co_await sleep_for(60ms);
  EXPECT_EQ(runs, stopped_at);
  EXPECT_EQ(st.state(), ServiceState::stopped);
  store.close();
}

}  // namespace
