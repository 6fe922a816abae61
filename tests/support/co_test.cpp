#include "tests/support/co_test.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "orvantix/async/loop_thread.hpp"

namespace ox::test {

void CoFatal::operator=(const ::testing::Message& extra) const {
  ::testing::internal::AssertHelper(::testing::TestPartResult::kFatalFailure, file_, line_,
                                    message_) = extra;
  throw CoAssertionFailed{};
}

void run_co_void(asio::awaitable<void> body, std::chrono::milliseconds limit) {
  asio::io_context ctx;
  // The body runs as it would on the server's loop: code that defers work
  // to the loop when it runs on it does so here too.
  LoopThread running(ctx);
  asio::cancellation_signal cancel;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(body),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   done = true;
                   error = e;
                   // Whatever the body left behind (stray timers, tasks) dies
                   // with the context.
                   ctx.stop();
                 }));
  ctx.run_for(limit);
  if (!done) {
    ADD_FAILURE() << "coroutine test did not end within " << limit.count() << " ms";
    // Let the body unwind, so its destructors run on the loop.
    cancel.emit(asio::cancellation_type::terminal);
    ctx.restart();
    ctx.run_for(std::chrono::seconds(1));
    throw CoAssertionFailed{};
  }
  if (error) std::rethrow_exception(error);
}

void run_co_test(asio::awaitable<void> body, std::chrono::milliseconds limit) {
  try {
    run_co_void(std::move(body), limit);
  } catch (const CoAssertionFailed&) {
    // Recorded where it happened.
  }
}

}  // namespace ox::test
