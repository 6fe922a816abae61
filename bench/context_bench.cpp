// What the call context costs a coroutine: steps on the loop (a yield to the
// loop and back) of coroutines run plainly, the reference, and the same run
// under a context. Read the second against the first of the same run.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <vector>

#include "orvantix/async/context.hpp"
#include "orvantix/async/when_all.hpp"

namespace {

namespace asio = boost::asio;

constexpr int kCalls = 16;
constexpr int kSteps = 1000;

asio::awaitable<void> yielding(int steps, std::size_t& seen) {
  for (int i = 0; i < steps; ++i) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    seen += ox::current_context().label.size();
  }
}

asio::awaitable<void> calls(bool in_context, std::size_t& seen) {
  std::vector<asio::awaitable<void>> all;
  for (int c = 0; c < kCalls; ++c) {
    if (in_context) {
      all.push_back(ox::with_context(ox::Context{"view/10.0.0.1|*", std::make_shared<int>(c)},
                                     yielding(kSteps, seen)));
    } else {
      all.push_back(yielding(kSteps, seen));
    }
  }
  co_await ox::when_all(std::move(all));
}

void BM_InterleavedCallSteps(benchmark::State& state) {
  const bool in_context = state.range(0) != 0;
  std::size_t seen = 0;
  for (auto _ : state) {
    asio::io_context loop;
    asio::co_spawn(loop, calls(in_context, seen), asio::detached);
    loop.run();
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(state.iterations() * kCalls * kSteps);
  state.SetLabel(in_context ? "under a context" : "plain (reference)");
}
BENCHMARK(BM_InterleavedCallSteps)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
