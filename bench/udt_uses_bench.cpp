// Cost of asking whether one UDT uses another (done for every UDT of a
// collection when a type is saved or removed). Nested types are usually
// shared: levels of ten members of the next level's type. The flat UDT with
// the same number of UDT members, all of one empty type, is the reference:
// the shared levels should cost about the same per member, not grow with the
// number of routes through them.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvantix/tags/udt.hpp"

namespace {

constexpr int MEMBERS_PER_LEVEL = 10;

ox::Json udt_def(const std::string& name, ox::Json members) {
  return {{"name", name}, {"params", ox::Json::array()}, {"members", std::move(members)}};
}

ox::Json udt_member(int i, const std::string& type) {
  return {{"name", "m" + std::to_string(i)}, {"kind", "udt"}, {"udt", type}};
}

// N0 .. N<depth-1>; every level but the last has ten members of the next.
ox::Json shared_levels(int depth) {
  ox::Json table = ox::Json::object();
  for (int level = 0; level < depth; ++level) {
    ox::Json members = ox::Json::array();
    if (level + 1 < depth)
      for (int i = 0; i < MEMBERS_PER_LEVEL; ++i)
        members.push_back(udt_member(i, "N" + std::to_string(level + 1)));
    table["N" + std::to_string(level)] = udt_def("N" + std::to_string(level), std::move(members));
  }
  return table;
}

// One type holding as many UDT members as the shared levels of `depth` hold.
ox::Json flat(int depth) {
  ox::Json table = ox::Json::object();
  ox::Json members = ox::Json::array();
  for (int i = 0; i < (depth - 1) * MEMBERS_PER_LEVEL; ++i) members.push_back(udt_member(i, "Folha"));
  table["N0"] = udt_def("N0", std::move(members));
  table["Folha"] = udt_def("Folha", ox::Json::array());
  return table;
}

// The target is absent, so every type reachable from N0 is walked.
void run(benchmark::State& state, const ox::Json& table) {
  for (auto _ : state) benchmark::DoNotOptimize(ox::tags::uses_udt(table, "N0", "Nenhum"));
  state.counters["members"] = static_cast<double>((state.range(0) - 1) * MEMBERS_PER_LEVEL);
}

void BM_UsesUdtSharedLevels(benchmark::State& state) {
  run(state, shared_levels(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_UsesUdtSharedLevels)->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond);

void BM_UsesUdtFlatReference(benchmark::State& state) {
  run(state, flat(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_UsesUdtFlatReference)->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
