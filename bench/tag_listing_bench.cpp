// The parts of the tag listing answer for 10,000 memory tags: one snapshot
// per tag, and the text of the whole answer.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/base/text.hpp"

namespace {

constexpr int kTags = 10000;

struct Fixture {
  Fixture() {
    ox::log::get("orvantix.tags").set_level(ox::log::ERROR);
    for (int i = 0; i < kTags; ++i)
      engine.add_tag(ox::Json{{"path", fmt::format("Área{}/Linha{}/Motor_{:05}/Corrente", i % 7, i % 31, i)},
                              {"datatype", "Float"},
                              {"value", i * 0.25},
                              {"description", "corrente do motor"},
                              {"eng_unit", "A"}},
                     false);
  }
  ox::tags::TagEngine engine{ox::Json{{"Normal", 1000}}};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Snapshots(benchmark::State& state) {
  auto tags = fixture().engine.all_tags();
  for (auto _ : state) {
    for (const auto& t : tags) benchmark::DoNotOptimize(t->snapshot());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tags.size()));
}
BENCHMARK(BM_Snapshots)->Unit(benchmark::kMillisecond);

void BM_ListingText(benchmark::State& state) {
  auto tags = fixture().engine.all_tags();
  ox::Json out = ox::Json::array();
  for (const auto& t : tags) out.push_back(t->snapshot());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = ox::json::dump_compact(out);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListingText)->Unit(benchmark::kMillisecond);

void BM_SortKeys(benchmark::State& state) {
  auto tags = fixture().engine.all_tags();
  for (auto _ : state) {
    std::vector<std::string> keys;
    keys.reserve(tags.size());
    for (const auto& t : tags) keys.push_back(ox::text::lower(t->path));
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_SortKeys)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
