#pragma once
// Running the event loop from the thread that owns it, for the process entry
// and the tools: a piece of work to its end, and what is still queued after
// it. The loop is never simply stopped with work queued: a coroutine frame
// destroyed unfinished runs the destructors of its locals (guards, scopes)
// after the services they point at may be gone.
#include <chrono>

#include "orvantix/async/asio.hpp"

namespace boost::asio {
class io_context;
}

namespace ox {

// Lets `loop` finish the work it still has (handlers queued, tasks
// unwinding), at most `limit`. False, with a warning on "orvantix.tasks",
// when work is left at the limit.
bool drain_loop(asio::io_context& loop, std::chrono::milliseconds limit);

// Runs `work` on `loop` until it ends, then drains the loop (at most
// `drain_limit`). The work's exception passes through after the drain.
void run_to_end(asio::io_context& loop, asio::awaitable<void> work, std::chrono::milliseconds drain_limit);

}  // namespace ox
