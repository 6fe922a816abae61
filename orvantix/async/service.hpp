#pragma once
// The contract every long-lived service follows: built without I/O, started
// and stopped by awaitables, with a state the status pages show and one group
// owning every coroutine the service runs.
//
// Loop-confined: start, stop and state are used on the event loop.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvantix/async/asio.hpp"
#include "orvantix/async/sync.hpp"
#include "orvantix/async/task.hpp"

namespace ox {

enum class ServiceState { fresh, starting, started, stopping, stopped };

// "fresh", "starting", "started", "stopping", "stopped".
std::string_view to_string(ServiceState s) noexcept;

class Service {
 public:
  // How long stop() lets the service's tasks end on their own (the polite
  // cancellation), then how long after the forced one.
  static constexpr std::chrono::milliseconds STOP_GRACE{2000};
  static constexpr std::chrono::milliseconds STOP_FORCE{5000};

  explicit Service(std::string name);
  // A service whose tasks may start before start() (work that clients bring,
  // such as sessions): its group is made now, on `ex`.
  Service(std::string name, Executor ex);
  // A service still started here was never stopped: that is reported, its
  // tasks are cancelled; they cannot be awaited from a destructor.
  virtual ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& service_name() const noexcept { return name_; }
  ServiceState state() const noexcept { return state_; }

  // fresh or stopped -> starting -> started. The task group is created on the
  // caller's executor unless the service was built with one. When on_start throws, what it started is stopped again
  // (on_stop, then the tasks) and the error passes through; the state ends
  // stopped. A second start while started does nothing.
  asio::awaitable<void> start();
  // Idempotent and legal in any state (a second call waits for the first);
  // a fresh service without a group has nothing to stop. Otherwise on_stop, then the tasks that are left
  // are asked to end, forced after STOP_GRACE, and awaited up to STOP_FORCE.
  // A failing on_stop is logged and the tasks are still stopped.
  asio::awaitable<void> stop();

 protected:
  virtual asio::awaitable<void> on_start() = 0;
  virtual asio::awaitable<void> on_stop() = 0;

  // The group of the running service. Only valid between start and the end
  // of stop; spawning after stop throws ox::Error("unavailable").
  TaskGroup& task_group();
  bool has_tasks() const noexcept { return tasks_ != nullptr; }
  // Ends the tasks now (both phases) instead of after on_stop; stop() then
  // finds the group empty.
  asio::awaitable<void> stop_tasks();

 private:
  std::string name_;
  ServiceState state_ = ServiceState::fresh;
  std::optional<Executor> ex_;
  std::unique_ptr<TaskGroup> tasks_;
  AsyncEvent stopped_;
};

}  // namespace ox
