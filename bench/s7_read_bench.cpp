// Reading 1,000 S7 variables of one device on loopback: our driver's full
// read (planning, Read Var packing, item parsing, decoding into tag values)
// against the bare client sending the same 50 Read Var jobs of 20 items,
// both on the S7 simulator of the tests, which runs in a child process.
// The variables lie 20 bytes apart with no gap bridging, so each is one
// item. Compare time_per_item (µs per Read Var item) and items_per_second of the two; the driver's
// overhead over the bare jobs is the ratio of their times.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "drivers/s7/client.hpp"
#include "drivers/s7/driver.hpp"

// The simulator's own program, built into this benchmark and run by a
// forked child.
#define main s7_sim_main
#include "../tests/peers/s7_sim.cpp"
#undef main

namespace {

namespace asio = boost::asio;
namespace s7 = ox::drivers::s7;

constexpr int BENCH_VARIABLES = 1000;
constexpr int BENCH_SPACING = 20;

// The simulator in a child process; its event lines go to a file, whose
// first line names its port.
class SimChild {
 public:
  SimChild() {
    log_ = ox::bench::temp_folder("s7bench") / "sim.log";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      if (!std::freopen(log_.c_str(), "w", stdout)) ::_exit(127);
      std::string db = "1:" + std::to_string(BENCH_VARIABLES * BENCH_SPACING);
      std::vector<std::string> args{"s7_sim", "--db", db};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::_exit(s7_sim_main(static_cast<int>(args.size()), argv.data()));
    }
    for (int i = 0; i < 500 && port == 0; ++i) {
      std::ifstream in(log_);
      std::string word;
      if (in >> word >> port && word == "port") break;
      port = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port == 0) throw std::runtime_error("s7_sim did not start");
  }
  ~SimChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(log_.parent_path(), ec);
  }
  int port = 0;

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

SimChild& bench_sim() {
  static SimChild s;
  return s;
}

template <class T>
T bench_run(asio::io_context& io, asio::awaitable<T> body) {
  std::exception_ptr error;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await std::move(body); },
      [&](std::exception_ptr e) { error = e; });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

void bench_run_void(asio::io_context& io, asio::awaitable<void> body) {
  std::exception_ptr error;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { error = e; });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
}

void bench_per_item(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * BENCH_VARIABLES);
  state.counters["time_per_item"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * BENCH_VARIABLES,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DriverRead1000(benchmark::State& state) {
  asio::io_context io;
  s7::S7Driver d(s7::S7DeviceConfig::from_dict(nlohmann::ordered_json{{"name", "Bench"},
                                                              {"host", "127.0.0.1"},
                                                              {"port", bench_sim().port},
                                                              {"timeout", 5.0},
                                                              {"max_gap", 0}}));
  bench_run_void(io, d.start());
  std::vector<ox::drivers::DriverTagPtr> tags;
  for (int i = 0; i < BENCH_VARIABLES; ++i)
    tags.push_back(std::make_shared<const s7::S7Tag>(s7::S7Tag::build(
        "v" + std::to_string(i), "DB1.DBW" + std::to_string(i * BENCH_SPACING), nlohmann::ordered_json())));
  for (auto _ : state) {
    auto values = bench_run(io, d.read(tags));
    if (values.size() != BENCH_VARIABLES ||
        values.begin()->second.quality != ox::drivers::Quality::GOOD)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(values);
  }
  bench_per_item(state);
  bench_run_void(io, d.stop());
}
BENCHMARK(BM_DriverRead1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: the same items in the same 50 jobs, answers left as the
// client's raw item results.
void BM_ClientReadVar1000(benchmark::State& state) {
  asio::io_context io;
  s7::S7Client c(io.get_executor());
  bench_run_void(io, c.connect("127.0.0.1", bench_sim().port, 0x0100, 0x0101, 480));
  std::vector<std::vector<s7::proto::ReadItem>> jobs(BENCH_VARIABLES / s7::MAX_ITEMS);
  for (int i = 0; i < BENCH_VARIABLES; ++i)
    jobs[static_cast<std::size_t>(i / s7::MAX_ITEMS)].push_back({s7::Area::DB, 1, i * BENCH_SPACING, 2});
  for (auto _ : state) {
    bench_run_void(io, [&]() -> asio::awaitable<void> {
      for (const auto& j : jobs) benchmark::DoNotOptimize(co_await c.read_var(j));
    }());
  }
  bench_per_item(state);
}
BENCHMARK(BM_ClientReadVar1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
