// Start-up cost of the tag registry: loading 100,000 stored tag definitions
// (memory tags, with some expression and reference tags among them) into a
// fresh engine. Reports the time per load and the memory that the loaded
// engine holds per tag (heap in use and resident set growth).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"

namespace {

constexpr int kTags = 100000;

ox::Json tag_defs(int n) {
  ox::Json defs = ox::Json::array();
  for (int i = 0; i < n; ++i) {
    const std::string path = fmt::format("[default]Área{}/Linha{}/Motor_{:06}/Corrente", i % 7, i % 31, i);
    if (i % 20 == 1) {
      defs.push_back(ox::Json{{"path", path},
                              {"kind", "expression"},
                              {"expression", fmt::format("{{Área0/Linha0/Motor_{:06}/Corrente}} * 2", i - 1)}});
    } else if (i % 20 == 2) {
      defs.push_back(ox::Json{{"path", path},
                              {"kind", "reference"},
                              {"reference", fmt::format("Área{}/Linha{}/Motor_{:06}/Corrente", (i - 2) % 7,
                                                        (i - 2) % 31, i - 2)}});
    } else {
      defs.push_back(ox::Json{{"path", path},
                              {"kind", "memory"},
                              {"datatype", "Float"},
                              {"value", i * 0.5},
                              {"eng_unit", "A"},
                              {"description", fmt::format("Corrente do motor nº {}", i)}});
    }
  }
  return defs;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * 4096;
}

void BM_LoadTagDefinitions100k(benchmark::State& state) {
  ox::log::get("orvantix.tags").set_level(ox::log::ERROR);
  const ox::Json defs = tag_defs(kTags);
  const ox::Json classes = ox::Json::parse(R"({"Rapida": 250, "Normal": 1000, "Lenta": 10000})");
  double heap_per_tag = 0;
  double rss_per_tag = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const std::size_t heap0 = heap_in_use();
    const std::size_t rss0 = resident_bytes();
    auto engine = std::make_unique<ox::tags::TagEngine>(classes);
    state.ResumeTiming();
    engine->load(defs);
    state.PauseTiming();
    heap_per_tag = static_cast<double>(heap_in_use() - heap0) / kTags;
    rss_per_tag = static_cast<double>(resident_bytes() - rss0) / kTags;
    if (engine->tags_by_id().size() != static_cast<std::size_t>(kTags)) state.SkipWithError("tags refused");
    engine.reset();
    state.ResumeTiming();
  }
  state.counters["heap_B_per_tag"] = heap_per_tag;
  state.counters["rss_B_per_tag"] = rss_per_tag;
  state.counters["tags"] = kTags;
}
BENCHMARK(BM_LoadTagDefinitions100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// Lookups in a loaded engine: a stored (canonical) path is found without
// parsing; any other spelling is normalised first.
void BM_GetByPath(benchmark::State& state) {
  ox::log::get("orvantix.tags").set_level(ox::log::ERROR);
  const ox::Json classes = ox::Json::parse(R"({"Normal": 1000})");
  ox::tags::TagEngine engine(classes);
  engine.load(tag_defs(kTags));
  const bool canonical = state.range(0) == 1;
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) {
    const int n = (i * 97) % kTags;
    paths.push_back(canonical ? fmt::format("[default]Área{}/Linha{}/Motor_{:06}/Corrente", n % 7, n % 31, n)
                              : fmt::format(" Área{} / Linha{}/Motor_{:06}/Corrente ", n % 7, n % 31, n));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.get(std::string_view(paths[i++ % paths.size()])));
  }
  state.SetLabel(canonical ? "canonical" : "non-canonical");
}
BENCHMARK(BM_GetByPath)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
