// The MQTT client against a broker played byte by byte: the CONNECT it
// writes, how it words refusals, its acknowledgements, what it refuses to
// deliver, its request time-outs and its dead-broker rule.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "drivers/mqtt/client.hpp"
#include "orvantix/async/sync.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/async/when_all.hpp"
#include "tests/drivers/mqtt/mqtt_fake_peer.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::drivers::mqtt {
namespace {

using test::mqtt::bytes_of;
using test::mqtt::FakePeer;
using test::mqtt::PeerPacket;

struct Delivered {
  std::string topic;
  std::string payload;
  bool retain;
  bool operator==(const Delivered&) const = default;
};

// What a client saw: its messages and the losses it reported.
struct Seen {
  std::vector<Delivered> messages;
  std::vector<std::string> closes;
  AsyncEvent closed;
  AsyncEvent got_end;  // the message on topic "fim" arrived
};

MqttOptions seen_options(Seen& seen, std::string id = "abc") {
  MqttOptions o;
  o.client_id = std::move(id);
  o.timeout = 0.5;
  o.on_message = [&seen](const std::string& t, const std::string& p, bool r) {
    if (t == "boom") throw std::runtime_error("falhou de propósito");
    seen.messages.push_back({t, p, r});
    if (t == "fim") seen.got_end.set();
  };
  o.on_close = [&seen](const std::string& reason) {
    seen.closes.push_back(reason);
    seen.closed.set();
  };
  return o;
}

asio::awaitable<void> side_by_side(asio::awaitable<void> a, asio::awaitable<void> b) {
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(std::move(a));
  ops.push_back(std::move(b));
  co_await when_all(std::move(ops));
}

// The text of the MqttError `op` ends with; "" when it succeeds.
asio::awaitable<std::string> mqtt_failure(asio::awaitable<void> op) {
  std::string text;
  try {
    co_await std::move(op);
  } catch (const MqttError& e) {
    text = e.what();
  }
  co_return text;
}

asio::awaitable<void> connect_into(MqttClient& c, std::string& error) {
  error = co_await mqtt_failure(c.connect());
}

asio::awaitable<void> handshake_into(FakePeer& peer, PeerPacket& connect, std::string connack) {
  connect = co_await peer.handshake(std::move(connack));
}

// A connected client and its peer.
asio::awaitable<void> connect_pair(MqttClient& c, FakePeer& peer) {
  std::string error;
  PeerPacket connect;
  co_await side_by_side(connect_into(c, error), handshake_into(peer, connect, bytes_of({0x20, 2, 0, 0})));
  CO_ASSERT_EQ(error, "");
  CO_ASSERT_TRUE(c.connected());
}

asio::awaitable<void> wait_event(AsyncEvent& e) {
  co_await with_timeout(e.wait(), std::chrono::seconds(5));
}

CO_TEST(MqttClientWire, ConnackAnswers) {
  struct Case {
    std::string connack;  // empty: the peer closes after the CONNECT
    std::string error;
    bool session_present;
  };
  const Case cases[] = {
      {bytes_of({0x20, 2, 0, 0}), "", false},
      {bytes_of({0x20, 3, 1, 0, 9}), "", true},
      {bytes_of({0x20, 2, 0, 1}), "o broker não aceita a versão 3.1.1 do MQTT", false},
      {bytes_of({0x20, 2, 0, 2}), "ID de cliente recusado pelo broker", false},
      {bytes_of({0x20, 2, 0, 3}), "broker indisponível", false},
      {bytes_of({0x20, 2, 0, 4}), "usuário ou senha recusados pelo broker", false},
      {bytes_of({0x20, 2, 0, 5}), "sem autorização no broker (confira usuário, senha e as permissões dele)",
       false},
      {bytes_of({0x20, 2, 0, 6}), "conexão recusada pelo broker (código 6)", false},
      {bytes_of({0x30, 2, 0, 0}), "resposta inesperada do broker ao CONNECT", false},
      {bytes_of({0x20, 1, 0}), "resposta inesperada do broker ao CONNECT", false},
      {bytes_of({0x20, 0xFF, 0xFF, 0xFF, 0x7F}), "pacote MQTT de 268435455 bytes acima do limite", false},
      {"", "o broker fechou a conexão", false},
  };
  auto ex = co_await asio::this_coro::executor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakePeer peer(ex);
    Seen seen;
    MqttClient client(ex, "127.0.0.1", peer.port(), seen_options(seen));
    std::string error;
    PeerPacket connect;
    if (c.connack.empty()) {
      auto drop_after_connect = [](FakePeer& p, PeerPacket& out) -> asio::awaitable<void> {
        co_await p.accept();
        out = co_await p.read();
        p.drop();
      };
      co_await side_by_side(connect_into(client, error), drop_after_connect(peer, connect));
    } else {
      co_await side_by_side(connect_into(client, error), handshake_into(peer, connect, c.connack));
    }
    EXPECT_EQ(connect.first, 0x10);
    EXPECT_EQ(connect.body, bytes_of({0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0, 0x1E, 0, 3, 'a', 'b', 'c'}));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(client.connected(), c.error.empty());
    if (c.error.empty()) EXPECT_EQ(client.session_present(), c.session_present);
    co_await client.close();
    EXPECT_EQ(client.closed_reason(), "conexão fechada");
    EXPECT_TRUE(seen.closes.empty());
  }
}

