// One scan of a scan class over 10,000 simulator variables, each feeding one
// device tag: the read plan, the driver's read and the application of every
// answer to its variable and tag. With unchanged values the scan runs the
// shortcut of the application; with every value changing it runs the full
// path (conversion, tag update, listeners).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "orvantix/devices/io_plan.hpp"
#include "orvantix/devices/io_read.hpp"
#include "drivers/manager.hpp"
#include "drivers/simulator/kinds.hpp"
#include "orvantix/devices/device_io.hpp"
#include "orvantix/devices/variables.hpp"
#include "orvantix/tags/engine.hpp"

namespace {

using ox::drivers::Json;
constexpr int kVars = 10'000;

struct Scan {
  explicit Scan(bool changing) : changing(changing) {
    Json vars = Json::array();
    Json tags = Json::array();
    for (int i = 0; i < kVars; ++i) {
      const std::string name = "v" + std::to_string(i);
      vars.push_back(
          Json{{"name", name}, {"func", "ramp"}, {"min", 0}, {"max", 100 + i}, {"period_s", 600}});
      tags.push_back(Json{{"path", "S/" + name},
                          {"kind", "device"},
                          {"source", {{"device", "S"}, {"variable", name}}}});
    }
    std::filesystem::create_directories(folder.path() / "data");
    std::ofstream(folder.path() / "data/devices.json")
        << Json::array({Json{{"name", "S"}, {"driver", "simulator"}, {"variables", vars}}}).dump();
    ox::drivers::DriverKinds kinds;
    ox::drivers::simulator::register_kinds(kinds, [this] { return t; });
    devices = std::make_unique<ox::drivers::DeviceManager>(folder.path() / "data/devices.json", std::move(kinds));
    devices->load();
    ox::devices::attach_devices(engine, *devices);
    engine.load(tags);
    // A listener, as the realtime hub has one.
    engine.add_listener([this](const ox::tags::TagPtr&) { ++notified; });
    run(devices->start_all());
    run(ox::devices::read_planned(engine, plans, "Normal"));  // the plan is built once
  }
  void run(ox::asio::awaitable<void> op) {
    ox::asio::co_spawn(io, std::move(op), ox::asio::detached);
    io.run();
    io.restart();
  }
  void scan() {
    if (changing) t += 0.37;  // every ramp moves between two scans
    run(ox::devices::read_planned(engine, plans, "Normal"));
  }

  bool changing;
  double t = 10.0;
  std::uint64_t notified = 0;
  ox::bench::Folder folder;
  ox::asio::io_context io;
  std::unique_ptr<ox::drivers::DeviceManager> devices;
  ox::tags::TagEngine engine{Json{{"Normal", 1000}}};
  ox::devices::ReadPlans plans{engine};
};

void scan_bench(benchmark::State& state, bool changing) {
  Scan s(changing);
  const std::uint64_t before = s.notified;
  for (auto _ : state) s.scan();
  // Time per variable: the inverted rate of variables per second.
  state.counters["per_variable"] = benchmark::Counter(
      kVars, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["tag_updates_per_scan"] =
      static_cast<double>(s.notified - before) / static_cast<double>(state.iterations());
}

void BM_ScanUnchanged(benchmark::State& state) { scan_bench(state, false); }
void BM_ScanAllChanging(benchmark::State& state) { scan_bench(state, true); }

BENCHMARK(BM_ScanUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanAllChanging)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
