#include "orvantix/async/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "orvantix/async/context.hpp"
#include "orvantix/async/errors.hpp"
#include "orvantix/async/sync.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox {

struct Task::State {
  std::string name;
  StopMode mode = StopMode::force;
  asio::cancellation_signal signal;
  bool done = false;
  std::exception_ptr error;
  AsyncEvent finished;
  std::function<void(const State&)> on_end;

  void finish(std::exception_ptr e) {
    done = true;
    if (e && !is_cancellation(e)) error = std::move(e);
    if (auto cb = std::move(on_end)) cb(*this);
    finished.set();
  }
};

asio::awaitable<void> Task::wait_state(std::shared_ptr<State> s) {
  if (!s || s->done) co_return;
  co_await s->finished.wait();
}

Task Task::spawn(Executor ex, std::string name, asio::awaitable<void> body) {
  auto s = std::make_shared<State>();
  s->name = std::move(name);
  // The completion handler keeps the state alive until the body has ended;
  // co_spawn never runs the body inline, so callers may still attach things.
  asio::co_spawn(
      std::move(ex), std::move(body),
      asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e) { s->finish(e); }));
  return Task(std::move(s));
}

const std::string& Task::name() const {
  static const std::string empty;
  return state_ ? state_->name : empty;
}

void Task::cancel() {
  if (state_ && !state_->done) state_->signal.emit(asio::cancellation_type::terminal);
}

void Task::ask_stop() {
  if (state_ && !state_->done) state_->signal.emit(asio::cancellation_type::total);
}

bool Task::done() const { return !state_ || state_->done; }

std::exception_ptr Task::error() const { return state_ ? state_->error : nullptr; }

asio::awaitable<void> Task::wait() const { return wait_state(state_); }

// --- TaskGroup ---------------------------------------------------------------

struct TaskGroup::State {
  Executor ex;
  std::string owner;
  bool stopped = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Task> tasks;

  std::vector<Task> snapshot() const {
    std::vector<Task> out;
    out.reserve(tasks.size());
    for (const auto& [id, t] : tasks) out.push_back(t);
    return out;
  }
  void cancel_all() {
    // A snapshot: cancelling may run a task's cancellation handler inline.
    for (auto& t : snapshot()) t.cancel();
  }
  void ask_all() {
    for (auto& t : snapshot()) {
      if (t.state_->mode == StopMode::ask_first)
        t.ask_stop();
      else
        t.cancel();
    }
  }
  std::string names() const {
    std::string out;
    for (const auto& [id, t] : tasks) out += (out.empty() ? "" : ", ") + t.name();
    return out;
  }
};

namespace {

asio::awaitable<void> wait_all(std::vector<Task> tasks) {
  for (const auto& t : tasks) co_await t.wait();
}

}  // namespace

TaskGroup::TaskGroup(Executor ex, std::string owner) : state_(std::make_shared<State>()) {
  state_->ex = std::move(ex);
  state_->owner = std::move(owner);
}

TaskGroup::~TaskGroup() {
  if (state_->tasks.empty()) return;
  log::get("orvantix.tasks")
      .error("{}: destruído com tarefas em execução, canceladas sem espera: {}", state_->owner, state_->names());
  state_->cancel_all();
}

const std::string& TaskGroup::owner() const { return state_->owner; }

const Executor& TaskGroup::executor() const { return state_->ex; }

Task TaskGroup::spawn(std::string name, asio::awaitable<void> body, StopMode mode) {
  if (state_->stopped)
    throw Error("unavailable",
                fmt::format("{} está parado; a tarefa {} não foi iniciada", state_->owner, name));
  const auto id = state_->next_id++;
  // A task counts under the CPU label of the work that started it (a start
  // step, a request), but it outlives that call: the acting user of the
  // call is not its actor.
  if (const std::string& label = current_context().label; !label.empty())
    body = with_context(Context{.label = label, .actor = nullptr}, std::move(body));
  Task t = Task::spawn(state_->ex, std::move(name), std::move(body));
  t.state_->mode = mode;
  // The group may be gone when the task ends (its destructor only cancels),
  // so the callback holds the owner's name and a weak reference.
  t.state_->on_end = [group = std::weak_ptr<State>(state_), owner = state_->owner,
                      id](const Task::State& ts) {
    if (ts.error)
      log::get("orvantix.tasks")
          .log(log::ERROR, fmt::format("Tarefa {} de {} terminou com erro", ts.name, owner),
               describe(ts.error));
    if (auto g = group.lock()) g->tasks.erase(id);
  };
  state_->tasks.emplace(id, t);
  return t;
}

void TaskGroup::cancel_all() { state_->cancel_all(); }

asio::awaitable<bool> TaskGroup::stop(std::chrono::milliseconds deadline) {
  return stop_state(state_, std::chrono::milliseconds(0), deadline);
}

asio::awaitable<bool> TaskGroup::stop(std::chrono::milliseconds grace, std::chrono::milliseconds deadline) {
  return stop_state(state_, grace, deadline);
}

bool TaskGroup::stopped() const { return state_->stopped; }

std::size_t TaskGroup::size() const { return state_->tasks.size(); }

asio::awaitable<bool> TaskGroup::stop_state(std::shared_ptr<State> s, std::chrono::milliseconds grace,
                                            std::chrono::milliseconds deadline) {
  s->stopped = true;
  if (grace.count() > 0) {
    s->ask_all();
    try {
      co_await with_timeout(wait_all(s->snapshot()), grace);
      co_return true;
    } catch (const TimeoutError&) {
      // Those that did not end when asked are forced below.
    }
  }
  s->cancel_all();
  bool in_time = true;
  try {
    co_await with_timeout(wait_all(s->snapshot()), deadline);
  } catch (const TimeoutError&) {
    in_time = false;
  }
  if (!in_time) {
    log::get("orvantix.tasks")
        .warning("{}: tarefas ainda em execução após {} ms: {}", s->owner, deadline.count(), s->names());
  }
  co_return in_time;
}

}  // namespace ox