CO_TEST(MqttClientWire, ConnectFlagsAndPayload) {
  struct Case {
    const char* what;
    MqttOptions options;
    std::string body;
  };
  auto opts = [](std::string user, std::string pass, std::optional<MqttWill> will, bool clean, int ka) {
    MqttOptions o;
    o.client_id = "c";
    o.username = std::move(user);
    o.password = std::move(pass);
    o.will = std::move(will);
    o.clean_session = clean;
    o.keepalive = ka;
    o.timeout = 0.5;
    return o;
  };
  const std::string head = bytes_of({0, 4, 'M', 'Q', 'T', 'T', 4});
  const MqttWill will{"w", "x", 1, true};
  const Case cases[] = {
      {"will QoS 1 retained", opts("", "", will, true, 0),
       head + bytes_of({0x2E, 0, 0, 0, 1, 'c', 0, 1, 'w', 0, 1, 'x'})},
      {"will, user and password", opts("u", "p", will, true, 0),
       head + bytes_of({0xEE, 0, 0, 0, 1, 'c', 0, 1, 'w', 0, 1, 'x', 0, 1, 'u', 0, 1, 'p'})},
      {"password without user is never sent", opts("", "p", std::nullopt, true, 0),
       head + bytes_of({0x02, 0, 0, 0, 1, 'c'})},
      {"user without password", opts("u", "", std::nullopt, false, 600),
       head + bytes_of({0x80, 0x02, 0x58, 0, 1, 'c', 0, 1, 'u'})},
  };
  auto ex = co_await asio::this_coro::executor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePeer peer(ex);
    MqttClient client(ex, "127.0.0.1", peer.port(), c.options);
    std::string error;
    PeerPacket connect;
    co_await side_by_side(connect_into(client, error),
                          handshake_into(peer, connect, bytes_of({0x20, 2, 0, 0})));
    EXPECT_EQ(error, "");
    EXPECT_EQ(connect.body, c.body);
    co_await client.disconnect();
    EXPECT_EQ(client.closed_reason(), "desconectado");
  }
}

CO_TEST(MqttClientWire, OpeningFailures) {
  auto ex = co_await asio::this_coro::executor;
  // A port nobody listens on: take one, then let it go.
  int closed_port = 0;
  {
    FakePeer gone(ex);
    closed_port = gone.port();
  }
  Seen seen;
  MqttClient refused(ex, "127.0.0.1", closed_port, seen_options(seen));
  EXPECT_EQ(co_await mqtt_failure(refused.connect()),
            fmt::format("127.0.0.1:{} recusou a conexão (broker não está rodando nessa porta?)", closed_port));
  EXPECT_FALSE(refused.connected());

  // A listener that never answers the CONNECT.
  FakePeer silent(ex);
  MqttClient client(ex, "127.0.0.1", silent.port(), seen_options(seen));
  std::string error;
  auto accept_only = [](FakePeer& p) -> asio::awaitable<void> {
    co_await p.accept();
    co_await p.read();
  };
  co_await side_by_side(connect_into(client, error), accept_only(silent));
  EXPECT_EQ(error, fmt::format("o broker 127.0.0.1:{} não respondeu ao CONNECT em 0.5 s (é mesmo um broker "
                               "MQTT? TLS ligado só de um lado?)",
                               silent.port()));

  // A field too long for an MQTT string fails before anything opens.
  MqttOptions long_id = seen_options(seen, std::string(65536, 'x'));
  MqttClient too_long(ex, "127.0.0.1", closed_port, long_id);
  EXPECT_EQ(co_await mqtt_failure(too_long.connect()), "texto MQTT acima de 65535 bytes");
  co_await too_long.close();
  co_await client.close();
  co_await refused.close();
  EXPECT_TRUE(seen.closes.empty());
}

