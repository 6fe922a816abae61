// The download and upload of tag definitions for 20,000 tags: the CSV and
// JSON texts of the export, the CSV reader, and the import of the whole table
// back into the engine it came from (every row changes its tag, inside one
// bulk-change block). Each runs on the event-loop thread, so its time is how
// long the loop is held.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvantix/api/rest/internal.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/tag_transfer.hpp"

namespace {

constexpr int kTags = 20000;

std::unique_ptr<ox::tags::TagEngine> engine_with_tags() {
  ox::log::get("orvantix.tags").set_level(ox::log::ERROR);
  auto engine = std::make_unique<ox::tags::TagEngine>(ox::Json::parse(R"({"Normal": 1000})"));
  ox::Json defs = ox::Json::array();
  for (int i = 0; i < kTags; ++i) {
    const std::string path = fmt::format("Área{}/Linha{}/Motor_{:05}/Corrente", i % 7, i % 31, i);
    if (i % 20 == 1) {
      defs.push_back(ox::Json{{"path", path},
                              {"kind", "expression"},
                              {"expression", fmt::format("{{Área0/Linha0/Motor_{:05}/Corrente}} * 2", i - 1)}});
    } else {
      defs.push_back(ox::Json{{"path", path},
                              {"kind", "memory"},
                              {"datatype", "Float"},
                              {"value", i * 0.5},
                              {"eng_unit", "A"},
                              {"description", fmt::format("Corrente do motor nº {}; fase A", i)},
                              {"read_roles", {"Supervisor"}}});
    }
  }
  engine->load(defs);
  return engine;
}

void BM_ExportCsv(benchmark::State& state) {
  auto engine = engine_with_tags();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string csv = ox::tags::export_csv(*engine);
    bytes = csv.size();
    benchmark::DoNotOptimize(csv);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExportCsv)->Unit(benchmark::kMillisecond);

void BM_ExportJson(benchmark::State& state) {
  auto engine = engine_with_tags();
  for (auto _ : state) benchmark::DoNotOptimize(ox::tags::export_json(*engine));
}
BENCHMARK(BM_ExportJson)->Unit(benchmark::kMillisecond);

void BM_ParseCsv(benchmark::State& state) {
  auto engine = engine_with_tags();
  const std::string csv = ox::tags::export_csv(*engine);
  for (auto _ : state) benchmark::DoNotOptimize(ox::tags::parse_csv(csv));
}
BENCHMARK(BM_ParseCsv)->Unit(benchmark::kMillisecond);

void BM_ImportCsvBack(benchmark::State& state) {
  auto engine = engine_with_tags();
  const ox::Json rows = ox::tags::parse_csv(ox::tags::export_csv(*engine));
  for (auto _ : state) {
    ox::Json result = ox::tags::import_defs(*engine, rows);
    if (result["updated"] != kTags) state.SkipWithError("rows refused");
  }
  state.counters["rows"] = kTags;
}
BENCHMARK(BM_ImportCsvBack)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same with the folder guard of the upload route run for every row.
void BM_ImportCsvBackGuarded(benchmark::State& state) {
  auto engine = engine_with_tags();
  const ox::Json rows = ox::tags::parse_csv(ox::tags::export_csv(*engine));
  const auto guard = ox::api::rest_detail::path_guard(*engine);
  for (auto _ : state) {
    ox::Json result = ox::tags::import_defs(*engine, rows, guard);
    if (result["updated"] != kTags) state.SkipWithError("rows refused");
  }
  state.counters["rows"] = kTags;
}
BENCHMARK(BM_ImportCsvBackGuarded)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
