#include "orvantix/async/blocking.hpp"

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/io_context.hpp>

#include "orvantix/base/error.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox {

struct WorkerPool::Impl {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::atomic<bool> stopped{false};
  std::atomic<std::size_t> waiting{0};
  std::atomic<std::uint64_t> refused{0};
};

WorkerPool::WorkerPool(std::string name, std::size_t threads, std::size_t max_pending)
    : name_(std::move(name)), max_pending_(max_pending), impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, thread_name = fmt::format("{}-{}", name_, i + 1)] {
      log::set_thread_name(thread_name);
      for (;;) {
        // A job posted straight to executor() may throw; the thread stays.
        try {
          impl_->ctx.run();
          return;
        } catch (const std::exception& e) {
          log::get("orvantix.tasks").exception(e, "Trabalho em {} falhou", thread_name);
        } catch (...) {
          log::get("orvantix.tasks")
              .error("Trabalho em {} falhou com exceção desconhecida", thread_name);
        }
      }
    });
  }
}

WorkerPool::~WorkerPool() { stop(); }

Executor WorkerPool::executor() const { return impl_->ctx.get_executor(); }

bool WorkerPool::stopped() const { return impl_->stopped.load(); }

std::size_t WorkerPool::pending() const { return impl_->waiting.load(); }

std::uint64_t WorkerPool::refused() const { return impl_->refused.load(); }

bool WorkerPool::admit() {
  std::size_t n = impl_->waiting.load();
  do {
    if (max_pending_ != 0 && n >= max_pending_) {
      impl_->refused.fetch_add(1);
      return false;
    }
  } while (!impl_->waiting.compare_exchange_weak(n, n + 1));
  return true;
}

void WorkerPool::started() { impl_->waiting.fetch_sub(1); }

void WorkerPool::stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->work.reset();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

namespace detail {

asio::awaitable<void> run_on_pool(WorkerPool& pool, std::function<void()> job) {
  if (pool.stopped()) throw Error("unavailable", fmt::format("{} está parado", pool.name()));
  // Refused here, before anything is queued: the caller answers at once.
  if (!pool.admit()) throw Error("unavailable", "servidor ocupado; tente de novo em instantes");
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&pool](auto handler, std::function<void()> job) {
        // The loop keeps running while the job is out, and the handler goes
        // back to it (its associated executor) whatever thread ran the job.
        auto loop = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool.executor(), [&pool, handler = std::move(handler), loop = std::move(loop),
                                     job = std::move(job)]() mutable {
          pool.started();
          std::exception_ptr error;
          try {
            job();
          } catch (...) {
            error = std::current_exception();
          }
          // The job's captures die here, before the caller resumes, and the
          // work guard travels with the handler so that it is released on
          // the loop: nothing of this call is touched on the pool thread once
          // the caller may go on.
          job = nullptr;
          // The guard's executor counts as work: a copy of it left on this
          // thread would touch the loop after it may be gone. Post through an
          // untracked one; the guard itself rides with the handler.
          auto ex = asio::prefer(loop.get_executor(), asio::execution::outstanding_work.untracked);
          asio::post(ex, [handler = std::move(handler), loop = std::move(loop), error]() mutable {
            std::move(handler)(error);
          });
        });
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace detail

}  // namespace ox
