// Cost of the safe storage rules on files of the sizes a plant server keeps:
// saving 10,000 tag definitions (copy of the previous file, pruning, atomic
// write with its flushes) and a good-copy run over 200 unchanged files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvantix/config/config.hpp"
#include "orvantix/config/safe_files.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/save.hpp"
#include "bench/bench_support.hpp"

namespace fs = std::filesystem;

namespace {

fs::path make_root() { return ox::bench::temp_folder(); }

ox::Json tag_defs(int n) {
  ox::Json defs = ox::Json::array();
  for (int i = 0; i < n; ++i) {
    defs.push_back(ox::Json{
        {"path", fmt::format("[default]Área{}/Linha{}/Motor_{:05}/Corrente", i % 7, i % 31, i)},
        {"kind", "device"},
        {"datatype", "Float"},
        {"source", ox::Json{{"device", "CLP1"}, {"variable", fmt::format("HR{}", i)}}},
        {"eng_unit", "A"},
        {"description", fmt::format("Corrente do motor da bomba de recalque nº {}", i)},
        {"history", ox::Json{{"collection", "TagHistoryProfile1"}}}});
  }
  return defs;
}

void BM_SaveTags10k(benchmark::State& state) {
  const fs::path root = make_root();
  ox::config::set_root_dir(root);
  ox::Json cfg = ox::config::load_config();
  ox::tags::TagEngine engine(cfg["scan_classes"]);
  engine.load(tag_defs(10000));
  std::int64_t second = 1736942400;
  for (auto _ : state) {
    // A distinct second per save, so every save keeps and prunes a copy.
    ox::tags::save_tags(cfg, engine,
                         std::chrono::system_clock::time_point(std::chrono::seconds(second++)));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(fs::file_size(root / "data" / "tags.json")));
  fs::remove_all(root);
  ox::config::set_root_dir({});
}
BENCHMARK(BM_SaveTags10k)->Unit(benchmark::kMillisecond);

void BM_SnapshotUnchanged200(benchmark::State& state) {
  const fs::path root = make_root();
  ox::config::set_root_dir(root);
  ox::Json cfg = ox::config::load_config();
  const std::string body = tag_defs(20).dump(2);
  for (int i = 0; i < 200; ++i) {
    ox::files::atomic_write_bytes(root / "data" / fmt::format("area{}", i % 10) /
                                      fmt::format("f{}.json", i),
                                  body);
  }
  ox::config::Resolve resolve = [](const fs::path& p) { return ox::config::resolve(p); };
  ox::config::safe_files::snapshot(cfg, resolve, root);  // first run writes the copies
  for (auto _ : state) {
    benchmark::DoNotOptimize(ox::config::safe_files::snapshot(cfg, resolve, root));
  }
  fs::remove_all(root);
  ox::config::set_root_dir({});
}
BENCHMARK(BM_SnapshotUnchanged200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
