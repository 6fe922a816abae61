// The path of every polled value: TagEngine::update on 100,000 memory tags
// with ten value listeners attached. Reports updates per second and the heap
// allocations each update makes (counted by the replaced operator new below),
// for an update that changes the value, one that the deadband filters out,
// and one that arrives as text and is converted; and the cost of the memory
// values' save check on the same tags.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <vector>

#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"

namespace {

std::atomic<std::uint64_t> g_allocs{0};

}  // namespace

// Every allocation of the process passes here, so the benchmark can count
// what one update costs the heap.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return ::operator new(n, t);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kTags = 100000;
constexpr int kListeners = 10;

struct Fixture {
  Fixture() {
    ox::log::get("orvantix.tags").set_level(ox::log::ERROR);
    ox::Json defs = ox::Json::array();
    for (int i = 0; i < kTags; ++i)
      defs.push_back(
          ox::Json{{"path", fmt::format("Área{}/Linha{}/Motor_{:06}/Corrente", i % 7, i % 31, i)},
                   {"datatype", "Float"},
                   {"value", 0.0},
                   {"deadband", 0.5}});
    engine.load(defs);
    for (const auto& [id, t] : engine.tags_by_id()) tags.push_back(t);
    for (int i = 0; i < kListeners; ++i)
      engine.add_listener(
          [this](const ox::tags::TagPtr& t) { seen += static_cast<std::uint64_t>(t->id); });
  }
  ox::tags::TagEngine engine{ox::json::parse(R"({"Normal": 1000})")};
  std::vector<ox::tags::TagPtr> tags;
  std::uint64_t seen = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs `value_of(round, tag)` into every tag in turn and reports the rate and the
// allocations per update.
template <class ValueOf>
void run_updates(benchmark::State& state, ValueOf value_of) {
  Fixture& f = fixture();
  std::uint64_t round = 0;
  std::size_t i = 0;
  std::uint64_t changed = 0;
  const std::uint64_t allocs_before = g_allocs.load();
  for (auto _ : state) {
    if (i == f.tags.size()) {
      i = 0;
      ++round;
    }
    const ox::tags::TagPtr& tag = f.tags[i++];
    changed += f.engine.update(tag, value_of(round, *tag)) ? 1 : 0;
  }
  const double n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_update"] = static_cast<double>(g_allocs.load() - allocs_before) / n;
  state.counters["changed_share"] = static_cast<double>(changed) / n;
  benchmark::DoNotOptimize(f.seen);
}

void BM_UpdateChanged(benchmark::State& state) {
  // Each round moves every tag by 1.0, beyond its 0.5 deadband.
  run_updates(state, [](std::uint64_t round, const ox::tags::Tag&) {
    return ox::Json(static_cast<double>(round + 1));
  });
}

void BM_UpdateWithinDeadband(benchmark::State& state) {
  // A quarter above the stored value: never beyond the 0.5 deadband.
  run_updates(state, [](std::uint64_t, const ox::tags::Tag& t) {
    return ox::Json(t.value.get<double>() + 0.25);
  });
}

void BM_UpdateFromText(benchmark::State& state) {
  static const ox::Json texts[2] = {ox::Json("1.234,5"), ox::Json("1.236,5")};
  run_updates(state, [](std::uint64_t round, const ox::tags::Tag&) -> const ox::Json& {
    return texts[round % 2];
  });
}

// One turn of the memory-value save loop with 100,000 persistent memory
// tags: a check that finds nothing changed, and a change followed by the
// write of the whole file (flushed to disk).
struct MemoryFixture {
  MemoryFixture() {
    char dir_template[] = "/tmp/tag_update_bench_XXXXXX";
    if (const char* d = mkdtemp(dir_template)) dir = d;
    fixture().engine.memory_file = dir / "memory_values.json";
    fixture().engine.restore_memory();
  }
  ~MemoryFixture() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

MemoryFixture& memory_fixture() {
  static MemoryFixture f;
  return f;
}

void BM_MemoryCheckSteady(benchmark::State& state) {
  Fixture& f = fixture();
  memory_fixture();
  f.engine.save_memory(true);
  for (auto _ : state) benchmark::DoNotOptimize(f.engine.save_memory());
  state.SetItemsProcessed(state.iterations());
}

void BM_MemorySaveAfterChange(benchmark::State& state) {
  Fixture& f = fixture();
  memory_fixture();
  double v = 0.0;
  for (auto _ : state) {
    f.engine.update(f.tags[12345], v += 1.0);
    benchmark::DoNotOptimize(f.engine.save_memory());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_MemoryCheckSteady)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemorySaveAfterChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateChanged);
BENCHMARK(BM_UpdateWithinDeadband);
BENCHMARK(BM_UpdateFromText);

BENCHMARK_MAIN();
