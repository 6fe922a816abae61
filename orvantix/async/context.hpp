#pragma once
// The context of one call (a request, a start step): values that belong to
// the work done for it rather than to the thread that happens to run it.
//
// Many calls interleave on the one loop thread, so a thread_local set before
// a co_await would be seen by whatever runs next on the thread. Instead a
// coroutine runs on an executor that carries its context: every step it runs
// (the start and each resumption after a suspension) installs the context on
// the thread and puts the previous one back when the step returns. What the
// coroutine starts on its own executor (child coroutines, timers, work that
// resumes on it) carries the same context.
//
// This layer knows no users of the record: the CPU label is a text, and the
// actor (who the call runs for, kept by the audit layer) is opaque here.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "orvantix/async/asio.hpp"

namespace ox {

struct Context {
  // The CPU label the work is counted under; empty for none.
  std::string label;
  // The audit layer's record of the acting user; null for none.
  std::shared_ptr<void> actor;
};

// The context of the work now running on this thread; an empty one outside
// any. The reference is valid while the current step (or scope) runs.
const Context& current_context();

// Installs `ctx` on this thread for the life of the scope and puts the
// previous one back. For synchronous code only (a worker thread's job, a
// test): held across a co_await it would leak into other coroutines, which
// with_context() exists to avoid.
class ContextScope {
 public:
  explicit ContextScope(Context ctx);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  std::shared_ptr<const Context> previous_;
};

// `ex`, made to carry the context now current on this thread (as it is when
// there is none). For code that starts long-lived work on an executor of its
// own and wants it to keep the context of the call that started it.
Executor with_current_context(Executor ex);

// Runs `work` on the current executor under `ctx`: each of its steps and
// everything it starts on its executor sees `ctx`. The caller sees its own
// context again afterwards. Result, exception and cancellation of the caller
// pass through.
asio::awaitable<void> with_context(Context ctx, asio::awaitable<void> work);

template <class T>
asio::awaitable<T> with_context(Context ctx, asio::awaitable<T> work) {
  std::optional<T> out;
  co_await with_context(std::move(ctx), detail::store_result(std::move(work), out));
  co_return std::move(*out);
}

}  // namespace ox
