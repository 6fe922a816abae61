#include "orvantix/async/loop_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "orvantix/async/loop_thread.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox {

bool drain_loop(asio::io_context& loop, std::chrono::milliseconds limit) {
  LoopThread running(loop);
  loop.restart();
  // run_for returns early when the loop runs out of work; it leaves the loop
  // stopped in that case and only then.
  loop.run_for(limit);
  if (loop.stopped()) return true;
  log::get("orvantix.tasks").warning("laço de eventos ainda com trabalho {} ms após a parada", limit.count());
  return false;
}

void run_to_end(asio::io_context& loop, asio::awaitable<void> work, std::chrono::milliseconds drain_limit) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(loop, std::move(work), [&](std::exception_ptr ep) {
    error = ep;
    done = true;
  });
  {
    LoopThread running(loop);
    loop.restart();
    // Runs until the work and everything else queued has ended.
    while (!done && loop.run_one() > 0) {
    }
  }
  drain_loop(loop, drain_limit);
  if (error) std::rethrow_exception(error);
}

}  // namespace ox
