// Costs of the device operations of the engine that serve the devices API:
// the per-device counts of every device listing (50,000 variables, tags
// unchanged between calls), and saving a whole variable table of 5,000 rows
// unchanged and with every row renamed (the devices file write included).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "orvantix/devices/device_ops.hpp"
#include "drivers/manager.hpp"
#include "drivers/simulator/kinds.hpp"
#include "orvantix/devices/device_io.hpp"
#include "orvantix/devices/variables.hpp"
#include "orvantix/devices/variables_edit.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/tags/engine.hpp"

namespace {

using namespace ox;
namespace fs = std::filesystem;

struct Rig {
  explicit Rig(const Json& devices_file) {
    fs::create_directories(folder.path() / "data");
    files::atomic_write_json(folder.path() / "data/devices.json", devices_file);
    drivers::DriverKinds kinds;
    drivers::simulator::register_kinds(kinds);
    devices = std::make_unique<drivers::DeviceManager>(folder.path() / "data/devices.json", std::move(kinds));
    devices->load();
    engine = std::make_unique<tags::TagEngine>(json::parse(R"({"Normal": 1000})"));
    devices::attach_devices(*engine, *devices);
  }
  bench::Folder folder;
  std::unique_ptr<drivers::DeviceManager> devices;
  std::unique_ptr<tags::TagEngine> engine;
};

Json sim_rows(int n, const std::string& prefix) {
  Json rows = Json::array();
  for (int v = 0; v < n; ++v)
    rows.push_back(Json{{"name", prefix + std::to_string(v)}, {"func", "sine"}, {"min", 0}, {"max", 100}});
  return rows;
}

// 200 devices of 250 variables, one tag per variable for 10,000 of them.
void BM_DeviceCounts(benchmark::State& state) {
  Json file = Json::array();
  for (int d = 0; d < 200; ++d)
    file.push_back(Json{{"name", "D" + std::to_string(d)}, {"driver", "simulator"}, {"variables", sim_rows(250, "v")}});
  Rig rig(file);
  Json defs = Json::array();
  for (int t = 0; t < 10'000; ++t)
    defs.push_back(Json{{"path", "T" + std::to_string(t)},
                        {"kind", "device"},
                        {"source", {{"device", "D" + std::to_string(t % 200)}, {"variable", "v" + std::to_string(t / 200)}}}});
  rig.engine->load(defs);
  devices::DeviceTagTally tally;
  for (auto _ : state) {
    auto counts = devices::device_counts(*rig.engine, tally);
    benchmark::DoNotOptimize(counts);
  }
  state.SetItemsProcessed(state.iterations() * 50'000);
}
BENCHMARK(BM_DeviceCounts)->Unit(benchmark::kMillisecond);

// One save of a 5,000-row table: arg 0 sends the rows unchanged, arg 1 gives
// every variable a new name (each row with its "orig").
void BM_SaveVariableTable(benchmark::State& state) {
  const bool rename = state.range(0) == 1;
  Rig rig(Json::array({Json{{"name", "D"}, {"driver", "simulator"}, {"variables", sim_rows(5'000, "a")}}}));
  rig.engine->load(Json::array());
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string from = round % 2 == 0 ? "a" : "b";
    const std::string to = rename ? (round % 2 == 0 ? "b" : "a") : from;
    Json rows = sim_rows(5'000, to);
    if (rename)
      for (int v = 0; v < 5'000; ++v) rows[v]["orig"] = from + std::to_string(v);
    if (rename) ++round;
    state.ResumeTiming();
    auto counts = devices::set_device_variables(*rig.engine, "D", rows);
    benchmark::DoNotOptimize(counts);
  }
  state.SetItemsProcessed(state.iterations() * 5'000);
}
BENCHMARK(BM_SaveVariableTable)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
