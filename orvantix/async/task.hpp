#pragma once
// Owned coroutines: a named, cancellable handle over co_spawn, and the group
// of tasks a service owns, cancels and awaits in its stop().
//
// Single-threaded: a task, its handle and its group are used from the thread
// that runs the task's executor (the event loop). cancel() from another thread
// must be posted to that executor first.
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>

#include "orvantix/async/asio.hpp"

namespace ox {

// How a task is ended when its group stops.
enum class StopMode {
  // At once, by terminal cancellation.
  force,
  // First asked (total cancellation, which a body that wants to end politely
  // lets through with reset_cancellation_state(enable_total_cancellation())),
  // then forced when the group's grace time is up. For work that has
  // something to finish: a response being written, a WebSocket close.
  ask_first,
};

// A handle on a coroutine that a TaskGroup runs. Only a group starts one, so
// every coroutine has an owner that logs its failure and awaits its end.
class Task {
 public:
  // An empty handle: done(), nothing to cancel or wait for.
  Task() = default;

  const std::string& name() const;

  // Terminal cancellation: the operation the body is waiting on completes with
  // operation_aborted (and so does the next one it starts). A body that lets
  // that propagate ends cleanly. Safe after the end and more than once.
  void cancel();
  // The polite request: total cancellation (see StopMode::ask_first).
  void ask_stop();

  bool done() const;

  // The exception that ended the task; nullptr while running, when it ended
  // normally, or when it ended through operation_aborted (cancellation).
  std::exception_ptr error() const;

  // Resumes when the task has ended (at once when it has). Does not throw the
  // task's error; read error() for that.
  asio::awaitable<void> wait() const;

 private:
  friend class TaskGroup;
  struct State;
  static Task spawn(Executor ex, std::string name, asio::awaitable<void> body);
  explicit Task(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static asio::awaitable<void> wait_state(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

// The tasks of one owner (a service). A task leaves the group when it ends; an
// exception escaping a task is logged on "orvantix.tasks" with the owner and
// the task's name (cancellation is not an error and is not logged).
class TaskGroup {
 public:
  TaskGroup(Executor ex, std::string owner);
  // The owner must have awaited stop() (or every task must have ended): a
  // destructor cannot await, so tasks still running here are reported as an
  // error and cancelled, and unwind on the loop later.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const std::string& owner() const;
  const Executor& executor() const;

  // Throws ox::Error("unavailable") once stop() has been called.
  Task spawn(std::string name, asio::awaitable<void> body, StopMode mode = StopMode::force);

  void cancel_all();

  // Cancels every task and waits for them to end, at most `deadline`. True
  // when all ended in time. Idempotent; no spawn is accepted afterwards.
  asio::awaitable<bool> stop(std::chrono::milliseconds deadline);
  // Two phases: the ask_first tasks are asked and the others forced; after
  // `grace` whatever is left is forced and awaited up to `deadline` more.
  asio::awaitable<bool> stop(std::chrono::milliseconds grace, std::chrono::milliseconds deadline);

  bool stopped() const;
  // Tasks still running.
  std::size_t size() const;

 private:
  struct State;
  static asio::awaitable<bool> stop_state(std::shared_ptr<State> s, std::chrono::milliseconds grace,
                                          std::chrono::milliseconds deadline);
  std::shared_ptr<State> state_;
};

}  // namespace ox
