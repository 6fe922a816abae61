// Start-up cost of UDT instances: loading stored instance records of a UDT
// with parameters and five members into a fresh engine (every member tag
// built, every instance path checked against the others).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/collections.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"

namespace {

std::shared_ptr<ox::tags::TagCollections> store_with_motor() {
  auto c = std::make_shared<ox::tags::TagCollections>();
  c->load();
  c->items()["default"]["udts"] = ox::json::parse(R"([{"name": "Motor",
    "params": [{"name": "Base", "type": "number", "default": 40001}, {"name": "Unid", "default": "A"}],
    "members": [{"name": "Corrente", "datatype": "Float", "eng_unit": "{Unid}"},
                {"name": "Ligado", "datatype": "Bool", "value": false},
                {"name": "Endereco", "datatype": "Int", "value": "{Base+10}"},
                {"name": "Info/Nome", "datatype": "String", "value": "{Instancia} em {Caminho}"},
                {"name": "Info/Horas", "datatype": "Int", "value": 0}]}])");
  return c;
}

ox::Json instance_defs(int n) {
  ox::Json defs = ox::Json::array();
  for (int i = 0; i < n; ++i)
    defs.push_back(
        ox::Json{{"path", fmt::format("[default]Área{}/Linha{}/Motor_{:06}", i % 7, i % 31, i)},
                 {"kind", "instance"},
                 {"udt", "Motor"},
                 {"params", {{"Base", i}}}});
  return defs;
}

void BM_LoadInstances(benchmark::State& state) {
  ox::log::get("orvantix.tags").set_level(ox::log::ERROR);
  const ox::Json defs = instance_defs(static_cast<int>(state.range(0)));
  const ox::Json classes = ox::json::parse(R"({"Normal": 1000})");
  for (auto _ : state) {
    ox::tags::TagEngine engine(classes, store_with_motor());
    engine.load(defs);
    benchmark::DoNotOptimize(engine.tags_by_id().size());
  }
  state.counters["instances/s"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LoadInstances)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
