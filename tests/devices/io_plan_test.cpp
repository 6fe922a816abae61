// Read plans per scan class: reuse while nothing changed, rebuild after a
// change of the variable table or of any driver object, grouping per driver
// in table order, and failures listed instead of planned.
#include "orvantix/devices/io_plan.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "drivers/manager.hpp"
#include "orvantix/devices/device_io.hpp"
#include "orvantix/devices/variables.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "tests/drivers/manager_fakes.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::devices {

using namespace ox::drivers;
namespace {

constexpr const char* DEVICES = R"([
  {"name": "A", "driver": "simulator", "variables": [
     {"name": "a1", "func": "ramp"},
     {"name": "a2", "func": "sine", "scan_class": "Lenta"}
  ]},
  {"name": "B", "driver": "simulator", "variables": [
     {"name": "b1", "func": "square"}
  ]},
  {"name": "C", "driver": "simulator", "variables": []}
])";

class PlanTest : public ::testing::Test {
 protected:
  PlanTest() {
    tmp.write("data/devices.json", DEVICES);
    devices = std::make_unique<DeviceManager>(tmp / "data/devices.json", fakes::standard_kinds());
    devices->load();
    attach_devices(engine, *devices);
    engine.load(Json::array());
    // One more variable of A after B's, so that A's group gathers both.
    auto a3 = build_variable(VariableContext::of(engine), "A",
                             json::parse(R"({"name": "a3", "func": "tank"})"));
    engine.variables().put(a3);
  }
  static std::vector<std::string> names(const ReadGroup& g) {
    std::vector<std::string> out;
    for (const auto& [v, t] : g.pairs) out.push_back(v->name + "@" + t->path);
    return out;
  }

  fakes::PkiFolderGuard pki_back;
  test::TempDir tmp;
  std::unique_ptr<DeviceManager> devices;
  tags::TagEngine engine{json::parse(R"({"Normal": 1000, "Lenta": 5000})")};
  ReadPlans plans{engine};
};

TEST_F(PlanTest, GroupsPerDriverInTableOrderAndReusesThePlan) {
  auto plan = plans.read_plan("Normal");
  ASSERT_EQ(plan->groups.size(), 2u);
  EXPECT_EQ(plan->groups[0].driver, devices->drivers().find("A")->driver);
  EXPECT_EQ(names(plan->groups[0]), (std::vector<std::string>{"a1@A/a1", "a3@A/a3"}));
  EXPECT_EQ(plan->groups[0].tags.size(), 2u);
  EXPECT_EQ(names(plan->groups[1]), (std::vector<std::string>{"b1@B/b1"}));
  EXPECT_TRUE(plan->failures.empty());
  EXPECT_EQ(plan->driver_key.size(), 3u);  // C reads nothing but is in the key

  EXPECT_EQ(plans.read_plan("Normal"), plan);
  EXPECT_EQ(plans.builds(), 1u);
  // A change of the tag table alone keeps the plan.
  engine.add_tag(json::parse(R"({"path": "M", "kind": "memory"})"), false);
  EXPECT_EQ(plans.read_plan("Normal"), plan);

  auto slow = plans.read_plan("Lenta");
  ASSERT_EQ(slow->groups.size(), 1u);
  EXPECT_EQ(names(slow->groups[0]), (std::vector<std::string>{"a2@A/a2"}));
  EXPECT_TRUE(plans.read_plan("Rapida")->groups.empty());
}

TEST_F(PlanTest, AnyTableChangeRebuildsAndFailuresAreListed) {
  auto plan = plans.read_plan("Normal");
  engine.variables().touch();
  auto again = plans.read_plan("Normal");
  EXPECT_NE(again, plan);
  EXPECT_EQ(plans.builds(), 2u);

  // A variable whose device is gone: listed with the resolution's message,
  // the others still planned. MQTT and other scan classes never appear.
  auto orphan = std::make_shared<tags::Variable>();
  orphan->device = "Nada";
  orphan->name = "o";
  orphan->sim = json::parse(R"({"func": "ramp"})");
  engine.variables().put(orphan);
  auto mqtt = std::make_shared<tags::Variable>();
  mqtt->device = "Nada";
  mqtt->name = "m";
  mqtt->mqtt = json::parse(R"({"topic": "x"})");
  engine.variables().put(mqtt);
  auto p = plans.read_plan("Normal");
  ASSERT_EQ(p->failures.size(), 1u);
  EXPECT_EQ(p->failures[0].first, orphan);
  EXPECT_EQ(p->failures[0].second, "dispositivo 'Nada' não existe");
  EXPECT_EQ(p->groups.size(), 2u);
}

CO_TEST_F(PlanTest, ReplacingAnyDriverRebuildsEveryScanClass) {
  auto normal = plans.read_plan("Normal");
  auto slow = plans.read_plan("Lenta");
  co_await devices->update("C", json::parse(R"({"description": "nova"})"));
  CO_ASSERT_NE(plans.read_plan("Normal"), normal);
  CO_ASSERT_NE(plans.read_plan("Lenta"), slow);
  // A plan held by a running read outlives its replacement.
  EXPECT_EQ(normal->groups.size(), 2u);
}

TEST(PlanWithoutRegistry, EveryVariableFailsResolution) {
  tags::TagEngine engine{json::parse(R"({"Normal": 1000})")};
  auto v = std::make_shared<tags::Variable>();
  v->device = "X";
  v->name = "v";
  v->sim = json::parse(R"({"func": "ramp"})");
  engine.variables().put(v);
  ReadPlans plans{engine};
  auto p = plans.read_plan("Normal");
  EXPECT_TRUE(p->driver_key.empty());
  EXPECT_TRUE(p->groups.empty());
  ASSERT_EQ(p->failures.size(), 1u);
}

}  // namespace
}  // namespace ox::devices
