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

class Task {
 public:
  // An empty handle: done(), nothing to cancel or wait for.
  Task() = default;

  // Starts `body` on `ex`. The body runs until it ends by itself, throws, or
  // is cancelled through cancel().
  static Task spawn(Executor ex, std::string name, asio::awaitable<void> body);

  const std::string& name() const;

  // Terminal cancellation: the operation the body is waiting on completes with
  // operation_aborted (and so does the next one it starts). A body that lets
  // that propagate ends cleanly. Safe after the end and more than once.
  void cancel();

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
  // Cancels what is left; never blocks (the tasks unwind on the loop later).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const std::string& owner() const;
  const Executor& executor() const;

  // Throws ox::Error("unavailable") once stop() has been called.
  Task spawn(std::string name, asio::awaitable<void> body);

  void cancel_all();

  // Cancels every task and waits for them to end, at most `deadline`. True
  // when all ended in time. Idempotent; no spawn is accepted afterwards.
  asio::awaitable<bool> stop(std::chrono::milliseconds deadline);

  bool stopped() const;
  // Tasks still running.
  std::size_t size() const;

 private:
  struct State;
  static asio::awaitable<bool> stop_state(std::shared_ptr<State> s,
                                          std::chrono::milliseconds deadline);
  std::shared_ptr<State> state_;
};

}  // namespace ox
