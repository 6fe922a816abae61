// Evaluations per second of compiled tag expressions against a getter that
// looks tags up in a hash map (as the tag engine does), plus compile costs.
// The "allocs/eval" counter shows the heap allocations of one evaluation.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <unordered_map>

#include "orvantix/tags/expr.hpp"

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}

// Counting replacements of the global allocation functions (malloc-backed on
// both sides, which the inliner cannot see through).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using ox::tags::expr::compile_expr;
using ox::tags::expr::compile_uncached;
using ox::tags::expr::CompiledPtr;
using ox::tags::expr::Getter;
using ox::tags::expr::Value;

struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

class MapGetter final : public Getter {
 public:
  MapGetter() {
    values_.emplace("a", Value(7.5));
    values_.emplace("b", Value(std::int64_t{12}));
    values_.emplace("a.Quality", Value("Good"));
    values_.emplace("s", Value("Bomba"));
  }
  Value get(std::string_view path, bool) override {
    const auto it = values_.find(path);
    return it == values_.end() ? Value() : it->second;
  }

 private:
  std::unordered_map<std::string, Value, Hash, std::equal_to<>> values_;
};

void run_expression(benchmark::State& state, const char* text) {
  const CompiledPtr c = compile_expr(text);
  MapGetter get;
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    Value v = c->run(get);
    benchmark::DoNotOptimize(v);
  }
  state.counters["allocs/eval"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                                                     static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

void BM_EvalTypical(benchmark::State& state) {
  run_expression(state, "{a} * 2 + {b} / 3 > 10 ? 'alto' : 'baixo'");
}
BENCHMARK(BM_EvalTypical);

// The two getter calls of the typical expression alone, for reference.
void BM_GetterBaseline(benchmark::State& state) {
  MapGetter get;
  Getter& g = get;
  for (auto _ : state) {
    Value a = g.get("a", false);
    Value b = g.get("b", false);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetterBaseline);

void BM_EvalArithmetic(benchmark::State& state) {
  run_expression(state, "({a} - 4) * 1.8 + 32 + {b} % 5");
}
BENCHMARK(BM_EvalArithmetic);

void BM_EvalFunctionsNumeric(benchmark::State& state) {
  run_expression(state,
                 "clamp(round(sqrt(abs({a})) + log10(max({b}, 1)) * sin({a}), 2), 0, 100) + "
                 "(getBit({b}, 2) ? pow(2, 3) : floor({a})) + if(isGood({a}), 1, 0)");
}
BENCHMARK(BM_EvalFunctionsNumeric);

void BM_EvalFunctionsText(benchmark::State& state) {
  run_expression(state,
                 "numberFormat({a} * 1000, '#,##0.00') + ' ' + upper(left(concat('tag-', {s}), "
                 "8)) + ' ' + format({b} / 7, 3) + switch({b}, 12, 'doze', 'outro')");
}
BENCHMARK(BM_EvalFunctionsText);

void BM_CompileCacheHit(benchmark::State& state) {
  const char* text = "{a} * 2 + {b} / 3 > 10 ? 'alto' : 'baixo'";
  compile_expr(text);
  for (auto _ : state) {
    CompiledPtr c = compile_expr(text);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompileCacheHit);

void BM_CompileUncached(benchmark::State& state) {
  const char* text =
      "if({Area/Motor_1/Corrente} > 80, round({Area/Motor_1/Temp} * 1.8 + 32, 1), 0)";
  for (auto _ : state) {
    CompiledPtr c = compile_uncached(text);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompileUncached);

}  // namespace

BENCHMARK_MAIN();