CO_TEST(MqttClientWire, NotConnected) {
  auto ex = co_await asio::this_coro::executor;
  Seen seen;
  MqttClient client(ex, "127.0.0.1", 1, seen_options(seen));
  EXPECT_EQ(co_await mqtt_failure(client.publish("t", "x", 1)), "sem conexão com o broker");
  std::string sub_error;
  try {
    co_await client.subscribe({{"t", 0}});
  } catch (const MqttError& e) {
    sub_error = e.what();
  }
  EXPECT_EQ(sub_error, "sem conexão com o broker");
  EXPECT_TRUE((co_await client.subscribe({})).empty());
  EXPECT_EQ(co_await mqtt_failure(client.unsubscribe({"t"})), "");
  EXPECT_EQ(client.tx_messages(), 0u);
  co_await client.disconnect();
  EXPECT_EQ(client.closed_reason(), "desconectado");
  EXPECT_TRUE(seen.closes.empty());
}

asio::awaitable<void> incoming_script(FakePeer& peer) {
  auto expect_ack = [&peer](int first, int id) -> asio::awaitable<void> {
    PeerPacket p = co_await peer.read();
    EXPECT_EQ(p.first, first);
    EXPECT_EQ(p.body, bytes_of({0, id}));
  };
  const std::string topic_q = bytes_of({0, 1, 'q'});
  // QoS 2 twice before its release: two PUBRECs, one delivery.
  co_await peer.send_packet(0x34, topic_q + bytes_of({0, 7, 'a'}));
  co_await peer.send_packet(0x3C, topic_q + bytes_of({0, 7, 'a'}));
  co_await expect_ack(0x50, 7);
  co_await expect_ack(0x50, 7);
  co_await peer.send_packet(0x62, bytes_of({0, 7}));
  co_await expect_ack(0x70, 7);
  // Released: the identifier is free for a new message.
  co_await peer.send_packet(0x34, topic_q + bytes_of({0, 7, 'b'}));
  co_await expect_ack(0x50, 7);
  // A release nobody announced is still completed.
  co_await peer.send_packet(0x62, bytes_of({0, 9}));
  co_await expect_ack(0x70, 9);
  // QoS 1 twice: acknowledged and delivered twice.
  co_await peer.send_packet(0x32, topic_q + bytes_of({0, 3, 'c'}));
  co_await peer.send_packet(0x32, topic_q + bytes_of({0, 3, 'c'}));
  co_await expect_ack(0x40, 3);
  co_await expect_ack(0x40, 3);
  // Acknowledgements that nobody waits for, or too short, are dropped.
  co_await peer.send_packet(0x40, bytes_of({0, 99}));
  co_await peer.send_packet(0x90, bytes_of({0}));
  co_await peer.send_packet(0x70, "");
  // A failing handler does not stop the reception; retain reaches it.
  co_await peer.send_packet(0x30, bytes_of({0, 4, 'b', 'o', 'o', 'm'}) + "x");
  co_await peer.send_packet(0x31, bytes_of({0, 3, 'f', 'i', 'm'}) + "ok");
}

