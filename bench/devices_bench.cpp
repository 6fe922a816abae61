// The device registry's costs on the event loop: a simulator read of many
// variables per scan, and the devices file written after every change of a
// device's variables.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "drivers/simulator/kinds.hpp"
#include "drivers/simulator/simulator.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ox::drivers;

// Runs one coroutine to its end on a private loop.
template <class T>
T run(ox::asio::awaitable<T> op) {
  ox::asio::io_context io;
  std::optional<T> out;
  ox::asio::co_spawn(
      io, [&]() -> ox::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      ox::asio::detached);
  io.run();
  return std::move(*out);
}

void run_void(ox::asio::awaitable<void> op) {
  ox::asio::io_context io;
  ox::asio::co_spawn(io, std::move(op), ox::asio::detached);
  io.run();
}

// A scan of a simulated device: one read of `n` variables of every function.
void BM_SimulatorRead(benchmark::State& state) {
  simulator::SimulatorDeviceConfig cfg;
  cfg.name = "S";
  simulator::SimulatorDriver drv(cfg);
  run_void(drv.start());
  std::vector<DriverTagPtr> tags;
  const auto n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) {
    const auto func = simulator::FUNCS[static_cast<std::size_t>(i) % simulator::FUNCS.size()];
    tags.push_back(simulator::SimTag::build(
        "S/v" + std::to_string(i),
        Json{{"func", func}, {"min", 0}, {"max", 100 + i}, {"period_s", 10 + i % 50}}));
  }
  for (auto _ : state) {
    auto out = run(drv.read(tags));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SimulatorRead)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The devices file of `devices` devices with 200 variable rows each, written
// as set_variables writes it.
void BM_DevicesSave(benchmark::State& state) {
  const fs::path dir =
      fs::temp_directory_path() / ("ox_devices_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  DriverKinds kinds;
  simulator::register_kinds(kinds);
  DeviceManager m(dir / "data/devices.json", std::move(kinds));
  const auto devices = static_cast<int>(state.range(0));
  Json rows = Json::array();
  for (int v = 0; v < 200; ++v) {
    rows.push_back(Json{{"name", "var" + std::to_string(v)},
                        {"datatype", "Float"},
                        {"scan_class", "normal"},
                        {"func", "sine"},
                        {"min", 0.0},
                        {"max", 100.0},
                        {"period_s", 60.0},
                        {"description", "Temperatura da zona"}});
  }
  for (int d = 0; d < devices; ++d) {
    const std::string name = "Dispositivo " + std::to_string(d);
    run(m.add(Json{{"name", name}, {"driver", "simulator"}}));
    m.set_variables(name, rows);
  }
  for (auto _ : state) m.set_variables("Dispositivo 0", rows);
  state.counters["bytes"] = static_cast<double>(fs::file_size(dir / "data/devices.json"));
  fs::remove_all(dir);
}
BENCHMARK(BM_DevicesSave)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
