// Throughput of the JSON reader and writer (and the MessagePack codec) on a
// tag file of 5000 definitions, about the size the server saves and loads.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"
#include "orvantix/base/msgpack.hpp"

namespace {

ox::Json tag_document() {
  ox::Json tags = ox::Json::array();
  for (int i = 0; i < 5000; ++i) {
    tags.push_back(ox::Json{
        {"path", fmt::format("[default]Área{}/Linha{}/Motor_{:04}/Corrente", i % 7, i % 31, i)},
        {"kind", i % 3 == 0 ? "memory" : "device"},
        {"datatype", "Float"},
        {"value", 12.345678 * i + 0.1},
        {"quality", "Good"},
        {"ts", 1718000000123LL + i},
        {"unit", "A"},
        {"description", fmt::format("Corrente do motor da bomba de recalque nº {}", i)},
        {"writable", i % 2 == 0},
        {"alarms", ox::Json::array({ox::Json{{"name", "alto"},
                                             {"setpoint", 80.5 + i % 10},
                                             {"priority", 4},
                                             {"enabled", true}}})},
        {"history", ox::Json{{"enabled", true}, {"deadband", 0.5}, {"max_interval_s", 60}}},
    });
  }
  return ox::Json{{"version", 3}, {"tags", std::move(tags)}};
}

const ox::Json& document() {
  static const ox::Json doc = tag_document();
  return doc;
}

const std::string& file_text() {
  static const std::string text = ox::json::dump_file_text(document());
  return text;
}

void BM_DumpFileText(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = ox::json::dump_file_text(document());
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DumpFileText)->Unit(benchmark::kMillisecond);

void BM_DumpCompact(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = ox::json::dump_compact(document());
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DumpCompact)->Unit(benchmark::kMillisecond);

// The library's own writer (not the reference layout), for comparison only.
void BM_DumpNlohmannBaseline(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = document().dump(2);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DumpNlohmannBaseline)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
  const std::string& text = file_text();
  for (auto _ : state) {
    ox::Json v = ox::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// The library's own (non-strict, recursive) reader, for comparison only.
void BM_ParseNlohmannBaseline(benchmark::State& state) {
  const std::string& text = file_text();
  for (auto _ : state) {
    ox::Json v = ox::Json::parse(text, nullptr, true, false);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseNlohmannBaseline)->Unit(benchmark::kMillisecond);

void BM_MsgpackPack(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = ox::msgpack::pack(document());
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_MsgpackPack)->Unit(benchmark::kMillisecond);

void BM_MsgpackUnpack(benchmark::State& state) {
  const std::string packed = ox::msgpack::pack(document());
  for (auto _ : state) {
    ox::Json v = ox::msgpack::unpack(packed);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packed.size()));
}
BENCHMARK(BM_MsgpackUnpack)->Unit(benchmark::kMillisecond);

// A small WebSocket-sized message, where fixed costs dominate.
void BM_SmallMessageRoundTrip(benchmark::State& state) {
  const std::string text =
      R"({"type":"write","path":"[default]Tanque/Nível","value":42.5,"id":17})";
  for (auto _ : state) {
    ox::Json v = ox::json::parse(text);
    std::string out = ox::json::dump_compact(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SmallMessageRoundTrip);

}  // namespace

BENCHMARK_MAIN();
