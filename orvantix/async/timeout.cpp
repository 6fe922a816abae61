#include "orvantix/async/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ox {

TimeoutError::TimeoutError() : TimeoutError("tempo esgotado") {}

TimeoutError::TimeoutError(std::string message) : Error("timeout", std::move(message), 504) {}

asio::awaitable<void> with_timeout(asio::awaitable<void> op,
                                   std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  // wait_for_one: whichever ends first (even with an error) cancels the other,
  // and the group completes only when both have ended, so a timed-out
  // operation has really stopped when we throw.
  auto [order, op_error, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return;
  }
  if (timer_ec) {
    // The timer was aborted, not expired: the caller itself was cancelled.
    if (op_error) std::rethrow_exception(op_error);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  throw TimeoutError();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace ox