CO_TEST(MqttClientWire, IncomingMessages) {
  test::LogCapture logs;
  auto ex = co_await asio::this_coro::executor;
  FakePeer peer(ex);
  Seen seen;
  MqttClient client(ex, "127.0.0.1", peer.port(), seen_options(seen));
  co_await connect_pair(client, peer);
  co_await incoming_script(peer);
  co_await wait_event(seen.got_end);
  const std::vector<Delivered> expected{
      {"q", "a", false}, {"q", "b", false}, {"q", "c", false}, {"q", "c", false}, {"fim", "ok", true}};
  EXPECT_EQ(seen.messages, expected);
  // The one that made the handler fail was delivered too.
  EXPECT_EQ(client.rx_messages(), 6u);
  EXPECT_TRUE(logs.contains("erro ao tratar mensagem MQTT de boom"));
  EXPECT_TRUE(client.connected());
  co_await client.disconnect();
  PeerPacket last = co_await peer.read();
  EXPECT_EQ(last.first, 0xE0);
  EXPECT_TRUE(seen.closes.empty());
}

// What ends the connection from the broker's side, and the reason given.
CO_TEST(MqttClientWire, ReceiveFailuresEndTheConnection) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string reason;  // a prefix
    bool logged;         // "erro ao tratar pacote MQTT"
  };
  const Case cases[] = {
      // The topic would be cut to "a/b", an existing name: never delivered.
      {"topic length past the body", bytes_of({0x30, 5, 0, 9, 'a', '/', 'b'}), "erro ao tratar mensagem: ", true},
      {"QoS 3", bytes_of({0x36, 5, 0, 1, 't', 0, 1}), "erro ao tratar mensagem: ", true},
      {"QoS 1 without identifier", bytes_of({0x32, 4, 0, 1, 't', 0}), "erro ao tratar mensagem: ", true},
      {"body shorter than its topic length field", bytes_of({0x30, 1, 0}), "erro ao tratar mensagem: ",
       true},
      {"length above the limit, before any body byte",
       bytes_of({0x30, 0x81, 0x80, 0x80, 0x08}), "pacote MQTT de 16777217 bytes acima do limite", false},
      {"length of five bytes", bytes_of({0x30, 0x80, 0x80, 0x80, 0x80}), "pacote MQTT com tamanho inválido",
       false},
      {"broker closes mid-packet", bytes_of({0x30, 10, 0}), "o broker fechou a conexão", false},
  };
  auto ex = co_await asio::this_coro::executor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture logs;
    FakePeer peer(ex);
    Seen seen;
    MqttClient client(ex, "127.0.0.1", peer.port(), seen_options(seen));
    co_await connect_pair(client, peer);
    // A sound message after the bad one must not be delivered either.
    co_await peer.send(c.bytes + bytes_of({0x30, 5, 0, 3, 'a', '/', 'b'}));
    if (c.reason == "o broker fechou a conexão") peer.drop();
    co_await wait_event(seen.closed);
    CO_ASSERT_EQ(seen.closes.size(), 1u);
    EXPECT_TRUE(seen.closes[0].starts_with(c.reason)) << seen.closes[0];
    EXPECT_EQ(client.closed_reason(), seen.closes[0]);
    EXPECT_TRUE(seen.messages.empty());
    EXPECT_EQ(client.rx_messages(), 0u);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(logs.contains("erro ao tratar pacote MQTT"), c.logged);
    co_await client.close();
    EXPECT_EQ(seen.closes.size(), 1u);
    EXPECT_EQ(client.closed_reason(), seen.closes[0]);
  }
}

CO_TEST(MqttClientWire, LargestPacketIsDelivered) {
  auto ex = co_await asio::this_coro::executor;
  FakePeer peer(ex);
  Seen seen;
  MqttClient client(ex, "127.0.0.1", peer.port(), seen_options(seen));
  co_await connect_pair(client, peer);
  const std::string body = bytes_of({0, 3, 'f', 'i', 'm'}) + std::string(MAX_PACKET - 5, 'z');
  co_await peer.send_packet(0x30, body);
  co_await wait_event(seen.got_end);
  CO_ASSERT_EQ(seen.messages.size(), 1u);
  EXPECT_EQ(seen.messages[0].payload.size(), MAX_PACKET - 5);
  EXPECT_TRUE(client.connected());
  co_await client.close();
}

