// One scan of a scan class: every device read at once, each answer applied
// when it comes, a failing device marking only its own variables, and
// answers for variables removed meanwhile, or arriving after the scan ended,
// dropped.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvantix/devices/io_plan.hpp"
#include "orvantix/devices/io_read.hpp"
#include "drivers/manager.hpp"
#include "drivers/simulator/simulator.hpp"
#include "orvantix/devices/device_io.hpp"
#include "orvantix/devices/variables.hpp"
#include "orvantix/async/sync.hpp"
#include "orvantix/async/task.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "tests/drivers/manager_fakes.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::devices {

using namespace ox::drivers;
namespace {

using namespace std::chrono_literals;

// A simulator whose reads the test holds, fails or lets through.
class HeldDriver : public simulator::SimulatorDriver {
 public:
  using SimulatorDriver::SimulatorDriver;
  asio::awaitable<TagValues> read(std::vector<DriverTagPtr> tags) override {
    ++reads;
    if (fail) throw std::runtime_error("porta fechada");
    while (hold) co_await sleep_for(1ms);
    co_return co_await SimulatorDriver::read(std::move(tags));
  }
  int reads = 0;
  bool fail = false;
  bool hold = false;
};

DriverKinds held_kinds() {
  DriverKinds k = fakes::standard_kinds();
  k.find("simulator")->create = [](const DeviceConfig& cfg, const DriverContext&) -> std::shared_ptr<Driver> {
    return std::make_shared<HeldDriver>(*cfg.record<simulator::SimulatorDeviceConfig>());
  };
  return k;
}

class ScanTest : public ::testing::Test {
 protected:
  ScanTest() {
    tmp.write("data/devices.json", R"([
      {"name": "A", "driver": "simulator", "variables": [{"name": "a", "func": "ramp", "min": 0, "max": 10}]},
      {"name": "B", "driver": "simulator", "variables": [{"name": "b", "func": "ramp", "min": 0, "max": 10}]}])");
    devices = std::make_unique<DeviceManager>(tmp / "data/devices.json", held_kinds());
    devices->load();
    attach_devices(engine, *devices);
    engine.load(json::parse(R"([{"path": "TA", "kind": "device", "source": {"device": "A", "variable": "a"}},
                                {"path": "TB", "kind": "device", "source": {"device": "B", "variable": "b"}}])"));
  }
  HeldDriver& drv(const char* name) { return dynamic_cast<HeldDriver&>(*devices->get(name)); }
  tags::VariablePtr var(const char* device, const char* name) { return *engine.variables().find({device, name}); }

  fakes::PkiFolderGuard pki_back;
  test::TempDir tmp;
  std::unique_ptr<DeviceManager> devices;
  tags::TagEngine engine{json::parse(R"({"Normal": 1000})")};
  ReadPlans plans{engine};
};

CO_TEST_F(ScanTest, AFailingDeviceMarksOnlyItsOwnVariables) {
  co_await devices->start_all();
  drv("B").fail = true;
  TaskGroup reads(co_await asio::this_coro::executor, "reads");
  co_await read_planned(engine, plans, "Normal", reads);
  co_await reads.stop(1s);
  EXPECT_EQ(drv("A").reads, 1);
  EXPECT_EQ(var("A", "a")->quality, tags::Quality::GOOD);
  EXPECT_EQ(var("B", "b")->quality, tags::Quality::BAD);
  EXPECT_EQ(var("B", "b")->error.value_or(""), "erro no driver: porta fechada");
  EXPECT_EQ(engine.get(std::string_view("[default]TB"))->quality, tags::Quality::BAD);
}

CO_TEST_F(ScanTest, AnswersOfVariablesRemovedDuringTheReadAreDropped) {
  co_await devices->start_all();
  drv("B").hold = true;
  TaskGroup tasks(co_await asio::this_coro::executor, "test");
  Task scan = tasks.spawn("scan", read_planned(engine, plans, "Normal", tasks));
  while (drv("B").reads == 0) co_await sleep_for(1ms);
  // While B is read, its variable is replaced by a new object.
  tags::VariablePtr old = var("B", "b");
  auto fresh = std::make_shared<tags::Variable>(*old);
  fresh->error = "novo";
  engine.variables().put(fresh);
  drv("B").hold = false;
  co_await scan.wait();
  co_await tasks.stop(1s);
  EXPECT_EQ(var("B", "b"), fresh);
  EXPECT_EQ(fresh->error.value_or(""), "novo");
  EXPECT_EQ(var("A", "a")->quality, tags::Quality::GOOD);
}

CO_TEST_F(ScanTest, AnAnswerAfterTheScanWasCancelledReachesNothing) {
  co_await devices->start_all();
  drv("A").hold = true;
  drv("B").hold = true;
  TaskGroup tasks(co_await asio::this_coro::executor, "test");
  const auto before = var("A", "a")->timestamp;
  Task scan = tasks.spawn("scan", read_planned(engine, plans, "Normal", tasks));
  while (drv("A").reads == 0 || drv("B").reads == 0) co_await sleep_for(1ms);
  scan.cancel();
  co_await scan.wait();
  drv("A").hold = false;
  drv("B").hold = false;
  co_await tasks.stop(1s);
  EXPECT_EQ(var("A", "a")->timestamp, before);
  EXPECT_NE(var("B", "b")->quality, tags::Quality::BAD);
}

}  // namespace
}  // namespace ox::devices
