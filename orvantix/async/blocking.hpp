#pragma once
// Blocking work off the event loop: named worker pools and run_blocking(),
// which runs a function on a pool and resumes the caller on its own executor.
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvantix/async/asio.hpp"

namespace ox {

class WorkerPool;

namespace detail {
// Runs `job` on the pool and resumes on the caller's executor, rethrowing
// what the job threw; ox::Error("unavailable") when the pool is stopped or
// its bounded queue is full. Not cancellable: a blocking call cannot be
// interrupted, so the caller always waits for it.
asio::awaitable<void> run_on_pool(WorkerPool& pool, std::function<void()> job);
}  // namespace detail

// Threads named "<name>-<n>" (n from 1) running the jobs posted to executor().
// A job that throws is logged and the thread goes on.
//
// With `max_pending` > 0 the queue of run_blocking() jobs waiting for a
// thread is bounded: a submit that finds `max_pending` jobs waiting fails at
// once with ox::Error("unavailable") (503 at the HTTP boundary) instead of
// waiting behind them, so a flood of requests costs neither memory nor the
// latency of everyone else. Jobs already running do not count. Work posted
// straight to executor() bypasses the bound.
class WorkerPool {
 public:
  WorkerPool(std::string name, std::size_t threads, std::size_t max_pending = 0);
  // stop()
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  const std::string& name() const { return name_; }
  std::size_t threads() const { return threads_.size(); }
  Executor executor() const;
  bool stopped() const;
  // 0: unbounded.
  std::size_t max_pending() const { return max_pending_; }
  // run_blocking() jobs accepted and not yet started.
  std::size_t pending() const;
  // run_blocking() submits refused because the queue was full.
  std::uint64_t refused() const;

  // Lets the queued jobs finish and joins the threads. Idempotent. Jobs posted
  // afterwards never run. Never call from one of the pool's own threads.
  void stop();

 private:
  friend asio::awaitable<void> detail::run_on_pool(WorkerPool&, std::function<void()>);
  // Takes a place in the queue; false (counted) when it is full.
  bool admit();
  // The job leaves the queue for a thread.
  void started();

  std::string name_;
  std::size_t max_pending_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::thread> threads_;
};

namespace detail {
template <class R, class F>
asio::awaitable<R> run_blocking_value(WorkerPool& pool, std::shared_ptr<F> f) {
  auto out = std::make_shared<std::optional<R>>();
  // Named, not a temporary inside the co_await: GCC 12 destroys aggregate
  // temporaries (lambdas with captures) of a co_await expression twice.
  std::function<void()> job = [f, out] { out->emplace((*f)()); };
  co_await run_on_pool(pool, std::move(job));
  co_return std::move(**out);
}
}  // namespace detail

// Runs fn() on the pool; the caller resumes on its own executor with the
// result, or with fn's exception rethrown. fn may be move-only; it and the
// result are owned by the job, not by the caller's frame.
// A lambda that owns captures is named before the co_await (see asio.hpp).
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(WorkerPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  auto f = std::make_shared<F>(std::move(fn));
  if constexpr (std::is_void_v<R>) {
    return detail::run_on_pool(pool, [f] { (*f)(); });
  } else {
    return detail::run_blocking_value<R>(pool, std::move(f));
  }
}

// From a worker thread back to the loop.
template <class F>
void post_to_loop(const Executor& loop, F&& fn) {
  asio::post(loop, std::forward<F>(fn));
}

}  // namespace ox
