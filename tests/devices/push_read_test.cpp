// Variables of devices that push their data (MQTT): a broker's message
// reaches the variable and its tag through the driver's notice, the push
// loop reads them without notices too, a cold standby marks them Bad
// without reading, and a notice after the device layer is gone is ignored.
#include <gtest/gtest.h>

#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "drivers/mqtt/client.hpp"
#include "drivers/mqtt/driver.hpp"
#include "drivers/mqtt/kinds.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/devices/device_io.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "tests/drivers/manager_fakes.hpp"
#include "tests/drivers/mqtt/mqtt_mosquitto.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::devices {

using namespace ox::drivers;
namespace {

DriverKinds push_kinds() {
  DriverKinds k = fakes::standard_kinds();
  mqtt::register_kinds(k);
  return k;
}

template <class F>
asio::awaitable<bool> push_eventually(F cond) {
  for (int i = 0; i < 250; ++i) {
    if (cond()) co_return true;
    co_await sleep_for(std::chrono::milliseconds(20));
  }
  co_return cond();
}

class PushRead : public ::testing::Test {
 protected:
  PushRead() {
    tmp.write("data/devices.json", fmt::format(R"([
      {{"name": "M", "driver": "mqtt", "host": "127.0.0.1", "port": {}, "username": "operador",
        "password": "s3nha", "reconnect_delay": 0.2,
        "variables": [{{"name": "nivel", "topic": "planta/nivel", "json_path": "v", "datatype": "Float"}}]}}])",
                                               broker.port));
    devices = std::make_unique<DeviceManager>(tmp / "data/devices.json", push_kinds());
    devices->load();
    attach_devices(engine, *devices);
    engine.load(json::parse(R"([{"path": "TN", "kind": "device", "source": {"device": "M", "variable": "nivel"}}])"));
  }
  mqtt::MqttDriver& drv() { return dynamic_cast<mqtt::MqttDriver&>(*devices->get("M")); }
  tags::VariablePtr nivel() { return *engine.variables().find({"M", "nivel"}); }

  asio::awaitable<void> publish(std::string payload) {
    mqtt::MqttOptions o;
    o.client_id = "publicador";
    o.username = "operador";
    o.password = "s3nha";
    mqtt::MqttClient c(co_await asio::this_coro::executor, "127.0.0.1", broker.port, std::move(o));
    co_await c.connect();
    co_await c.publish("planta/nivel", payload, 1);
    co_await c.disconnect();
  }

  test::TempDir dir;
  test::mqtt::Mosquitto broker{dir, test::mqtt::BrokerSettings{}};
  fakes::PkiFolderGuard pki_back;
  test::TempDir tmp;
  std::unique_ptr<DeviceManager> devices;
  tags::TagEngine engine{json::parse(R"({"Normal": 1000})")};
};

CO_TEST_F(PushRead, MessagesReachTheTagThroughTheNotice) {
  co_await devices->start_all();
  co_await engine.start();
  // The first pass of the push loop resolves the variable and hooks the driver.
  CO_ASSERT_TRUE(co_await push_eventually([&] { return static_cast<bool>(drv().on_data); }));
  CO_ASSERT_TRUE(co_await push_eventually([&] { return drv().subscribed().contains("planta/nivel"); }));
  co_await publish(R"({"v": 12.5})");
  CO_ASSERT_TRUE(co_await push_eventually([&] { return nivel()->quality == tags::Quality::GOOD; }));
  EXPECT_EQ(nivel()->value, 12.5);
  EXPECT_EQ(engine.get(std::string_view("[default]TN"))->value, 12.5);
  co_await publish(R"({"v": "7,25"})");
  CO_ASSERT_TRUE(co_await push_eventually([&] { return nivel()->value == 7.25; }));
  co_await engine.stop();
  co_await devices->stop_all();
}

CO_TEST_F(PushRead, ColdStandbyMarksWithoutReading) {
  engine.standby = "servidor em espera";
  engine.standby_cold = true;
  co_await devices->start_all();
  co_await engine.start();
  CO_ASSERT_TRUE(co_await push_eventually([&] { return nivel()->error == "servidor em espera"; }));
  EXPECT_EQ(nivel()->quality, tags::Quality::BAD);
  // Nothing was read, so the driver was never hooked.
  EXPECT_FALSE(static_cast<bool>(drv().on_data));
  co_await engine.stop();
  co_await devices->stop_all();
}

CO_TEST_F(PushRead, NoticeWhileTheEngineIsStoppedIsIgnored) {
  auto* io = dynamic_cast<DeviceIo*>(engine.device_io());
  CO_ASSERT_TRUE(io != nullptr);
  // Nothing runs yet: the notice must neither read nor fail.
  io->notify_data("M");
  co_await sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(nivel()->quality, tags::Quality::GOOD);
}

}  // namespace
}  // namespace ox::devices
