#include "orvantix/async/loop_thread.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <utility>

namespace ox {

namespace {

// The loop the calling thread is running; null when it runs none.
thread_local const asio::execution_context* t_running_loop = nullptr;

}  // namespace

LoopThread::LoopThread(const asio::execution_context& loop) noexcept
    : previous_(std::exchange(t_running_loop, &loop)) {}

LoopThread::~LoopThread() { t_running_loop = previous_; }

bool on_loop_thread(const Executor& ex) {
  if (t_running_loop == nullptr || !ex) return false;
  return &asio::query(ex, asio::execution::context) == t_running_loop;
}

}  // namespace ox
