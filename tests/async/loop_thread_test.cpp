#include "orvantix/async/loop_thread.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "orvantix/async/context.hpp"

namespace ox {
namespace {

// Asked from inside and outside a loop's run(), with the loop's own executor
// and with wrappers around it.
TEST(LoopThread, AnswersWhetherTheLoopRunsOnThisThreadNow) {
  asio::io_context loop;
  asio::io_context other;
  const Executor plain = loop.get_executor();
  const Executor strand = asio::make_strand(loop);
  Executor in_context;
  {
    ContextScope scope(Context{"tags", nullptr});
    in_context = with_current_context(plain);
  }
  const Executor executors[] = {plain, strand, in_context};

  // Before the loop runs, and on a thread that never runs it.
  for (const auto& ex : executors) EXPECT_FALSE(on_loop_thread(ex));
  EXPECT_FALSE(on_loop_thread(Executor()));

  std::vector<bool> inside;
  std::vector<bool> inside_other;
  for (const auto& ex : executors) {
    asio::post(ex, [&inside, &inside_other, &executors, &other] {
      for (const auto& e : executors) inside.push_back(on_loop_thread(e));
      inside_other.push_back(on_loop_thread(other.get_executor()));
      bool elsewhere = true;
      std::thread([&] { elsewhere = on_loop_thread(executors[0]); }).join();
      inside_other.push_back(elsewhere);
    });
  }
  {
    LoopThread running(loop);
    loop.run();
  }
  EXPECT_EQ(inside, std::vector<bool>(9, true));
  EXPECT_EQ(inside_other, std::vector<bool>(6, false));

  // After the run has ended.
  for (const auto& ex : executors) EXPECT_FALSE(on_loop_thread(ex));
}

}  // namespace
}  // namespace ox