asio::awaitable<void> requests_client(MqttClient& client, std::vector<std::string>& errors,
                                      std::vector<int>& granted) {
  errors.push_back(co_await mqtt_failure(client.publish("t", "late", 1)));
  EXPECT_EQ(client.tx_messages(), 0u);
  errors.push_back(co_await mqtt_failure(client.publish("t", "ok", 2, true)));
  errors.push_back(co_await mqtt_failure(client.publish("t", "", 0, true)));
  errors.push_back(co_await mqtt_failure(client.publish("t", "x", -1)));
  granted = co_await client.subscribe({{"a/#", 7}, {"b", -1}});
  errors.push_back(co_await mqtt_failure(client.unsubscribe({"a/#"})));
}

asio::awaitable<void> requests_peer(FakePeer& peer) {
  // The first publish gets no answer in time; its PUBACK comes late, after
  // the next publish is out, and must not complete that one.
  PeerPacket p1 = co_await peer.read();
  EXPECT_EQ(p1.first, 0x32);
  EXPECT_EQ(p1.body, bytes_of({0, 1, 't', 0, 1}) + "late");
  PeerPacket p2 = co_await peer.read();
  EXPECT_EQ(p2.first, 0x33);
  EXPECT_EQ(p2.body, bytes_of({0, 1, 't', 0, 2}) + "ok");
  co_await peer.send_packet(0x40, bytes_of({0, 1}));
  co_await peer.send_packet(0x50, bytes_of({0, 2}));  // PUBREC: answered with PUBREL
  PeerPacket rel = co_await peer.read();
  EXPECT_EQ(rel.first, 0x62);
  EXPECT_EQ(rel.body, bytes_of({0, 2}));
  co_await peer.send_packet(0x40, bytes_of({0, 2}));
  PeerPacket p3 = co_await peer.read();
  EXPECT_EQ(p3.first, 0x31);
  EXPECT_EQ(p3.body, bytes_of({0, 1, 't'}));
  PeerPacket p4 = co_await peer.read();
  EXPECT_EQ(p4.first, 0x30);
  EXPECT_EQ(p4.body, bytes_of({0, 1, 't'}) + "x");
  PeerPacket sub = co_await peer.read();
  EXPECT_EQ(sub.first, 0x82);
  EXPECT_EQ(sub.body, bytes_of({0, 3, 0, 3, 'a', '/', '#', 2, 0, 1, 'b', 0}));
  co_await peer.send_packet(0x90, bytes_of({0, 3, 1, 0x80}));
  PeerPacket unsub = co_await peer.read();
  EXPECT_EQ(unsub.first, 0xA2);
  EXPECT_EQ(unsub.body, bytes_of({0, 4, 0, 3, 'a', '/', '#'}));
  co_await peer.send_packet(0xB0, bytes_of({0, 4}));
}

CO_TEST(MqttClientWire, Requests) {
  auto ex = co_await asio::this_coro::executor;
  FakePeer peer(ex);
  Seen seen;
  MqttClient client(ex, "127.0.0.1", peer.port(), seen_options(seen));
  co_await connect_pair(client, peer);
  std::vector<std::string> errors;
  std::vector<int> granted;
  co_await side_by_side(requests_client(client, errors, granted), requests_peer(peer));
  const std::vector<std::string> expected_errors{"o broker não confirmou em 0.5 s", "", "", "", ""};
  EXPECT_EQ(errors, expected_errors);
  EXPECT_EQ(granted, (std::vector<int>{1, 128}));
  EXPECT_EQ(client.tx_messages(), 3u);
  EXPECT_TRUE(client.connected());
  co_await client.close();
}

asio::awaitable<void> close_soon(MqttClient& client) {
  co_await sleep_for(std::chrono::milliseconds(50));
  co_await client.close();
}

