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
};

WorkerPool::WorkerPool(std::string name, std::size_t threads)
    : name_(std::move(name)), impl_(std::make_unique<Impl>()) {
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

void WorkerPool::stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->work.reset();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

namespace detail {

asio::awaitable<void> run_on_pool(WorkerPool& pool, std::function<void()> job) {
  if (pool.stopped()) throw Error("unavailable", fmt::format("{} está parado", pool.name()));
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&pool](auto handler, std::function<void()> job) {
        // The loop keeps running while the job is out, and the handler goes
        // back to it (its associated executor) whatever thread ran the job.
        auto loop = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool.executor(), [handler = std::move(handler), loop = std::move(loop),
                                     job = std::move(job)]() mutable {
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
