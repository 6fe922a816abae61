// Throughput of the log record path: the cost of a logging call that feeds the
// store's queue, the writer's batch insert into SQLite, and the whole path
// (logger -> handler -> queue -> writer thread "orvantix-logs" -> logs.db).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvantix/logging/logging.hpp"
#include "orvantix/logging/logstore.hpp"
#include "bench/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace lg = ox::log;
using ox::log::logstore::LogDbHandler;
using ox::log::logstore::LogStore;
using ox::log::logstore::LogStoreOptions;

using ox::bench::Folder;

// A store in a fresh folder, fed by its own queue on the root logger.
struct Rig {
  Folder dir;
  std::shared_ptr<LogDbHandler> handler = std::make_shared<LogDbHandler>(50000);
  std::unique_ptr<LogStore> store;

  Rig() {
    lg::root().clear_handlers();
    lg::root().set_level(lg::INFO);
    lg::root().add_handler(handler);
    LogStoreOptions o;
    o.handler = handler.get();
    store = std::make_unique<LogStore>(dir.path() / "logs", dir.path() / "logs.json", o);
    store->stats();  // opens the database and counts its rows
  }
  ~Rig() {
    store->stop();
    lg::root().remove_handler(handler.get());
  }
};

// One logging call on a named logger, as components make them.
void BM_LogCall(benchmark::State& state) {
  Rig rig;
  auto& log = lg::get("orvantix.tags");
  std::int64_t i = 0;
  for (auto _ : state) {
    log.info("tag {} mudou para {:.3f} (qualidade {})", i, 0.5 * static_cast<double>(i), "Good");
    if (++i % 40000 == 0) {
      state.PauseTiming();
      rig.handler->take(50000);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["dropped"] = static_cast<double>(rig.handler->dropped());
}
BENCHMARK(BM_LogCall);

// The writer's work for one full batch: 20000 queued rows in one transaction.
void BM_FlushBatch(benchmark::State& state) {
  Rig rig;
  auto& log = lg::get("orvantix.drivers.modbus");
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < LogStore::BATCH; ++i) log.info("leitura {} do bloco 40001..40120 ok", n++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(rig.store->flush());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(LogStore::BATCH));
}
BENCHMARK(BM_FlushBatch)->Unit(benchmark::kMillisecond);

// The whole path with the writer thread: a producer logs 100000 records (never
// overrunning the queue) and the clock stops when the last one is in logs.db.
void BM_WholePath(benchmark::State& state) {
  Rig rig;
  rig.store->start();
  auto& log = lg::get("orvantix.alarms");
  const std::int64_t per_round = 100000;
  std::int64_t stored_before = rig.store->cached_count().value_or(0);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < per_round; ++i) {
      while (rig.handler->qsize() >= rig.handler->maxsize() - 100) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      log.warning("alarme {} ativo em [default]Linha1/Motor{}", i, i % 50);
    }
    stored_before += per_round;
    while (rig.store->cached_count().value_or(0) < stored_before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  state.SetItemsProcessed(state.iterations() * per_round);
  state.counters["dropped"] = static_cast<double>(rig.handler->dropped());
}
BENCHMARK(BM_WholePath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