CO_TEST(MqttClientWire, CloseFailsWaitingRequests) {
  auto ex = co_await asio::this_coro::executor;
  FakePeer peer(ex);
  Seen seen;
  MqttOptions o = seen_options(seen);
  o.timeout = 5;
  MqttClient client(ex, "127.0.0.1", peer.port(), o);
  co_await connect_pair(client, peer);
  std::string error;
  auto publish_into = [](MqttClient& c, std::string& out) -> asio::awaitable<void> {
    out = co_await mqtt_failure(c.publish("t", "x", 1));
  };
  co_await side_by_side(publish_into(client, error), close_soon(client));
  EXPECT_EQ(error, "conexão com o broker caiu (conexão fechada)");
  EXPECT_EQ(client.tx_messages(), 0u);
  EXPECT_TRUE(seen.closes.empty());
}

CO_TEST(MqttClientWire, SilentBrokerIsDeclaredDead) {
  auto ex = co_await asio::this_coro::executor;
  FakePeer peer(ex);
  Seen seen;
  MqttOptions o = seen_options(seen);
  o.keepalive = 1;
  o.timeout = 0.5;  // dead after more than 1 * 1.5 + 0.5 s of silence
  MqttClient client(ex, "127.0.0.1", peer.port(), o);
  co_await connect_pair(client, peer);
  PeerPacket ping = co_await peer.read();
  EXPECT_EQ(ping.first, 0xC0);
  EXPECT_EQ(ping.body, "");
  co_await wait_event(seen.closed);
  EXPECT_EQ(seen.closes, (std::vector<std::string>{"o broker não responde há 2 s (keep alive)"}));
  EXPECT_FALSE(client.connected());
  co_await client.close();
  EXPECT_EQ(client.closed_reason(), "o broker não responde há 2 s (keep alive)");
  EXPECT_EQ(seen.closes.size(), 1u);
}

}  // namespace
}  // namespace ox::drivers::mqtt

namespace ox::drivers::mqtt {
namespace {

CO_TEST(MqttClientWire, FailingCloseHandlerIsLogged) {
  test::LogCapture logs;
  auto ex = co_await asio::this_coro::executor;
  FakePeer peer(ex);
  Seen seen;
  MqttOptions o = seen_options(seen);
  o.on_close = [&seen](const std::string& reason) {
    seen.closes.push_back(reason);
    seen.closed.set();
    throw std::runtime_error("aviso falhou");
  };
  MqttClient client(ex, "127.0.0.1", peer.port(), o);
  co_await connect_pair(client, peer);
  peer.drop();
  co_await wait_event(seen.closed);
  EXPECT_EQ(seen.closes, (std::vector<std::string>{"o broker fechou a conexão"}));
  // The teardown had finished before the handler ran.
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(co_await mqtt_failure(client.publish("t", "x", 0)), "sem conexão com o broker");
  co_await client.close();
  EXPECT_TRUE(logs.contains("erro no aviso de queda MQTT"));
  EXPECT_EQ(client.closed_reason(), "o broker fechou a conexão");
}

asio::awaitable<void> publish_big(MqttClient& c, char fill) {
  co_await c.publish(std::string(1, fill), std::string(1 << 20, fill), 0);
}

asio::awaitable<void> read_two(FakePeer& peer, std::vector<PeerPacket>& out) {
  out.push_back(co_await peer.read());
  out.push_back(co_await peer.read());
}

CO_TEST(MqttClientWire, ConcurrentPublishesStayWhole) {
  auto ex = co_await asio::this_coro::executor;
  FakePeer peer(ex);
  Seen seen;
  MqttClient client(ex, "127.0.0.1", peer.port(), seen_options(seen));
  co_await connect_pair(client, peer);
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(publish_big(client, 'a'));
  ops.push_back(publish_big(client, 'b'));
  std::vector<PeerPacket> got;
  ops.push_back(read_two(peer, got));
  co_await when_all(std::move(ops));
  CO_ASSERT_EQ(got.size(), 2u);
  for (const PeerPacket& p : got) {
    EXPECT_EQ(p.first, 0x30);
    CO_ASSERT_EQ(p.body.size(), 3u + (1u << 20));
    const char fill = p.body[2];
    EXPECT_EQ(p.body.find_first_not_of(fill, 2), std::string::npos) << "interleaved bytes";
  }
  EXPECT_NE(got[0].body[2], got[1].body[2]);
  EXPECT_EQ(client.tx_messages(), 2u);
  co_await client.close();
}

}  // namespace
}  // namespace ox::drivers::mqtt
