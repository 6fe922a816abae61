#include "drivers/modbus/planner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ox::drivers::modbus {
namespace {

ModbusTagPtr tag(const std::string& address, const char* type = "uint16",
                 std::optional<std::int64_t> unit = {}) {
  return std::make_shared<const ModbusTag>(ModbusTag::build(address, address, type, "ABCD", unit));
}

std::vector<ModbusTagPtr> registers(const char* prefix, int first, int last) {
  std::vector<ModbusTagPtr> out;
  for (int n = first; n <= last; ++n)
    out.push_back(tag(prefix + std::to_string(n), prefix[0] == 'C' ? "bool" : "uint16"));
  return out;
}

// "unit/area/start/count: paths" per block, to compare whole plans at once.
std::vector<std::string> show(const std::vector<ReadBlock>& blocks, bool with_paths = true) {
  std::vector<std::string> out;
  for (const auto& b : blocks) {
    std::string s = std::to_string(b.unit_id) + "/" + std::string(to_string(b.area)) + "/" +
                    std::to_string(b.start) + "/" + std::to_string(b.count);
    if (with_paths) {
      s += ":";
      for (const auto& t : b.tags) s += " " + t->path;
    }
    out.push_back(s);
  }
  return out;
}

using Strings = std::vector<std::string>;

struct Limits {
  int max_registers = 120;
  int max_bits = 2000;
  int max_gap = 10;
};

std::vector<ReadBlock> plan(const std::vector<ModbusTagPtr>& tags, Limits l = {},
                            const IsolatedSet& iso = {}) {
  return plan_reads(tags, 1, l.max_registers, l.max_bits, l.max_gap, iso);
}

TEST(ModbusPlanner, JoinsNeighboursWithinGapAndSize) {
  struct Case {
    const char* name;
    std::vector<ModbusTagPtr> tags;
    Limits limits;
    Strings want;
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"float between",
       {tag("HR40"), tag("HR5", "float32"), tag("HR2"), tag("HR1")},
       {},
       {"1/holding_register/0/6: HR1 HR2 HR5", "1/holding_register/39/1: HR40"}},
      {"adjacent with no gap",
       {tag("HR1"), tag("HR2")},
       {120, 2000, 0},
       {"1/holding_register/0/2: HR1 HR2"}},
      {"one unused address with no gap",
       {tag("HR1"), tag("HR3")},
       {120, 2000, 0},
       {"1/holding_register/0/1: HR1", "1/holding_register/2/1: HR3"}},
      {"ten unused addresses",
       {tag("HR1"), tag("HR12")},
       {},
       {"1/holding_register/0/12: HR1 HR12"}},
      {"eleven unused addresses",
       {tag("HR1"), tag("HR13")},
       {},
       {"1/holding_register/0/1: HR1", "1/holding_register/12/1: HR13"}},
      {"overlap",
       {tag("HR11"), tag("HR10", "int32")},
       {120, 2000, 0},
       {"1/holding_register/9/2: HR10 HR11"}},
      {"bits of one register",
       {tag("HR10.5", "bool"), tag("HR10"), tag("HR10.3", "bool")},
       {120, 2000, 0},
       {"1/holding_register/9/1: HR10.5 HR10 HR10.3"}},
      {"longer than the limit",
       {tag("HR1", "float32"), tag("HR3")},
       {1, 2000, 10},
       {"1/holding_register/0/2: HR1", "1/holding_register/2/1: HR3"}},
      {"bit areas use max_bits",
       {tag("C1", "bool"), tag("C5", "bool"), tag("DI1", "bool")},
       {1, 5, 10},
       {"1/coil/0/5: C1 C5", "1/discrete_input/0/1: DI1"}},
      {"input registers", {tag("IR2"), tag("30001")}, {}, {"1/input_register/0/2: 30001 IR2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(show(plan(c.tags, c.limits)), c.want) << c.name;
}

TEST(ModbusPlanner, SizeLimitsCountTheWholeSpan) {
  auto hr = registers("HR", 1, 125);
  EXPECT_EQ(show(plan(hr, {125, 2000, 10}), false), Strings{"1/holding_register/0/125"});
  hr.push_back(tag("HR126"));
  EXPECT_EQ(show(plan(hr, {125, 2000, 1000}), false),
            (Strings{"1/holding_register/0/125", "1/holding_register/125/1"}));

  auto mixed = registers("HR", 1, 124);
  mixed.push_back(tag("HR125", "float32"));
  EXPECT_EQ(show(plan(mixed, {125, 2000, 10}), false),
            (Strings{"1/holding_register/0/124", "1/holding_register/124/2"}));

  EXPECT_EQ(show(plan(registers("C", 1, 2001), {125, 2000, 10}), false),
            (Strings{"1/coil/0/2000", "1/coil/2000/1"}));

  // Unused addresses count against the limit too.
  EXPECT_EQ(show(plan({tag("HR1"), tag("HR10")}, {9, 2000, 10}), false),
            (Strings{"1/holding_register/0/1", "1/holding_register/9/1"}));
  EXPECT_EQ(show(plan({tag("HR1"), tag("HR10")}, {10, 2000, 10}), false),
            Strings{"1/holding_register/0/10"});
}

TEST(ModbusPlanner, UnitsAndAreasNeverShareABlock) {
  const std::vector<ModbusTagPtr> tags{
      tag("IR1", "uint16", 2), tag("HR1", "uint16", 2),
      tag("C1", "bool", 2),    tag("IR1"),
      tag("HR2", "uint16", 0), tag("HR1"),
      tag("C1", "bool"),       tag("HR2", "uint16", 1),
  };
  EXPECT_EQ(show(plan(tags)), (Strings{
                                  "0/holding_register/1/1: HR2",
                                  "1/coil/0/1: C1",
                                  "1/holding_register/0/2: HR1 HR2",
                                  "1/input_register/0/1: IR1",
                                  "2/coil/0/1: C1",
                                  "2/holding_register/0/1: HR1",
                                  "2/input_register/0/1: IR1",
                              }));
}

TEST(ModbusPlanner, IsolatedAddressesAreReadAlone) {
  const IsolatedSet iso{{1, Area::HOLDING_REGISTER, 1}};
  EXPECT_EQ(show(plan({tag("HR3"), tag("HR2"), tag("HR1")}, {}, iso)),
            (Strings{"1/holding_register/0/1: HR1", "1/holding_register/1/1: HR2",
                     "1/holding_register/2/1: HR3"}));
  // A value and one of its bits at an isolated offset: one block each.
  EXPECT_EQ(show(plan({tag("HR2.4", "bool"), tag("HR2")}, {}, iso)),
            (Strings{"1/holding_register/1/1: HR2.4", "1/holding_register/1/1: HR2"}));
  // The key holds the unit and the area: other units and areas still join.
  EXPECT_EQ(show(plan({tag("HR1", "uint16", 2), tag("HR2", "uint16", 2), tag("IR1"), tag("IR2")},
                      {}, iso)),
            (Strings{"1/input_register/0/2: IR1 IR2", "2/holding_register/0/2: HR1 HR2"}));
  // A 32-bit variable starting at the isolated offset is read whole.
  EXPECT_EQ(show(plan({tag("HR1"), tag("HR2", "float32"), tag("HR4")}, {}, iso)),
            (Strings{"1/holding_register/0/1: HR1", "1/holding_register/1/2: HR2",
                     "1/holding_register/3/1: HR4"}));
}

TEST(ModbusPlanner, EveryTagLiesInsideExactlyOneBlock) {
  std::vector<ModbusTagPtr> tags;
  for (int i = 0; i < 300; ++i) {
    const char* type = i % 3 == 0 ? "float32" : i % 5 == 0 ? "float64" : "int16";
    tags.push_back(tag("HR" + std::to_string(1 + (i * 7919) % 3000), type,
                       i % 4 == 0 ? std::optional<std::int64_t>(2) : std::nullopt));
  }
  const IsolatedSet iso{{1, Area::HOLDING_REGISTER, 700}, {2, Area::HOLDING_REGISTER, 1500}};
  std::size_t seen = 0;
  for (const auto& b : plan(tags, {60, 2000, 5}, iso)) {
    ASSERT_FALSE(b.tags.empty());
    int lo = 1 << 30;
    int hi = -1;
    for (const auto& t : b.tags) {
      EXPECT_EQ(t->unit_id.value_or(1), b.unit_id);
      lo = std::min(lo, t->address.offset);
      hi = std::max(hi, t->address.offset + t->count() - 1);
    }
    EXPECT_EQ(lo, b.start);
    EXPECT_EQ(hi, b.end());
    EXPECT_TRUE(b.count <= 60 || b.tags.size() == 1);
    seen += b.tags.size();
  }
  EXPECT_EQ(seen, tags.size());
}

}  // namespace
}  // namespace ox::drivers::modbus
