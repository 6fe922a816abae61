#pragma once
// Whether the event loop is running on the calling thread now. Work that may
// be deferred to the loop (posted, to run after the current step) is deferred
// only then; in the synchronous paths that run with no loop (loading at
// start-up before the loop runs, a tool, a test) it must be done at once, or
// it would wait for a loop that is not running.
//
// The code that runs a loop holds a LoopThread around its run(), which records
// that this thread runs that loop. The answer does not depend on the kind of
// executor the question is asked with: any wrapper that forwards the
// executor's context (a strand, the context executor) gives the same answer.
#include "orvantix/async/asio.hpp"

namespace boost::asio {
class execution_context;
}

namespace ox {

class LoopThread {
 public:
  // Records that the calling thread runs `loop` until destroyed. Nests: the
  // innermost loop run on a thread is the one recorded.
  explicit LoopThread(const asio::execution_context& loop) noexcept;
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

 private:
  const asio::execution_context* previous_;
};

// True when the loop `ex` runs on is being run by the calling thread now.
bool on_loop_thread(const Executor& ex);

}  // namespace ox
