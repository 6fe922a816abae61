#pragma once
// Deadlines for operations: an operation raced against a timer, and a
// cancellable sleep.
#include <chrono>
#include <optional>
#include <string>

#include "orvantix/async/asio.hpp"
#include "orvantix/base/error.hpp"

namespace ox {

// code "timeout", HTTP 504.
class TimeoutError : public Error {
 public:
  TimeoutError();
  explicit TimeoutError(std::string message);
};

// Runs `op`; when it has not ended after `d` it is cancelled, waited for, and
// TimeoutError is thrown. Otherwise its result or its exception passes
// through. Cancelling the caller cancels `op` too (operation_aborted).
asio::awaitable<void> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration d);

template <class T>
asio::awaitable<T> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration d) {
  std::optional<T> out;
  co_await with_timeout(detail::store_result(std::move(op), out), d);
  co_return std::move(*out);
}

// Waits `d` on the current executor; throws operation_aborted when cancelled.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace ox
