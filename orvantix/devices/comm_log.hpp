#pragma once
// The communication log: failures and recoveries of device variables in the
// server log without flooding it. Per device, the first COMM_LOG_EACH events
// of a window of COMM_LOG_WINDOW_S seconds are logged one by one; the rest are
// counted and summarised when the window's time is up (or, at the latest,
// when the device's next window opens).
//
// Runs on the event-loop thread (reports come from the read-result
// application, summaries from timers on the same loop); no locks.
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <memory>
#include <vector>

#include "orvantix/async/asio.hpp"
#include "orvantix/async/task.hpp"
#include "orvantix/tags/engine_fwd.hpp"

namespace ox::devices {

class CommLog {
 public:
  static constexpr int COMM_LOG_EACH = 5;
  static constexpr double COMM_LOG_WINDOW_S = 2.0;

  // `clock` gives the monotonic time and the sleep of the summary timers; it
  // must outlive this object. `loop` gives the loop to schedule summaries on,
  // or nullopt when none runs (the counts then wait for the next window).
  CommLog(const tags::LoopClock& clock, std::function<std::optional<Executor>()> loop);
  ~CommLog();
  CommLog(const CommLog&) = delete;
  CommLog& operator=(const CommLog&) = delete;

  // A failure of `var` with `error`, or its recovery when `error` is empty.
  void log_comm(const tags::Variable& var, const std::optional<std::string>& error);
  // Writes the summary of the device's current window and resets its counts.
  void flush(const std::string& device);
  // Ends the summary timers and writes the summaries they were waiting
  // for, so no count is lost at shutdown. Later reports are summarised at
  // the device's next window, as when no loop runs.
  asio::awaitable<void> stop();

 private:
  enum class Timer { NONE, SCHEDULED, NO_LOOP };
  struct Window {
    double t = 0.0;
    int n = 0;
    int bad = 0;
    int ok = 0;
    std::optional<std::string> err;
    Timer timer = Timer::NONE;
  };
  asio::awaitable<void> flush_later(std::string device);

  const tags::LoopClock& clock_;
  std::function<std::optional<Executor>()> loop_;
  // Windows of removed or renamed devices stay: one small record per name.
  std::unordered_map<std::string, Window> windows_;
  // The summary timers; made with the first one, on the loop.
  std::unique_ptr<TaskGroup> timers_;
};


}  // namespace ox::devices
