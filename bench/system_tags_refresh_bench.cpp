// The time one [System] refresh holds the event loop, on a server of 100
// simulator devices (10 variables each) and 5,000 user tags, 1,000 of them
// fed by those devices: p50 and p99 of 1,000 cycles, one simulated second
// apart (the 2, 5 and 10 s figures come in their turn). Goal: p99 <= 2 ms.
//
// Reference, measured in the same run: the reads any such refresh must make,
// one walk over the tag map, the per-device variable counts and every
// driver's diagnostics. The ratio refresh/reference tells how much the
// bookkeeping and the writes add to them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "drivers/manager.hpp"
#include "drivers/simulator/kinds.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/devices/device_io.hpp"
#include "orvantix/devices/device_ops.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/system_tags/metrics.hpp"
#include "orvantix/system_tags/system_tags.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"

namespace {

using namespace ox;
using Clock = std::chrono::steady_clock;

constexpr int DEVICES = 100;
constexpr int VARS = 10;
constexpr int TAGS = 5000;
constexpr int CYCLES = 1000;

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

template <class F>
std::vector<double> timed(F fn) {
  std::vector<double> ms;
  ms.reserve(CYCLES);
  for (int i = 0; i < CYCLES; ++i) {
    const auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}

void BM_SystemTagsRefresh(benchmark::State& state) {
  log::get("orvantix").set_level(log::ERROR);
  bench::Folder folder;
  Json file = Json::array();
  for (int d = 0; d < DEVICES; ++d) {
    Json vars = Json::array();
    for (int v = 0; v < VARS; ++v) vars.push_back(Json{{"name", "v" + std::to_string(v)}, {"func", "ramp"}});
    file.push_back(Json{{"name", "Linha" + std::to_string(d)}, {"driver", "simulator"}, {"variables", vars}});
  }
  files::atomic_write_json(folder.path() / "devices.json", file);
  drivers::DriverKinds kinds;
  drivers::simulator::register_kinds(kinds);
  drivers::DeviceManager devices(folder.path() / "devices.json", std::move(kinds));
  devices.load();
  tags::TagEngine engine(Json{{"Normal", 1000}});
  devices::attach_devices(engine, devices);
  Json defs = Json::array();
  for (int t = 0; t < TAGS; ++t) {
    if (t < DEVICES * VARS)
      defs.push_back(Json{{"path", "Dev/T" + std::to_string(t)},
                          {"kind", "device"},
                          {"source", {{"device", "Linha" + std::to_string(t / VARS)}, {"variable", "v" + std::to_string(t % VARS)}}}});
    else
      defs.push_back(Json{{"path", "Mem/T" + std::to_string(t)}, {"datatype", "Float"}, {"value", t}});
  }
  engine.load(defs);
  auth::AuthManager auth(folder.path() / "users.json", true);

  double now = 1000.0;
  system_tags::Sources src;
  src.devices = &devices;
  src.auth = &auth;
  src.metrics = system_tags::open_process_metrics();
  src.monotonic = [&now] { return now; };
  system_tags::SystemTags st(engine, std::move(src));

  std::vector<double> refresh, reference;
  for (auto _ : state) {
    refresh = timed([&] {
      now += 1.0;
      st.refresh();
    });
    devices::DeviceTagTally tally;
    reference = timed([&] {
      std::int64_t n = 0;
      for (const auto& [id, tag] : engine.tags_by_id())
        if (tag->quality == tags::Quality::BAD) ++n;
      auto counts = devices::device_counts(engine, tally);
      for (const auto& d : devices.drivers()) {
        Json diag = d.driver->diagnostics();
        benchmark::DoNotOptimize(diag);
      }
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(counts);
    });
  }
  state.counters["p50_ms"] = pct(refresh, 0.50);
  state.counters["p99_ms"] = pct(refresh, 0.99);
  state.counters["ref_p50_ms"] = pct(reference, 0.50);
  state.counters["ref_p99_ms"] = pct(reference, 0.99);
  state.counters["p99_ratio"] = pct(refresh, 0.99) / pct(reference, 0.99);
  std::printf("system tags refresh: p50 %.3f ms, p99 %.3f ms (goal 2 ms); reference p50 %.3f ms, p99 %.3f ms; "
              "p99 ratio %.2f\n",
              pct(refresh, 0.50), pct(refresh, 0.99), pct(reference, 0.50), pct(reference, 0.99),
              pct(refresh, 0.99) / pct(reference, 0.99));
}
BENCHMARK(BM_SystemTagsRefresh)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
