#pragma once
// The short name every module uses for Boost.Asio, and the executor type that
// services, tasks and coroutines pass around. Light on purpose: the event loop
// types only, no sockets or timers.
//
// GCC 12 destroys twice an aggregate temporary (a lambda with captures, a
// struct built with braces and no constructor) written inside a co_await
// expression, which corrupts the heap when it owns anything (a string, a
// shared_ptr). Name such a value first and move it in:
//   auto job = [name = std::move(name)] { return load(name); };
//   auto rows = co_await ox::run_blocking(pool, std::move(job));
// Lambdas capturing only references, pointers or numbers are safe inline.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ox {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;

}  // namespace ox
