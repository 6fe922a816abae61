// Cost of the Modbus hot paths that run on every scan of every device:
// decoding a full read answer into values, encoding a written value, reading
// the users' address texts, and planning a device's read into blocks.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/modbus/address.hpp"
#include "drivers/modbus/codec.hpp"
#include "drivers/modbus/config.hpp"
#include "drivers/modbus/planner.hpp"

namespace {

using namespace ox::drivers::modbus;

// One answer of 120 registers decoded as 60 float32 values in CDAB order.
void BM_DecodeFloat32Block(benchmark::State& state) {
  Registers regs(120);
  for (std::size_t i = 0; i < regs.size(); ++i)
    regs[i] = static_cast<std::uint16_t>(0x4144 + i * 37);
  for (auto _ : state) {
    for (std::size_t i = 0; i < regs.size(); i += 2) {
      benchmark::DoNotOptimize(
          decode(std::span(regs).subspan(i, 2), DataType::FLOAT32, ByteOrder::CDAB));
    }
  }
  state.SetItemsProcessed(state.iterations() * 60);
}
BENCHMARK(BM_DecodeFloat32Block);

// The same answer as 120 int16 values.
void BM_DecodeInt16Block(benchmark::State& state) {
  Registers regs(120);
  for (std::size_t i = 0; i < regs.size(); ++i) regs[i] = static_cast<std::uint16_t>(i * 541);
  for (auto _ : state) {
    for (std::size_t i = 0; i < regs.size(); ++i) {
      benchmark::DoNotOptimize(decode(std::span(regs).subspan(i, 1), DataType::INT16));
    }
  }
  state.SetItemsProcessed(state.iterations() * 120);
}
BENCHMARK(BM_DecodeInt16Block);

void BM_EncodeFloat32(benchmark::State& state) {
  const ox::drivers::Value v = 12.3;
  for (auto _ : state) benchmark::DoNotOptimize(encode(v, DataType::FLOAT32, ByteOrder::DCBA));
}
BENCHMARK(BM_EncodeFloat32);

void BM_ParseAddress(benchmark::State& state) {
  const std::vector<std::string> texts{"HR1", "40001", " hr 125.3 ", "C2000", "310000"};
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(parse_address(t));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(texts.size()));
}
BENCHMARK(BM_ParseAddress);

// A device with state.range(0) variables spread over two units and three
// areas, planned with the default limits.
void BM_PlanReads(benchmark::State& state) {
  std::vector<ModbusTagPtr> tags;
  for (int i = 0; i < state.range(0); ++i) {
    const int kind = i % 3;
    const std::string addr = (kind == 0   ? "C"
                              : kind == 1 ? "IR"
                                          : "HR") +
                             std::to_string(1 + (i * 13) % 20000);
    tags.push_back(std::make_shared<const ModbusTag>(
        ModbusTag::build(addr, addr, kind == 0 ? "bool" : "float32", "ABCD", i % 2)));
  }
  const IsolatedSet isolated{{1, Area::HOLDING_REGISTER, 100}};
  for (auto _ : state) benchmark::DoNotOptimize(plan_reads(tags, 1, 120, 2000, 10, isolated));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlanReads)->Arg(100)->Arg(5000);

}  // namespace

BENCHMARK_MAIN();
