// Recalculation throughput of derived tags: 10,000 memory inputs feed
// 100,000 expression tags (ten readers per input, distinct formulas). One
// step of the event loop changes every input; the deferred flush then
// recalculates each reader once. Reports recalculations per second and the
// flush latency (from the end of the changing step to the end of the flush),
// and separately the index rebuild, the dependency order and a bulk block
// over the same tags.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvantix/async/loop_thread.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/derived.hpp"
#include "orvantix/tags/engine.hpp"

namespace {

using ox::Json;
using ox::tags::DerivedTags;
using ox::tags::TagEngine;
using ox::tags::TagPtr;

constexpr int kInputs = 10000;
constexpr int kReaders = 100000;

struct Plant {
  TagEngine engine{Json{{"Normal", 1000}}};
  DerivedTags& dx = *engine.derived;
  std::vector<TagPtr> inputs;
  boost::asio::io_context ioc;

  Plant() {
    ox::log::get("orvantix.tags").set_level(ox::log::ERROR);
    Json defs = Json::array();
    for (int i = 0; i < kInputs; ++i)
      defs.push_back(Json{{"path", fmt::format("Area{}/Entrada{:05}", i % 10, i)}, {"kind", "memory"}, {"value", 0}});
    for (int i = 0; i < kReaders; ++i) {
      const int in = i % kInputs;
      defs.push_back(Json{{"path", fmt::format("Calc{}/E{:06}", i % 10, i)},
                          {"kind", "expression"},
                          {"expression", fmt::format("{{Area{}/Entrada{:05}}} * {} + 1", in % 10, in, i / kInputs + 1)}});
    }
    engine.load(defs);
    for (int i = 0; i < kInputs; ++i)
      inputs.push_back(engine.get(std::string_view(fmt::format("[default]Area{}/Entrada{:05}", i % 10, i))));
    dx.bind_executor(ioc.get_executor());
  }
};

Plant& plant() {
  static Plant p;
  return p;
}

void BM_FlushAfterChangingEveryInput(benchmark::State& state) {
  Plant& p = plant();
  int round = 0;
  double total_recalcs = 0;
  double total_s = 0;
  for (auto _ : state) {
    ++round;
    const auto recalcs = p.dx.recalculations();
    std::chrono::steady_clock::time_point changed;
    boost::asio::post(p.ioc, [&] {
      for (const TagPtr& t : p.inputs) p.engine.update(t, round);
      changed = std::chrono::steady_clock::now();
    });
    p.ioc.restart();
    ox::LoopThread running(p.ioc);
    p.ioc.run();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - changed).count();
    state.SetIterationTime(s);
    total_recalcs += static_cast<double>(p.dx.recalculations() - recalcs);
    total_s += s;
  }
  state.counters["recalcs_per_flush"] = total_recalcs / static_cast<double>(state.iterations());
  state.counters["recalcs_per_s"] = total_recalcs / total_s;
  state.counters["flush_ms"] = 1000.0 * total_s / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FlushAfterChangingEveryInput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BulkBlockChangingEveryInput(benchmark::State& state) {
  Plant& p = plant();
  int round = 1000;
  for (auto _ : state) {
    ++round;
    auto block = p.dx.bulk_changes();
    for (const TagPtr& t : p.inputs) p.engine.update(t, round);
  }
}
BENCHMARK(BM_BulkBlockChangingEveryInput)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IndexRebuild(benchmark::State& state) {
  Plant& p = plant();
  for (auto _ : state) p.dx.dx_reindex();
}
BENCHMARK(BM_IndexRebuild)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DependencyOrder(benchmark::State& state) {
  Plant& p = plant();
  for (auto _ : state) benchmark::DoNotOptimize(p.dx.dx_order());
}
BENCHMARK(BM_DependencyOrder)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PeriodicPassWithoutIntervals(benchmark::State& state) {
  Plant& p = plant();
  double now = 1e6;
  for (auto _ : state) p.dx.dx_periodic_pass(now += 0.1);
}
BENCHMARK(BM_PeriodicPassWithoutIntervals)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
