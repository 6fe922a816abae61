// Reading 1,000 Int16 variables of one MELSEC device from the MC protocol
// peer (tests/peers/melsec_peer.py) on loopback. Each iteration is one scan:
// BM_MelsecDriverScan runs the driver's read (plan, two batch requests of
// 960 and 40 words, decoding into 1,000 values); BM_MelsecTransportBlocks is
// the reference, the same two requests sent through our transport alone and
// left undecoded. Compare the time per iteration of the two (the driver's
// overhead as a ratio); items_per_second of the scan is words/s and the
// counter time_per_word gives µs per word read.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <filesystem>

#include "drivers/melsec/driver.hpp"

// The benchmark runs from the source tree's peer script.
static const std::string melsec_bench_source_dir =
    std::filesystem::path(__FILE__).parent_path().parent_path().string();
#ifndef OX_SOURCE_DIR
#define OX_SOURCE_DIR melsec_bench_source_dir
#endif
#include "tests/drivers/melsec/peer.hpp"

namespace {

using namespace ox::drivers::melsec;
namespace asio = boost::asio;

constexpr int VARIABLES = 1000;

void melsec_run_loop(asio::awaitable<void> body) {
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

// The peer, started once for the whole run and ended with the process.
struct BenchPeer {
  ox::test::melsec::PeerProcess proc{{"--tcp", "0", "--frame", "3E", "--w", "D0=1,2,3,4,5,6,7,8,9,10"}};
  int port = 0;
  BenchPeer() {
    const std::string first = proc.read_line();
    if (first.rfind("PORT ", 0) != 0) throw std::runtime_error("peer: " + first);
    port = std::stoi(first.substr(5));
  }
};

BenchPeer& shared_peer() {
  static BenchPeer peer;
  return peer;
}

asio::awaitable<void> transport_loop(benchmark::State& state, int port) {
  Transport t(co_await asio::this_coro::executor, "127.0.0.1", port, false, "3E", 2.0);
  co_await t.connect();
  for (auto _ : state) {
    benchmark::DoNotOptimize(co_await t.exchange(read_words_3e(0xA8, 0, MAX_WORDS_3E, 8)));
    benchmark::DoNotOptimize(co_await t.exchange(read_words_3e(0xA8, MAX_WORDS_3E, VARIABLES - MAX_WORDS_3E, 8)));
  }
  state.SetItemsProcessed(state.iterations() * VARIABLES);
}

void BM_MelsecTransportBlocks(benchmark::State& state) {
  melsec_run_loop(transport_loop(state, shared_peer().port));
}
BENCHMARK(BM_MelsecTransportBlocks)->UseRealTime();

asio::awaitable<void> driver_loop(benchmark::State& state, int port) {
  MelsecDeviceConfig cfg;
  cfg.name = "Bench";
  cfg.host = "127.0.0.1";
  cfg.port = port;
  cfg.plc_type = "iQ-R";
  MelsecDriver d(cfg);
  co_await d.start();
  std::vector<ox::drivers::DriverTagPtr> tags;
  for (int i = 0; i < VARIABLES; ++i)
    tags.push_back(d.build_tag("Bench/D" + std::to_string(i), "D" + std::to_string(i), "Int16"));
  for (auto _ : state) {
    auto r = co_await d.read(tags);
    if (r.at("Bench/D0").quality != ox::drivers::Quality::GOOD) {
      state.SkipWithError("the peer's answer did not decode");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * VARIABLES);
  state.counters["time_per_word"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * VARIABLES,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  co_await d.stop();
}

void BM_MelsecDriverScan(benchmark::State& state) { melsec_run_loop(driver_loop(state, shared_peer().port)); }
BENCHMARK(BM_MelsecDriverScan)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
