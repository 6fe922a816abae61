// The MQTT client against Debian's mosquitto: log-in, QoS 0/1/2 both ways,
// will, retained messages, a broker killed and started again, and TLS with
// a CA made by the test.
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "drivers/mqtt/client.hpp"
#include "orvantix/async/sync.hpp"
#include "orvantix/async/timeout.hpp"
#include "tests/drivers/mqtt/mqtt_mosquitto.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::drivers::mqtt {
namespace {

using test::mqtt::BrokerSettings;
using test::mqtt::Mosquitto;
using test::mqtt::TestCerts;

// Messages one client received, with a wake-up for each.
struct Inbox {
  struct Msg {
    std::string topic;
    std::string payload;
    bool retain;
  };
  std::vector<Msg> got;
  std::vector<std::string> closes;
  AsyncEvent changed;
  AsyncEvent closed;

  asio::awaitable<void> wait_for(std::size_t n) {
    while (got.size() < n) {
      changed.clear();
      co_await with_timeout(changed.wait(), std::chrono::seconds(5));
    }
  }
};

MqttOptions inbox_options(Inbox& in, std::string id, std::string user = "operador",
                          std::string pass = "s3nha") {
  MqttOptions o;
  o.client_id = std::move(id);
  o.username = std::move(user);
  o.password = std::move(pass);
  o.timeout = 3;
  o.on_message = [&in](const std::string& t, const std::string& p, bool r) {
    in.got.push_back({t, p, r});
    in.changed.set();
  };
  o.on_close = [&in](const std::string& reason) {
    in.closes.push_back(reason);
    in.closed.set();
  };
  return o;
}

asio::awaitable<std::string> broker_failure(asio::awaitable<void> op) {
  std::string text;
  try {
    co_await std::move(op);
  } catch (const MqttError& e) {
    text = e.what();
  }
  co_return text;
}

class MqttBroker : public ::testing::Test {
 protected:
  test::TempDir dir;
  Mosquitto broker{dir, BrokerSettings{}};
};

CO_TEST_F(MqttBroker, LogIn) {
  struct Case {
    const char* user;
    const char* pass;
    std::string error;
  };
  const std::string refused = "sem autorização no broker (confira usuário, senha e as permissões dele)";
  const Case cases[] = {
      {"operador", "s3nha", ""},
      {"operador", "errada", refused},
      {"", "", refused},  // anonymous
      {"", "s3nha", refused},
      {"intruso", "s3nha", refused},
  };
  auto ex = co_await asio::this_coro::executor;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.pass);
    Inbox in;
    MqttClient client(ex, "127.0.0.1", broker.port, inbox_options(in, "login", c.user, c.pass));
    EXPECT_EQ(co_await broker_failure(client.connect()), c.error);
    EXPECT_EQ(client.connected(), c.error.empty());
    co_await client.disconnect();
  }
}

CO_TEST_F(MqttBroker, QualityOfServiceBothWays) {
  auto ex = co_await asio::this_coro::executor;
  Inbox in;
  Inbox unused;
  MqttClient sub(ex, "127.0.0.1", broker.port, inbox_options(in, "sub"));
  MqttClient pub(ex, "127.0.0.1", broker.port, inbox_options(unused, "pub"));
  co_await sub.connect();
  co_await pub.connect();
  const auto granted = co_await sub.subscribe({{"q/0", 0}, {"q/1", 1}, {"q/2", 2}});
  EXPECT_EQ(granted, (std::vector<int>{0, 1, 2}));
  // The publisher's QoS 2 goes out as QoS 1; the subscriber gets each at
  // min(publish, subscription).
  struct Case {
    const char* topic;
    int qos;
  };
  const Case cases[] = {{"q/0", 0}, {"q/1", 1}, {"q/2", 2}, {"q/2", 1}, {"q/1", 0}};
  for (const Case& c : cases) co_await pub.publish(c.topic, fmt::format("{}@{}", c.topic, c.qos), c.qos);
  EXPECT_EQ(pub.tx_messages(), std::size(cases));
  co_await in.wait_for(std::size(cases));
  std::vector<std::string> payloads;
  for (const auto& m : in.got) payloads.push_back(m.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{"q/0@0", "q/1@1", "q/2@2", "q/2@1", "q/1@0"}));
  EXPECT_EQ(sub.rx_messages(), std::size(cases));

  // After unsubscribing nothing more arrives on that filter; a later
  // message on another one proves the quiet is not a delay.
  co_await sub.unsubscribe({"q/0"});
  co_await pub.publish("q/0", "depois", 1);
  co_await pub.publish("q/1", "marca", 1);
  co_await in.wait_for(std::size(cases) + 1);
  EXPECT_EQ(in.got.back().payload, "marca");
  EXPECT_EQ(in.got.size(), std::size(cases) + 1);

  co_await pub.disconnect();
  co_await sub.disconnect();
  EXPECT_TRUE(in.closes.empty());
}

