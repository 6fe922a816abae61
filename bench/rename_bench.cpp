// Following tag renames: the brace rewriting of a large text with and
// without references (its cost should not grow with the number of pairs),
// and a whole propagation over 100 projects of 20 JSON files of about 50 KB
// each plus 2,000 scripts, with every file naming the renamed tag (all
// rewritten, each flushed to disk) or one file in twenty. The propagation
// alternates two renames (A -> B, then B -> A) so every run finds the same
// amount of work.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/rename_refs.hpp"

namespace {

using ox::Json;
using ox::tags::RenameMap;
using ox::tags::RenamePair;

std::vector<RenamePair> pairs_of(int n) {
  std::vector<RenamePair> out;
  for (int i = 0; i < n; ++i)
    out.emplace_back(fmt::format("[default]Area{}/Pump{:04}", i % 10, i), fmt::format("[default]Zone{}/Motor{:04}", i % 10, i));
  return out;
}

std::string big_text(int refs, int pairs) {
  std::string s;
  const std::string filler(1024 * 1024 / (refs ? refs : 1) - 30, 'x');
  if (refs == 0) return std::string(1024 * 1024, 'x');
  for (int i = 0; i < refs; ++i) s += fmt::format("{{Area{}/Pump{:04}}} {}", i % 10, i % pairs, filler);
  return s;
}

void BM_TextWithoutBraces(benchmark::State& state) {
  RenameMap m(pairs_of(static_cast<int>(state.range(0))));
  const std::string s = big_text(0, 1);
  for (auto _ : state) benchmark::DoNotOptimize(m.text(s, "default"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_TextWithoutBraces)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_TextWithReferences(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  RenameMap m(pairs_of(pairs));
  const std::string s = big_text(10000, pairs);
  for (auto _ : state) benchmark::DoNotOptimize(m.text(s, "default"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_TextWithReferences)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_Propagation(benchmark::State& state) {
  ox::log::get("orvantix.tags").set_level(ox::log::ERROR);
  ox::bench::Folder dir;
  const auto root = dir.path() / "projects";
  const auto scripts = dir.path() / "scripts";
  // One screen of about 50 KB: 500 widgets, one in 50 naming the renamed
  // tag in the files that name it.
  const int every = 100 / static_cast<int>(state.range(0));
  auto screen_of = [](bool names_it) {
  Json screen = Json::object();
  Json widgets = Json::array();
  for (int i = 0; i < 500; ++i)
    widgets.push_back(Json{{"id", i},
                           {"tag", names_it && i % 50 == 0 ? "Area/A" : fmt::format("Area/T{}", i)},
                           {"text", fmt::format("{{Area/T{}}} bar", i)},
                           {"x", i * 1.5},
                           {"style", "color: #123456; font-size: 12px"}});
  screen["widgets"] = widgets;
  return screen.dump(2);
  };
  const std::string named = screen_of(true);
  const std::string plain = screen_of(false);
  int n = 0;
  for (int p = 0; p < 100; ++p) {
    const auto pdir = root / fmt::format("P{:03}", p);
    std::filesystem::create_directories(pdir / "screens");
    std::ofstream(pdir / "project.json") << "{}";
    for (int f = 0; f < 20; ++f)
      std::ofstream(pdir / "screens" / fmt::format("S{:02}.json", f)) << (n++ % every == 0 ? named : plain);
  }
  std::filesystem::create_directories(scripts);
  for (int i = 0; i < 2000; ++i)
    std::ofstream(scripts / fmt::format("s{:04}.py", i)) << std::string(2000, '#') << "\nread('Area/T1')\n";
  ox::tags::TagEngine engine{Json{{"Normal", 1000}}};
  const std::vector<RenamePair> there{{"[default]Area/A", "[default]Area/B"}};
  const std::vector<RenamePair> back{{"[default]Area/B", "[default]Area/A"}};
  bool flip = false;
  for (auto _ : state) {
    auto p = ox::tags::apply(engine, root, flip ? back : there, scripts);
    benchmark::DoNotOptimize(p);
    flip = !flip;
  }
}
BENCHMARK(BM_Propagation)->Arg(5)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
