// Device variable writes through the registry's drivers: the value reaches
// the driver, the read-back shows what the device holds, failures and stopped
// drivers are refused with the driver's text, a standby registry writes
// nothing, and a variable replaced meanwhile keeps its own state.
#include "orvantix/devices/io_write.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "drivers/simulator/simulator.hpp"
#include "orvantix/devices/device_io.hpp"
#include "orvantix/devices/variables.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "tests/drivers/manager_fakes.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::devices {

using namespace ox::drivers;
namespace {

using namespace std::chrono_literals;

// A simulator that keeps what is written (clamped to 100, as a controller
// limiting a setpoint would) and answers it back on reads.
class KeepingDriver : public simulator::SimulatorDriver {
 public:
  using SimulatorDriver::SimulatorDriver;
  asio::awaitable<void> write(DriverTagPtr tag, Value value) override {
    ++writes;
    if (fail) throw DriverError("porta fechada");
    while (hold) co_await sleep_for(1ms);
    if (auto* d = std::get_if<double>(&value)) value = std::min(*d, 100.0);
    held[tag->path] = value;
  }
  asio::awaitable<TagValues> read(std::vector<DriverTagPtr> tags) override {
    TagValues out;
    for (const auto& t : tags) {
      if (silent) continue;
      auto it = held.find(t->path);
      if (it != held.end()) out.insert_or_assign(t->path, TagValue{it->second, Quality::GOOD});
    }
    co_return out;
  }
  std::map<std::string, Value> held;
  int writes = 0;
  bool fail = false;
  bool hold = false;
  bool silent = false;
};

DriverKinds keeping_kinds() {
  DriverKinds k = fakes::standard_kinds();
  k.find("simulator")->create = [](const DeviceConfig& cfg,
                                   const DriverContext&) -> std::shared_ptr<Driver> {
    return std::make_shared<KeepingDriver>(*cfg.record<simulator::SimulatorDeviceConfig>());
  };
  return k;
}

struct Refusal {
  std::string code;
  std::string message;
};

asio::awaitable<Refusal> refusal_of(tags::TagEngine& engine, std::string device, std::string name,
                                    Json raw) {
  try {
    co_await engine.write_variable(device, name, raw);
  } catch (const tags::TagError& e) {
    co_return Refusal{e.code(), e.message()};
  }
  co_return Refusal{};
}

class WriteTest : public ::testing::Test {
 protected:
  WriteTest() {
    tmp.write("data/devices.json", R"([
      {"name": "CLP", "driver": "simulator", "variables": [
        {"name": "sp", "func": "ramp"},
        {"name": "fixo", "func": "ramp"}]}])");
    devices = std::make_unique<DeviceManager>(tmp / "data/devices.json", keeping_kinds());
    devices->load();
    devices->set_active([this] { return !engine.standby.has_value(); });
    attach_devices(engine, *devices);
    engine.load(json::parse(
        R"([{"path": "SP", "kind": "device", "source": {"device": "CLP", "variable": "sp"}}])"));
    // Simulated variables are read-only by rule; this device keeps writes.
    var("sp")->writable = true;
  }
  KeepingDriver& drv() { return dynamic_cast<KeepingDriver&>(*devices->get("CLP")); }
  tags::VariablePtr var(const char* name) { return *engine.variables().find({"CLP", name}); }
  tags::TagPtr tag() { return engine.get(std::string_view("[default]SP")); }

  fakes::PkiFolderGuard pki_back;
  test::TempDir tmp;
  std::unique_ptr<DeviceManager> devices;
  tags::TagEngine engine{json::parse(R"({"Normal": 1000})")};
};

CO_TEST_F(WriteTest, TheTagShowsWhatTheDeviceReadsBackBeforeTheWriteCompletes) {
  co_await devices->start_all();
  test::LogCapture logs;
  co_await engine.write_async("SP", 150);
  EXPECT_EQ(drv().writes, 1);
  // The device kept 100, and that is what the variable and the tag show.
  EXPECT_EQ(var("sp")->value, 100.0);
  EXPECT_EQ(tag()->value, 100.0);
  EXPECT_EQ(tag()->quality, tags::Quality::GOOD);
  EXPECT_EQ(logs.messages(log::INFO, "orvantix.tags"),
            (std::vector<std::string>{"escrita: CLP/sp = 150.0", "escrita: [default]SP = 150"}));

  // No entry in the read-back: bad, although the write itself went through.
  drv().silent = true;
  co_await engine.write_variable("CLP", "sp", 5);
  EXPECT_EQ(drv().writes, 2);
  EXPECT_EQ(var("sp")->quality, tags::Quality::BAD);
  EXPECT_EQ(tag()->error.value_or(""), "sem resposta do driver");
}

CO_TEST_F(WriteTest, DriverFailuresAndStoppedDriversBecomeDeviceErrors) {
  // Not started yet: the registry's drivers are off, nothing is sent.
  test::LogCapture logs;
  Refusal r = co_await refusal_of(engine, "CLP", "sp", 1);
  EXPECT_EQ(r.code, "device_error");
  EXPECT_EQ(r.message, "CLP: driver parado, escrita não enviada");
  EXPECT_EQ(drv().writes, 0);

  co_await devices->start_all();
  drv().fail = true;
  r = co_await refusal_of(engine, "CLP", "sp", 1);
  EXPECT_EQ(r.code, "device_error");
  EXPECT_EQ(r.message, "porta fechada");
  drv().fail = false;

  // Stopped again (as redundancy or an operator does): refused again.
  co_await devices->stop_all();
  r = co_await refusal_of(engine, "CLP", "sp", 1);
  EXPECT_EQ(r.message, "CLP: driver parado, escrita não enviada");
  co_await devices->start_all();

  // A registry told it is not the active server writes nothing either.
  devices->set_active([] { return false; });
  r = co_await refusal_of(engine, "CLP", "sp", 1);
  EXPECT_EQ(r.code, "standby");
  EXPECT_EQ(drv().writes, 1);  // only the failing attempt reached the driver

  // A variable the device does not let be written.
  r = co_await refusal_of(engine, "CLP", "fixo", 1);
  EXPECT_EQ(r.code, "read_only");
  EXPECT_EQ(r.message, "variável somente leitura: CLP/fixo");

  EXPECT_EQ(logs.messages(log::WARNING, "orvantix.tags"),
            (std::vector<std::string>{
                "escrita falhou: CLP/sp = 1.0 (CLP: driver parado, escrita não enviada)",
                "escrita falhou: CLP/sp = 1.0 (porta fechada)",
                "escrita falhou: CLP/sp = 1.0 (CLP: driver parado, escrita não enviada)"}));
}

CO_TEST_F(WriteTest, AVariableReplacedDuringTheWriteKeepsItsOwnState) {
  co_await devices->start_all();
  drv().hold = true;
  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex, "test");
  Task write = tasks.spawn("write", [](tags::TagEngine& e) -> asio::awaitable<void> {
    co_await e.write_variable("CLP", "sp", 42);
  }(engine));
  while (drv().writes == 0) co_await sleep_for(1ms);
  tags::VariablePtr old = var("sp");
  auto fresh = std::make_shared<tags::Variable>(*old);
  fresh->error = "novo";
  engine.variables().put(fresh);
  drv().hold = false;
  co_await write.wait();
  EXPECT_EQ(write.error(), nullptr);
  EXPECT_EQ(std::get<double>(drv().held["CLP/sp"]), 42.0);
  EXPECT_EQ(fresh->error.value_or(""), "novo");
  EXPECT_NE(fresh->value, Json(42.0));
}

}  // namespace
}  // namespace ox::devices
