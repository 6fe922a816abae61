// The time one [System] refresh holds the event loop, on a server of 100
// simulator devices (10 variables each) and 5,000 user tags, 1,000 of them
// fed by those devices: p50 and p99 of 1,000 cycles, one simulated second
// apart (the 2, 5 and 10 s figures come in their turn). Goal: p99 <= 2 ms.
// Wall and thread processor time are both given: on a loaded machine the
// wall time's tail is the scheduler's, not the refresh's.
//
// Reference, measured in the same run: the reads any such refresh must make,
// one walk over the tag map, the per-device variable counts and every
// driver's diagnostics. The ratio refresh/reference tells how much the
// bookkeeping and the writes add to them.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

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

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Per cycle: the wall time, and the processor time of this thread, which a
// busy machine's preemptions do not inflate.
struct Times {
  std::vector<double> wall, cpu;
};

template <class F>
Times timed(F fn) {
  Times t;
  t.wall.reserve(CYCLES);
  t.cpu.reserve(CYCLES);
  for (int i = 0; i < CYCLES; ++i) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    fn();
    t.cpu.push_back(thread_cpu_ms() - c0);
    t.wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return t;
}

void BM_SystemTagsRefresh(benchmark::State& state) {
  log::get("orvantix").set_level(log::ERROR);
  bench::Folder folder;
  Json file = Json::array();
  for (int d = 0; d < DEVICES; ++d) {
    Json vars = Json::array();
    for (int v = 0; v < VARS; ++v)
      vars.push_back(Json{{"name", "v" + std::to_string(v)}, {"func", "ramp"}});
    file.push_back(
        Json{{"name", "Linha" + std::to_string(d)}, {"driver", "simulator"}, {"variables", vars}});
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
                          {"source",
                           {{"device", "Linha" + std::to_string(t / VARS)},
                            {"variable", "v" + std::to_string(t % VARS)}}}});
    else
      defs.push_back(
          Json{{"path", "Mem/T" + std::to_string(t)}, {"datatype", "Float"}, {"value", t}});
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

  Times refresh, reference;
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
  state.counters["p50_ms"] = pct(refresh.wall, 0.50);
  state.counters["p99_ms"] = pct(refresh.wall, 0.99);
  state.counters["cpu_p99_ms"] = pct(refresh.cpu, 0.99);
  state.counters["ref_p99_ms"] = pct(reference.wall, 0.99);
  state.counters["ref_cpu_p99_ms"] = pct(reference.cpu, 0.99);
  state.counters["cpu_p99_ratio"] = pct(refresh.cpu, 0.99) / pct(reference.cpu, 0.99);
  std::printf(
      "system tags refresh (goal p99 2 ms): wall p50 %.3f p99 %.3f ms, cpu p50 %.3f p99 %.3f ms\n"
      "reference reads:                    wall p50 %.3f p99 %.3f ms, cpu p50 %.3f p99 %.3f ms\n"
      "ratio refresh/reference: p50 %.2f, cpu p99 %.2f\n",
      pct(refresh.wall, 0.50), pct(refresh.wall, 0.99), pct(refresh.cpu, 0.50),
      pct(refresh.cpu, 0.99), pct(reference.wall, 0.50), pct(reference.wall, 0.99),
      pct(reference.cpu, 0.50), pct(reference.cpu, 0.99),
      pct(refresh.wall, 0.50) / pct(reference.wall, 0.50),
      pct(refresh.cpu, 0.99) / pct(reference.cpu, 0.99));
}
BENCHMARK(BM_SystemTagsRefresh)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
