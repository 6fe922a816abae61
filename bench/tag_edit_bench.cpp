// The folder guard that every create and every move of a tag runs: one pass
// over the whole registry. Measured on 100,000 tags for a free path (the
// full pass), once with ASCII folder names and once with accented ones,
// whose letter case needs the Unicode tables.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "orvantix/api/rest_internal.hpp"
#include "orvantix/logging.hpp"
#include "orvantix/tags/engine.hpp"

namespace {

constexpr int kTags = 100000;

std::unique_ptr<ox::tags::TagEngine> engine_with(const char* area) {
  ox::log::get("orvantix.tags").set_level(ox::log::ERROR);
  auto engine = std::make_unique<ox::tags::TagEngine>(ox::Json{{"Normal", 1000}});
  ox::Json defs = ox::Json::array();
  for (int i = 0; i < kTags; ++i)
    defs.push_back(ox::Json{{"path", fmt::format("{}{}/Linha{}/Motor_{:06}/Corrente", area, i % 7, i % 31, i)},
                            {"datatype", "Float"}});
  engine->load(defs);
  return engine;
}

void guard(benchmark::State& state, const char* area) {
  auto engine = engine_with(area);
  const ox::Json path = fmt::format("{}3/Nova/Tag", area);
  for (auto _ : state) ox::api::rest_detail::folder_clash(*engine, path);
  state.counters["tags"] = kTags;
}

void BM_FolderGuardAscii(benchmark::State& state) { guard(state, "Area"); }
void BM_FolderGuardAccented(benchmark::State& state) { guard(state, "Área"); }

}  // namespace

BENCHMARK(BM_FolderGuardAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderGuardAccented)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
