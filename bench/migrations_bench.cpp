// Cost of the start-up data migrations on a plant-sized installation of
// 10,000 tags and 1,000 screens: the run that every start makes on current
// data (it must stay well below the rest of the start and write nothing), and
// the one-time conversion of the same data in the oldest layout.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "orvantix/config/config.hpp"
#include "orvantix/config/migrations/migrations.hpp"
#include "orvantix/files/store.hpp"
#include "bench/bench_support.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int TAGS = 10000;
constexpr int PROJECTS = 10;
constexpr int SCREENS_PER_PROJECT = 100;

fs::path make_root() { return ox::bench::temp_folder(); }

ox::Json screen(int i, bool old) {
  ox::Json comps = ox::Json::array();
  for (int c = 0; c < 20; ++c) {
    ox::Json props = {{"tag", fmt::format("Área{}/Motor_{:05}/Corrente", c, i)}, {"x", c * 10}};
    if (old && c == 0) props["text"] = "{Sistema/CPU} %";
    if (old && c == 1) props["view"] = "detalhe";
    comps.push_back(ox::Json{{"type", c == 2 ? "alarm_history" : "label"}, {"props", props}});
  }
  return ox::Json{{"components", comps}};
}

// A data folder and projects folder in the oldest layout (`old`) or current.
void fill(const fs::path& root, bool old) {
  ox::Json defs = ox::Json::array();
  for (int i = 0; i < TAGS; ++i) {
    ox::Json t = {{"path", fmt::format("Área{}/Motor_{:05}/Corrente", i % 7, i)},
                  {"datatype", "Float"},
                  {"description", fmt::format("Corrente do motor nº {}", i)}};
    if (old) {
      t["kind"] = "modbus";
      t["modbus"] = {{"device", "CLP1"}, {"address", fmt::format("HR{}", i)}};
      t["history"] = {{"store", "Orvantix"}};
    } else {
      t["path"] = "[default]" + t["path"].get<std::string>();
      t["kind"] = "device";
      t["source"] = {{"device", "CLP1"}, {"variable", fmt::format("HR{}", i)}};
      t["history"] = {{"collection", "TagHistoryProfile1"}};
    }
    defs.push_back(std::move(t));
  }
  ox::files::atomic_write_json(root / "data/tags.json", defs);
  ox::files::atomic_write_json(
      root / "data/devices.json",
      ox::Json::parse(R"([{"name": "CLP1", "driver": "modbus_tcp", "variables": []}])"));
  const ox::Json registry =
      ox::Json::parse(R"([{"name": "Orvantix", "description": "History Store padrão"}])");
  ox::files::atomic_write_json(
      root / (old ? "data/history_stores.json" : "data/tag_history_collections.json"), registry);
  if (!old) ox::files::atomic_write_json(root / "data/tag_collections.json", ox::Json::array());
  for (int p = 0; p < PROJECTS; ++p) {
    const fs::path dir = root / "projects" / fmt::format("P{}", p);
    ox::files::atomic_write_json(dir / "project.json", old ? ox::Json{{"default_view", "s0"}}
                                                           : ox::Json{{"default_screen", "s0"}});
    for (int s = 0; s < SCREENS_PER_PROJECT; ++s)
      ox::files::atomic_write_json(dir / (old ? "views" : "screens") / fmt::format("s{}.json", s),
                                   screen(s, old));
  }
}

void run(benchmark::State& state, bool old) {
  const fs::path root = make_root();
  ox::config::set_root_dir(root);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root / "data");
    fs::remove_all(root / "projects");
    fill(root, old);
    ox::Json cfg = ox::config::load_config();
    ox::Json defs = ox::config::load_tag_defs(cfg);
    state.ResumeTiming();
    auto r = ox::config::migrations::run_migrations(cfg, defs);
    benchmark::DoNotOptimize(r);
  }
  fs::remove_all(root);
  ox::config::set_root_dir({});
}

void BM_MigrationsEveryStart(benchmark::State& state) { run(state, false); }
void BM_MigrationsOldestLayout(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_MigrationsEveryStart)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MigrationsOldestLayout)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
