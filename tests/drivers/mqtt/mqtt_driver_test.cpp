// The MQTT driver against Debian's mosquitto: plain topics subscribed,
// their messages read as values (also JSON fields), the tag engine's hook
// called on new data, writes published, and the reasons while no broker
// answers; against a scripted broker, a subscription it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "drivers/mqtt/client.hpp"
#include "drivers/mqtt/driver.hpp"
#include "orvantix/async/sync.hpp"
#include "orvantix/async/timeout.hpp"
#include "tests/drivers/mqtt/mqtt_fake_peer.hpp"
#include "tests/drivers/mqtt/mqtt_mosquitto.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::drivers::mqtt {
namespace {

using test::mqtt::BrokerSettings;
using test::mqtt::Mosquitto;

MqttDeviceConfig driver_config(int port) {
  return MqttDeviceConfig::from_dict({{"name", "Broker"},
                                      {"host", "127.0.0.1"},
                                      {"port", port},
                                      {"username", "operador"},
                                      {"password", "s3nha"},
                                      {"timeout", 2},
                                      {"reconnect_delay", 0.2}});
}

// Polls `cond` on the loop for up to 5 s.
template <class F>
asio::awaitable<bool> eventually(F cond) {
  for (int i = 0; i < 250; ++i) {
    if (cond()) co_return true;
    co_await sleep_for(std::chrono::milliseconds(20));
  }
  co_return cond();
}

asio::awaitable<TagValue> read_one(MqttDriver& d, const DriverTagPtr& t) {
  auto out = co_await d.read({t});
  co_return out.at(t->path);
}

// A second client that publishes and listens beside the driver.
asio::awaitable<std::unique_ptr<MqttClient>> side_client(int port, std::vector<std::string>* got) {
  MqttOptions o;
  o.client_id = "lado";
  o.username = "operador";
  o.password = "s3nha";
  o.timeout = 2;
  if (got) o.on_message = [got](const std::string&, const std::string& p, bool) { got->push_back(p); };
  auto c = std::make_unique<MqttClient>(co_await asio::this_coro::executor, "127.0.0.1", port, std::move(o));
  co_await c->connect();
  co_return c;
}

class MqttDriverBroker : public ::testing::Test {
 protected:
  test::TempDir dir;
  Mosquitto broker{dir, BrokerSettings{}};
};

CO_TEST_F(MqttDriverBroker, PlainTopicsFeedValuesAndWrites) {
  MqttDriver d(driver_config(broker.port));
  int notified = 0;
  d.on_data = [&notified](const std::string& n) {
    EXPECT_EQ(n, "Broker");
    ++notified;
  };
  auto nivel = d.build_tag("Nivel", {{"topic", "planta/nivel"}, {"json_path", "dados.v"}}, "Float");
  auto motor = d.build_tag("Motor", {{"topic", "planta/motor"}, {"write_topic", "planta/motor/set"}}, "Bool");
  auto before = co_await read_one(d, nivel);
  EXPECT_EQ(before.error, "conectando ao broker…");

  co_await d.start();
  CO_ASSERT_TRUE(co_await eventually([&] { return d.subscribed().contains("planta/nivel"); }));
  auto waiting = co_await read_one(d, nivel);
  EXPECT_EQ(waiting.error, "aguardando a 1ª mensagem no tópico (o tópico não tem mensagem retida)");

  std::vector<std::string> commands;
  auto side = co_await side_client(broker.port, &commands);
  co_await side->subscribe({{"planta/motor/set", 1}});
  co_await side->publish("planta/nivel", R"({"dados":{"v":"12,5"}})", 1);
  co_await side->publish("planta/motor", "ligado", 1);
  CO_ASSERT_TRUE(co_await eventually([&] { return notified >= 2; }));
  auto v = co_await read_one(d, nivel);
  EXPECT_EQ(v.quality, Quality::GOOD);
  EXPECT_EQ(v.value, Value(12.5));
  auto m = co_await read_one(d, motor);
  EXPECT_EQ(m.value, Value(true));

  // The text "false" written to a boolean variable publishes false.
  co_await d.write(motor, std::string("false"));
  CO_ASSERT_TRUE(co_await eventually([&] { return !commands.empty(); }));
  EXPECT_EQ(commands.front(), "false");

  co_await side->disconnect();
  co_await d.stop();
  EXPECT_EQ(d.status(), DriverStatus::STOPPED);
}

// Mosquitto grants subscriptions its ACL denies to 3.1.1 clients, so the
// refusal comes from a scripted broker.
CO_TEST(MqttDriver, RefusedSubscriptionReadsAsRefused) {
  test::mqtt::FakePeer peer(co_await asio::this_coro::executor);
  auto cfg = driver_config(peer.port());
  cfg.username.clear();
  cfg.password.clear();
  MqttDriver d(cfg);
  auto secret = d.build_tag("Segredo", {{"topic", "fechado/x"}}, "Float");
  auto open = d.build_tag("Aberto", {{"topic", "aberto/x"}}, "Float");
  co_await d.start();
  co_await peer.handshake();
  const auto sub = co_await peer.read();
  CO_ASSERT_EQ(sub.first, 0x82);
  // Filters go sorted: aberto/x granted, fechado/x refused.
  co_await peer.send_packet(0x90, sub.body.substr(0, 2) + test::mqtt::bytes_of({0x01, 0x80}));
  CO_ASSERT_TRUE(co_await eventually([&] { return d.subscribed().size() == 2; }));
  EXPECT_EQ(d.refused(), std::set<std::string>{"fechado/x"});
  auto s = co_await read_one(d, secret);
  EXPECT_EQ(s.quality, Quality::BAD);
  EXPECT_EQ(s.error, "o broker recusou a assinatura do tópico (permissão?)");
  auto o = co_await read_one(d, open);
  EXPECT_EQ(o.error, "aguardando a 1ª mensagem no tópico (o tópico não tem mensagem retida)");
  EXPECT_EQ(d.diagnostics()["subscriptions_refused"], Json::array({"fechado/x"}));
  co_await d.stop();
}

CO_TEST(MqttDriver, UnreachableBrokerGivesItsReason) {
  MqttDriver d(driver_config(test::mqtt::free_loopback_port()));
  auto t = d.build_tag("X", {{"topic", "a"}}, "Float");
  co_await d.start();
  CO_ASSERT_TRUE(co_await eventually([&] { return d.stats.last_error.has_value(); }));
  EXPECT_EQ(d.status(), DriverStatus::DISCONNECTED);
  auto v = co_await read_one(d, t);
  EXPECT_TRUE(v.error->starts_with("sem conexão com o broker: ")) << *v.error;
  co_await d.stop();
}

CO_TEST(MqttDriver, DisabledDeviceStaysDown) {
  auto cfg = driver_config(1883);
  cfg.enabled = false;
  MqttDriver d(cfg);
  auto t = d.build_tag("X", {{"topic", "a"}}, "Float");
  co_await d.start();
  EXPECT_EQ(d.status(), DriverStatus::DISABLED);
  auto v = co_await read_one(d, t);
  EXPECT_EQ(v.error, "dispositivo desabilitado");
  co_await d.stop();
}

TEST(MqttDriverTags, BuildTagRefusesWithThePath) {
  MqttDriver d(driver_config(1883));
  EXPECT_THROW(d.build_tag("V", {{"sp_node", "G/N"}, {"metric", "m"}}), DriverError);
  try {
    d.build_tag("V", {{"topic", "a/#"}});
    ADD_FAILURE();
  } catch (const DriverError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("V: tópico 'a/#': ")) << e.what();
  }
}

}  // namespace
}  // namespace ox::drivers::mqtt