CO_TEST_F(MqttBroker, WillAndRetainedMessages) {
  auto ex = co_await asio::this_coro::executor;
  Inbox in;
  MqttClient watcher(ex, "127.0.0.1", broker.port, inbox_options(in, "watcher"));
  co_await watcher.connect();
  co_await watcher.subscribe({{"status/#", 1}});

  // Closed without DISCONNECT: the broker publishes the will.
  Inbox a;
  MqttOptions with_will = inbox_options(a, "com-will");
  with_will.will = MqttWill{"status/com-will", "caiu", 1, false};
  MqttClient dying(ex, "127.0.0.1", broker.port, with_will);
  co_await dying.connect();
  co_await dying.close();
  co_await in.wait_for(1);
  EXPECT_EQ(in.got[0].topic, "status/com-will");
  EXPECT_EQ(in.got[0].payload, "caiu");

  // An orderly end: no will. The retained message after it proves the
  // watcher is still listening.
  MqttOptions polite_opts = inbox_options(a, "educado");
  polite_opts.will = MqttWill{"status/educado", "caiu", 1, false};
  MqttClient polite(ex, "127.0.0.1", broker.port, polite_opts);
  co_await polite.connect();
  co_await polite.publish("status/retido", "guardado", 1, true);
  co_await polite.disconnect();
  co_await in.wait_for(2);
  EXPECT_EQ(in.got[1].topic, "status/retido");
  EXPECT_FALSE(in.got[1].retain);  // live delivery

  // A late subscriber gets the retained message with the retain flag.
  Inbox late_in;
  MqttClient late(ex, "127.0.0.1", broker.port, inbox_options(late_in, "tardio"));
  co_await late.connect();
  co_await late.subscribe({{"status/retido", 0}});
  co_await late_in.wait_for(1);
  EXPECT_EQ(late_in.got[0].payload, "guardado");
  EXPECT_TRUE(late_in.got[0].retain);
  EXPECT_EQ(in.got.size(), 2u);

  co_await late.disconnect();
  co_await watcher.disconnect();
  EXPECT_TRUE(in.closes.empty());
  EXPECT_TRUE(a.closes.empty());
}

CO_TEST_F(MqttBroker, ReconnectAfterTheBrokerRestarts) {
  auto ex = co_await asio::this_coro::executor;
  Inbox in;
  auto first = std::make_unique<MqttClient>(ex, "127.0.0.1", broker.port, inbox_options(in, "volta"));
  co_await first->connect();
  broker.kill();
  co_await with_timeout(in.closed.wait(), std::chrono::seconds(5));
  EXPECT_EQ(in.closes, (std::vector<std::string>{"o broker fechou a conexão"}));
  EXPECT_FALSE(first->connected());
  EXPECT_EQ(co_await broker_failure(first->publish("t", "x", 1)), "sem conexão com o broker");
  co_await first->close();

  // While the broker is down a new attempt is refused with its text.
  MqttClient down(ex, "127.0.0.1", broker.port, inbox_options(in, "volta"));
  EXPECT_EQ(co_await broker_failure(down.connect()),
            fmt::format("127.0.0.1:{} recusou a conexão (broker não está rodando nessa porta?)", broker.port));
  co_await down.close();

  CO_ASSERT_TRUE(broker.start());
  MqttClient again(ex, "127.0.0.1", broker.port, inbox_options(in, "volta"));
  co_await again.connect();
  co_await again.subscribe({{"eco", 1}});
  co_await again.publish("eco", "de novo", 1);
  co_await in.wait_for(1);
  EXPECT_EQ(in.got[0].payload, "de novo");
  co_await again.disconnect();
  EXPECT_EQ(in.closes.size(), 1u);
}

class MqttBrokerTls : public ::testing::Test {
 protected:
  test::TempDir dir;
  TestCerts certs{dir};
  Mosquitto broker{dir, BrokerSettings{.tls = &certs}};
};

CO_TEST_F(MqttBrokerTls, CertificateChecks) {
  struct Case {
    const char* what;
    const char* host;
    bool verify;
    bool our_ca;
    bool tls_port;
    std::string error;  // a prefix; empty: connects
  };
  const Case cases[] = {
      {"our CA, by name", "localhost", true, true, true, ""},
      {"our CA, an address the certificate does not name", "127.0.0.1", true, true, true,
       "certificado TLS do broker não confere: IP address mismatch"},
      {"our CA, unchecked address", "127.0.0.1", false, true, true, ""},
      // The broker sends our CA along with its certificate; another CA's
      // store finds a self-signed root it does not trust.
      {"another CA", "localhost", true, false, true,
       "certificado TLS do broker não confere: self-signed certificate in certificate chain"},
      {"another CA, unchecked", "localhost", false, false, true, ""},
      {"TLS on a plain listener", "127.0.0.1", true, true, false, ""},
  };
  auto ex = co_await asio::this_coro::executor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Inbox in;
    MqttOptions o = inbox_options(in, "tls");
    o.ssl_context = make_ssl_context(c.verify, (c.our_ca ? certs.ca : certs.other_ca).string());
    MqttClient client(ex, c.host, c.tls_port ? broker.tls_port : broker.port, o);
    const std::string error = co_await broker_failure(client.connect());
    if (!c.tls_port) {
      // The broker reads the TLS greeting as a broken CONNECT and drops it:
      // some failure, never a connection.
      EXPECT_NE(error, "");
      EXPECT_FALSE(client.connected());
    } else if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(client.connected());
      if (client.connected()) {
        co_await client.subscribe({{"seguro", 1}});
        co_await client.publish("seguro", "cifrado", 1);
        co_await in.wait_for(1);
        EXPECT_EQ(in.got[0].payload, "cifrado");
      }
    } else {
      EXPECT_EQ(error, c.error);
    }
    co_await client.disconnect();
  }
}

TEST(MqttTls, MissingCaFileFails) {
  EXPECT_THROW(make_ssl_context(true, "/nonexistent/ca.pem"), boost::system::system_error);
}

}  // namespace
}  // namespace ox::drivers::mqtt
