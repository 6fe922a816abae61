#include "orvantix/async/context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <exception>

namespace ox {

namespace {

// The context installed on this thread; null outside any. A shared pointer
// so that a step can hold it while a nested step replaces it.
thread_local std::shared_ptr<const Context> t_context;

const Context& empty_context() {
  static const Context empty;
  return empty;
}

// Installs a context for one step and puts the previous one back, also when
// the step throws out of the loop's run().
class Installed {
 public:
  explicit Installed(std::shared_ptr<const Context> ctx)
      : previous_(std::exchange(t_context, std::move(ctx))) {}
  ~Installed() { t_context = std::move(previous_); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  std::shared_ptr<const Context> previous_;
};

// An executor that installs `ctx` around every function it runs and otherwise
// behaves as the executor it wraps: a coroutine spawned on it sees the
// context at every step, and so does whatever it starts on its executor.
template <class Inner>
class ContextExecutor {
 public:
  ContextExecutor(Inner inner, std::shared_ptr<const Context> ctx) noexcept
      : inner_(std::move(inner)), ctx_(std::move(ctx)) {}

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<const Context>& context() const noexcept { return ctx_; }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([ctx = ctx_, fn = std::forward<F>(f)]() mutable {
      Installed step(std::move(ctx));
      std::move(fn)();
    });
  }

  friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.ctx_ == b.ctx_;
  }
  friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return !(a == b);
  }

  template <class Property>
  auto query(const Property& p) const noexcept
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> ContextExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), ctx_};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> ContextExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), ctx_};
  }

 private:
  Inner inner_;
  std::shared_ptr<const Context> ctx_;
};

// The loop's own executor is wrapped as it is, not behind the type-erased
// Executor: the wrapper then fits in Executor's inline storage, and a step
// costs no allocation.
using LoopExecutor = asio::io_context::executor_type;
using WrappedLoop = ContextExecutor<LoopExecutor>;
using Wrapped = ContextExecutor<Executor>;

// The context `ex` carries; null for a plain executor.
std::shared_ptr<const Context> context_of(const Executor& ex) {
  if (const auto* w = ex.target<WrappedLoop>()) return w->context();
  if (const auto* w = ex.target<Wrapped>()) return w->context();
  return nullptr;
}

// `ex` carrying `ctx` (null: none). A wrapper is replaced, not wrapped again,
// so a step installs one context, the innermost one.
Executor bind_context(Executor ex, std::shared_ptr<const Context> ctx) {
  if (const auto* w = ex.target<WrappedLoop>()) {
    ex = w->inner();
  } else if (const auto* w = ex.target<Wrapped>()) {
    ex = w->inner();
  }
  if (!ctx) return ex;
  if (const auto* loop = ex.target<LoopExecutor>()) return WrappedLoop(*loop, std::move(ctx));
  return Wrapped(std::move(ex), std::move(ctx));
}

}  // namespace

const Context& current_context() { return t_context ? *t_context : empty_context(); }

ContextScope::ContextScope(Context ctx)
    : previous_(std::exchange(t_context, std::make_shared<const Context>(std::move(ctx)))) {}

ContextScope::~ContextScope() { t_context = std::move(previous_); }

Executor with_current_context(Executor ex) { return bind_context(std::move(ex), t_context); }

asio::awaitable<void> with_context(Context ctx, asio::awaitable<void> work) {
  Executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<const Context> outer = context_of(ex);
  ex = bind_context(std::move(ex), std::make_shared<const Context>(std::move(ctx)));
  std::exception_ptr failure;
  try {
    co_await asio::co_spawn(std::move(ex), std::move(work), asio::use_awaitable);
  } catch (...) {
    failure = std::current_exception();
  }
  // The work's last step hands its result over by calling into this
  // coroutine directly, so the rest of it would still run under `ctx`: put
  // back the context of this coroutine's own executor. The step that runs
  // now restores what it replaced when it returns.
  t_context = std::move(outer);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ox
