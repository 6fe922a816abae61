#pragma once
// A group of operations of a size known only at run time, run side by side.
#include <vector>

#include "orvantix/async/asio.hpp"

namespace ox {

// Starts every operation at once on the current executor (so they keep the
// caller's context) and waits until all have ended, failed or not: none is
// left running unobserved, and what they share may be released afterwards.
// Then the first failure, in order of completion, is rethrown. One failing
// operation does not stop the others. Cancelling the caller cancels every
// operation still running. Nothing to wait for when `ops` is empty.
asio::awaitable<void> when_all(std::vector<asio::awaitable<void>> ops);

}  // namespace ox
