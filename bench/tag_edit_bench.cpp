// Costs of changing tag definitions:
// - the folder guard that every create and every move of a tag runs, one
//   pass over the whole registry: 100,000 tags and a free path (the full
//   pass), once with ASCII folder names and once with accented ones, whose
//   letter case needs the Unicode tables;
// - a batch update of 50,000 description edits through the route (one bulk
//   scope, the answer's views, one save of the definitions file), which holds
//   the event loop for its whole run;
// - batch renames of 1,000 and 8,000 tags among 100,000 through the same
//   route, beside the same number of description edits (the reference): a
//   rename should cost what it touches, so the two stay close and the time
//   per item does not grow with the batch.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "orvantix/api/rest/rest.hpp"
#include "orvantix/api/rest/internal.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/logging/logging.hpp"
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

constexpr int kBatch = 50000;

struct RouteBench {
  ox::bench::Folder folder;
  std::unique_ptr<ox::tags::TagEngine> engine = engine_with("Area");
  ox::Json cfg{{"tags_file", (folder.path() / "tags.json").string()},
               {"projects_dir", (folder.path() / "projects").string()},
               {"scripts_dir", (folder.path() / "scripts").string()}};
  ox::app::AppState app;
  std::shared_ptr<ox::http::Application> application = std::make_shared<ox::http::Application>();
  boost::asio::io_context io;

  RouteBench() {
    ox::log::get("orvantix").set_level(ox::log::ERROR);
    app.engine = engine.get();
    app.config = &cfg;
    // Every caller is let through: the cost measured is the route's own.
    application->set_permission_check(
        [](ox::http::Request&, const std::string&) -> boost::asio::awaitable<void> { co_return; });
    application->router().include(ox::api::tags_router(app));
  }
  std::vector<std::string> first_paths(std::size_t n) const {
    std::vector<std::string> paths;
    for (const auto& t : engine->all_tags()) {
      if (paths.size() == n) break;
      paths.push_back(t->path);
    }
    return paths;
  }
  // False (and the benchmark marked failed) when the route refuses.
  bool post(benchmark::State& state, ox::Json changes) {
    ox::http::Request req;
    req.set_method("POST");
    (void)req.set_target("/api/tags/batch-update");
    req.set_body(ox::Json{{"changes", std::move(changes)}}.dump());
    req.headers().add("content-type", "application/json");
    auto done = boost::asio::co_spawn(io, application->handle(req), boost::asio::use_future);
    io.restart();
    io.run();
    auto res = done.get();
    if (res.status() == 200 && res.body().find("\"ok\":false") == std::string::npos) return true;
    state.SkipWithError(fmt::format("batch refused: {} {}", res.status(), res.body().substr(0, 200)).c_str());
    return false;
  }
};

void BM_BatchUpdate50k(benchmark::State& state) {
  RouteBench b;
  const auto paths = b.first_paths(kBatch);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ox::Json changes = ox::Json::array();
    for (const auto& p : paths) changes.push_back({{"path", p}, {"set", {{"description", fmt::format("r{}", round)}}}});
    ++round;
    state.ResumeTiming();
    if (!b.post(state, std::move(changes))) break;
  }
  state.counters["items"] = kBatch;
}

// Arg 0: batch size; arg 1: 1 renames (each tag moves to a sibling folder and
// back on the next round), 0 edits the description (the reference).
void BM_BatchRename(benchmark::State& state) {
  RouteBench b;
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool rename = state.range(1) != 0;
  const auto paths = b.first_paths(n);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ox::Json changes = ox::Json::array();
    for (const auto& p : paths) {
      const std::string moved = "[default]Moved/" + p.substr(p.find(']') + 1);
      ox::Json set = rename ? ox::Json{{"path", moved}} : ox::Json{{"description", fmt::format("r{}", round)}};
      changes.push_back({{"path", rename && round % 2 ? moved : p}, {"set", std::move(set)}});
      if (rename && round % 2) changes.back()["set"]["path"] = p;
    }
    ++round;
    state.ResumeTiming();
    if (!b.post(state, std::move(changes))) break;
  }
  state.counters["items"] = static_cast<double>(n);
  state.counters["us_per_item"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                                              benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_FolderGuardAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderGuardAccented)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchUpdate50k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BatchRename)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({8000, 0})
    ->Args({8000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_MAIN();
