#pragma once
// The short name every module uses for Boost.Asio, and the executor type that
// services, tasks and coroutines pass around. Light on purpose: the event loop
// types only, no sockets or timers.
//
// The build uses Clang: GCC 12 destroys twice an aggregate temporary (a
// lambda with captures, a struct built with braces) written inside a co_await
// expression, which these coroutines do everywhere.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace ox {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;

namespace detail {
// Awaits `op` into `out`: how a wrapper written once for awaitable<void>
// (a time-out, a context) serves any result type.
template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

}  // namespace ox
