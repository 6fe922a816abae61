// Scan throughput of one EtherNet/IP device: 1,000 DINT tags read through
// the driver from the fake controller on loopback, as tags per second. The
// reference line reads the same names with the bare client on its own
// connection, so the ratio of the two lines is what the driver adds (the
// device lock, the read plan, the mapping to one value per variable).
//
// Run from the source tree, or with OX_SOURCE_DIR set: the fake controller
// is tests/peers/logix_fake.py.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#ifndef OX_SOURCE_DIR
#define OX_SOURCE_DIR "."
#endif
#include "drivers/ethernetip/driver.hpp"
#include "tests/drivers/ethernetip/fake_plc.hpp"

namespace {

using namespace ox::drivers;
using namespace ox::drivers::ethernetip;

constexpr int kTags = 1000;

std::vector<std::string> bench_tag_names() {
  std::vector<std::string> n;
  for (int i = 0; i < kTags; ++i) n.push_back("D" + std::to_string(i));
  return n;
}

// Runs `op` to completion on `io`.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr failed;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    failed = e;
    if (!e) out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

void BM_DriverScan(benchmark::State& state) {
  ox::test::eip::FakePlc plc({"--many", std::to_string(kTags)});
  boost::asio::io_context io;
  EipDeviceConfig cfg;
  cfg.name = "Bench";
  cfg.host = "127.0.0.1";
  cfg.port = plc.port;
  EipDriver d(cfg);
  std::vector<DriverTagPtr> tags;
  for (const auto& n : bench_tag_names())
    tags.push_back(std::make_shared<const EipTag>(EipTag::build("Bench/" + n, Json(n))));
  run_on(io, [&]() -> boost::asio::awaitable<bool> {
    co_await d.start();
    co_return true;
  }());
  for (auto _ : state) {
    auto got = run_on(io, d.read(tags));
    if (got.at("Bench/D999").quality != Quality::GOOD) state.SkipWithError("bad read");
  }
  state.SetItemsProcessed(state.iterations() * kTags);
  state.counters["tags/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kTags),
                                                benchmark::Counter::kIsRate);
}

void BM_ClientScan(benchmark::State& state) {
  ox::test::eip::FakePlc plc({"--many", std::to_string(kTags)});
  boost::asio::io_context io;
  FastLogix c(io.get_executor(), plc.path(), true, true);
  run_on(io, c.connect_plc());
  const auto names = bench_tag_names();
  for (auto _ : state) {
    auto got = run_on(io, c.read_tags(names));
    if (got.back().error) state.SkipWithError("bad read");
  }
  state.SetItemsProcessed(state.iterations() * kTags);
  state.counters["tags/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kTags),
                                                benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ClientScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DriverScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
