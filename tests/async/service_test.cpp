#include "orvantix/async/service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "orvantix/async/timeout.hpp"
#include "orvantix/base/error.hpp"
#include "tests/support/co_test.hpp"

namespace ox {
namespace {

using namespace std::chrono_literals;

// A service that records what its contract calls, runs one loop in its
// group, and can be told to fail its start after the loop is running.
class Recorder : public Service {
 public:
  explicit Recorder(std::vector<std::string>& trace, bool fail_start = false)
      : Service("recorder"), trace_(trace), fail_start_(fail_start) {}

  bool loop_ended = false;

 protected:
  asio::awaitable<void> on_start() override {
    trace_.push_back("start");
    task_group().spawn("loop", loop());
    if (fail_start_) throw Error("unavailable", "porta ocupada");
    co_return;
  }
  asio::awaitable<void> on_stop() override {
    trace_.push_back("stop");
    co_await sleep_for(5ms);  // a final flush
    trace_.push_back("stopped");
  }

 private:
  asio::awaitable<void> loop() {
    try {
      co_await sleep_for(1h);
    } catch (...) {
      loop_ended = true;
      throw;
    }
  }
  std::vector<std::string>& trace_;
  bool fail_start_;
};

CO_TEST(Service, StartThenStopRunsTheContractOnceAndEndsItsTasks) {
  std::vector<std::string> trace;
  Recorder r(trace);
  EXPECT_EQ(r.state(), ServiceState::fresh);
  co_await r.start();
  EXPECT_EQ(r.state(), ServiceState::started);
  co_await r.start();  // already started: nothing
  EXPECT_EQ(trace, (std::vector<std::string>{"start"}));

  // Two stops at once: the second waits for the first, neither runs twice.
  bool second_done = false;
  TaskGroup others(co_await asio::this_coro::executor, "test");
  others.spawn("second-stop", [](Recorder& r, bool& done) -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    co_await r.stop();
    done = true;
  }(r, second_done));
  co_await r.stop();
  co_await with_timeout(others.stop(0ms, 2s), 2s);
  EXPECT_TRUE(second_done);
  EXPECT_EQ(r.state(), ServiceState::stopped);
  EXPECT_TRUE(r.loop_ended);
  EXPECT_EQ(trace, (std::vector<std::string>{"start", "stop", "stopped"}));
  co_await r.stop();
  EXPECT_EQ(trace.size(), 3u);
}

CO_TEST(Service, AFailedStartStopsWhatItStartedAndPassesTheError) {
  std::vector<std::string> trace;
  Recorder r(trace, /*fail_start=*/true);
  try {
    co_await r.start();
    ADD_FAILURE() << "start did not fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "unavailable");
  }
  EXPECT_EQ(r.state(), ServiceState::stopped);
  EXPECT_TRUE(r.loop_ended);
  EXPECT_EQ(trace, (std::vector<std::string>{"start", "stop", "stopped"}));
}

CO_TEST(Service, StopOfAServiceNeverStartedIsLegal) {
  std::vector<std::string> trace;
  Recorder r(trace);
  co_await r.stop();
  EXPECT_EQ(r.state(), ServiceState::stopped);
  EXPECT_TRUE(trace.empty());
}

}  // namespace
}  // namespace ox
