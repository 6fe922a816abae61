// Throughput of the audit trail: the cost of recording an event on the
// caller's thread (it only queues), and events per second stored in audit.db
// by the worker thread "orvantix-audit", one by one and in batches of alarm
// entries. A listing of a full page is measured too.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvantix/api/audit/audit_api.hpp"
#include "orvantix/audit/audit.hpp"
#include "bench/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using ox::audit::AuditStore;
using ox::audit::Event;
using Json = nlohmann::ordered_json;

using ox::bench::Folder;

Event write_event(int i) {
  Event e;
  e.kind = "write";
  e.user = "operador";
  e.name = "Operador da Linha 1";
  e.station = "192.168.0.15";
  e.client = "view";
  e.target = "[default]Linha1/Valvula" + std::to_string(i % 50);
  e.before = Json(i);
  e.after = Json(i + 1);
  return e;
}

// Caller side: what a route pays per event.
void BM_RecordCall(benchmark::State& state) {
  Folder dir;
  AuditStore store(dir.path() / "audit");
  store.start();
  int i = 0;
  for (auto _ : state) {
    store.record(write_event(i++));
    if (i % 50000 == 0) store.flush();  // keeps the queue below its bound
  }
  store.stop();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordCall);

// Events stored per second: record N single events, then wait until the
// worker has written them all.
void BM_EventsWritten(benchmark::State& state) {
  Folder dir;
  AuditStore store(dir.path() / "audit");
  store.start();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) store.record(write_event(i));
    if (!store.flush(60000)) state.SkipWithError("flush timed out");
  }
  store.stop();
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsWritten)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();

// Batches of 20 alarm entries (one request that changed 20 alarms).
void BM_BatchOf20Written(benchmark::State& state) {
  Folder dir;
  AuditStore store(dir.path() / "audit");
  store.start();
  for (auto _ : state) {
    std::vector<Event> batch;
    for (int i = 0; i < 20; ++i) {
      Event e = write_event(i);
      e.kind = "alarm_config";
      e.detail = "limite alterado · motivo: ajuste";
      batch.push_back(std::move(e));
    }
    store.record_many(std::move(batch));
    store.flush();
  }
  store.stop();
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_BatchOf20Written)->UseRealTime();

// A page of 500 events from a trail of 150000.
void BM_QueryPage(benchmark::State& state) {
  Folder dir;
  AuditStore store(dir.path() / "audit");
  std::vector<Event> many;
  for (int i = 0; i < 150000; ++i) many.push_back(write_event(i));
  store.record_many(std::move(many));
  store.flush();
  ox::audit::QueryOptions o;
  o.start = 0;
  o.end = INT64_MAX / 2;
  for (auto _ : state) benchmark::DoNotOptimize(store.query(o));
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_QueryPage);

// The description of a changing API call: the skip test and up to 59 section
// patterns per request.
void BM_DescribeCall(benchmark::State& state) {
  const char* paths[] = {"/api/projects/Linha%201/screens/main", "/api/devices/PLC1", "/api/foo/bar",
                         "/api/audit/retention"};
  std::size_t i = 0;
  for (auto _ : state) {
    const char* p = paths[i++ % 4];
    benchmark::DoNotOptimize(ox::api::audit_skipped(p));
    benchmark::DoNotOptimize(ox::api::describe("PUT", p));
  }
}
BENCHMARK(BM_DescribeCall);

void BM_DiffText(benchmark::State& state) {
  Json before = Json::parse(R"({"path": "A", "datatype": "Float", "eng_unit": "bar", "eng_low": 0, "eng_high": 10,
    "history": {"enabled": false, "mode": "change"}, "alarms": [{"name": "HI", "sp": 8}],
    "source": {"device": "PLC1", "address": "40001"}})");
  Json after = Json::parse(R"({"path": "A", "datatype": "Float", "eng_unit": "kPa", "eng_low": 0.0, "eng_high": 1000,
    "history": {"enabled": true, "mode": "change"}, "alarms": [{"name": "HI", "sp": 800}],
    "source": {"device": "PLC1", "address": "40003"}})");
  for (auto _ : state) benchmark::DoNotOptimize(ox::api::diff_text(before, after));
}
BENCHMARK(BM_DiffText);

}  // namespace

BENCHMARK_MAIN();
