// The administration reads that run on the event-loop thread: the host and
// process record (/proc and the disk query) and the status overview over an
// engine of 10,000 tags (the tag line walks every tag). Their time is the
// time the loop is held per request.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "orvantix/app/state.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/admin/overview.hpp"
#include "orvantix/perf/system_info.hpp"
#include "orvantix/tags/engine.hpp"

namespace {

void BM_SystemInfoCollect(benchmark::State& state) {
  ox::perf::system_info::initialise("bench");
  for (auto _ : state) {
    auto record = ox::perf::system_info::collect("/");
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_SystemInfoCollect);

void BM_Overview10kTags(benchmark::State& state) {
  ox::log::get("orvantix.tags").set_level(ox::log::ERROR);
  ox::tags::TagEngine engine(ox::Json{{"Normal", 1000}});
  for (int i = 0; i < 10000; ++i) {
    engine.add_tag(ox::Json{{"path", "Linha" + std::to_string(i / 100) + "/Motor" + std::to_string(i)},
                            {"datatype", "Float"},
                            {"value", i * 0.5}});
  }
  ox::app::AppState app;
  app.engine = &engine;
  for (auto _ : state) {
    auto o = ox::admin::overview::overview(app);
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_Overview10kTags);

}  // namespace

BENCHMARK_MAIN();
