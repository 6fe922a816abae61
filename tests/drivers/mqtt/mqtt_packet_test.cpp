// The byte level of the MQTT client: strings, lengths, PUBLISH parsing,
// packet identifiers and the topic rules.
#include <gtest/gtest.h>

#include <set>

#include "drivers/mqtt/packet.hpp"

namespace ox::drivers::mqtt {
namespace {

std::string mqtt_bytes(std::initializer_list<int> v) {
  std::string out;
  for (int b : v) out.push_back(static_cast<char>(b));
  return out;
}

std::string mqtt_repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

TEST(MqttWire, StringEncoding) {
  EXPECT_EQ(enc_str(""), mqtt_bytes({0, 0}));
  EXPECT_EQ(enc_str("ação"), mqtt_bytes({0, 6, 0x61, 0xC3, 0xA7, 0xC3, 0xA3, 0x6F}));
  const std::string max(65535, 'x');
  const std::string enc = enc_str(max);
  EXPECT_EQ(enc.size(), 65537u);
  EXPECT_EQ(enc.substr(0, 2), mqtt_bytes({0xFF, 0xFF}));
  // Bytes count, not characters: 40,000 "ç" are 80,000 bytes.
  for (const std::string& too_long : {mqtt_repeat("ç", 40000), std::string(65536, 'x')}) {
    try {
      enc_str(too_long);
      ADD_FAILURE() << "accepted " << too_long.size() << " bytes";
    } catch (const MqttError& e) {
      EXPECT_STREQ(e.what(), "texto MQTT acima de 65535 bytes");
    }
  }
}

TEST(MqttWire, RemainingLengthEncoding) {
  const std::pair<std::size_t, std::string> cases[] = {
      {0, mqtt_bytes({0x00})},
      {127, mqtt_bytes({0x7F})},
      {128, mqtt_bytes({0x80, 0x01})},
      {321, mqtt_bytes({0xC1, 0x02})},
      {16383, mqtt_bytes({0xFF, 0x7F})},
      {16384, mqtt_bytes({0x80, 0x80, 0x01})},
      {2097152, mqtt_bytes({0x80, 0x80, 0x80, 0x01})},
      {16777216, mqtt_bytes({0x80, 0x80, 0x80, 0x08})},
      {268435455, mqtt_bytes({0xFF, 0xFF, 0xFF, 0x7F})},
  };
  for (const auto& [n, bytes] : cases) {
    EXPECT_EQ(enc_len(n), bytes) << n;
    // And the decoder reads back what the encoder wrote, up to the limit.
    if (n > MAX_PACKET) continue;
    LengthDecoder d;
    std::size_t used = 0;
    bool complete = false;
    for (char c : bytes) {
      ++used;
      if ((complete = d.feed(static_cast<std::uint8_t>(c)))) break;
    }
    EXPECT_TRUE(complete) << n;
    EXPECT_EQ(used, bytes.size()) << n;
    EXPECT_EQ(d.value(), n);
  }
}

TEST(MqttWire, RemainingLengthDecodingRefusesBeforeTheBody) {
  struct Case {
    std::string bytes;
    std::size_t consumed;  // bytes fed when the decoder gives its answer
    std::optional<std::size_t> value;
    std::string error;
  };
  const Case cases[] = {
      {mqtt_bytes({0x80, 0x00}), 2, 0, ""},  // more bytes than needed
      {mqtt_bytes({0x80, 0x80, 0x80, 0x08}), 4, MAX_PACKET, ""},
      {mqtt_bytes({0x81, 0x80, 0x80, 0x08}), 4, std::nullopt,
       "pacote MQTT de 16777217 bytes acima do limite"},
      {mqtt_bytes({0xFF, 0xFF, 0xFF, 0x7F}), 4, std::nullopt,
       "pacote MQTT de 268435455 bytes acima do limite"},
      {mqtt_bytes({0x80, 0x80, 0x80, 0x80, 0x01}), 4, std::nullopt, "pacote MQTT com tamanho inválido"},
  };
  for (const Case& c : cases) {
    LengthDecoder d;
    std::size_t fed = 0;
    std::string error;
    bool complete = false;
    try {
      for (char b : c.bytes) {
        ++fed;
        if ((complete = d.feed(static_cast<std::uint8_t>(b)))) break;
      }
    } catch (const MqttError& e) {
      error = e.what();
    }
    EXPECT_EQ(fed, c.consumed) << c.error;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(complete, c.value.has_value());
    if (c.value) EXPECT_EQ(d.value(), *c.value);
  }
}

TEST(MqttWire, PublishParsing) {
  struct Case {
    const char* what;
    int flags;
    std::string body;
    std::optional<Publish> expected;  // nullopt: refused
  };
  const Case cases[] = {
      {"QoS 0", 0x0, mqtt_bytes({0, 3, 'a', '/', 'b', 'x', 'y'}), Publish{"a/b", "xy", 0, false, 0}},
      {"QoS 0 retained, no payload", 0x1, mqtt_bytes({0, 1, 't'}), Publish{"t", "", 0, true, 0}},
      {"QoS 1", 0x2, mqtt_bytes({0, 1, 't', 0x12, 0x34, 'p'}), Publish{"t", "p", 1, false, 0x1234}},
      {"QoS 2 with DUP", 0xC, mqtt_bytes({0, 1, 't', 0, 7}), Publish{"t", "", 2, false, 7}},
      {"bad UTF-8 in the topic", 0x0, mqtt_bytes({0, 4, 'a', 0xFF, 0xE2, 0x82}),
       Publish{"a\xEF\xBF\xBD\xEF\xBF\xBD", "", 0, false, 0}},
      {"empty body", 0x0, "", std::nullopt},
      {"one byte", 0x0, mqtt_bytes({0}), std::nullopt},
      // A topic cut short would be delivered under another name.
      {"topic length past the end", 0x0, mqtt_bytes({0, 5, 'a', '/', 'b'}), std::nullopt},
      {"topic length past the end at QoS 1", 0x2, mqtt_bytes({0, 9, 'a', 0, 1}), std::nullopt},
      {"QoS 1 without identifier", 0x2, mqtt_bytes({0, 1, 't', 0}), std::nullopt},
      {"QoS 2 without identifier", 0x4, mqtt_bytes({0, 1, 't'}), std::nullopt},
      {"QoS 3", 0x6, mqtt_bytes({0, 1, 't', 0, 1}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Publish> got;
    try {
      got = parse_publish(c.flags, c.body);
    } catch (const MalformedPacket&) {
    }
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->topic, c.expected->topic);
    EXPECT_EQ(got->payload, c.expected->payload);
    EXPECT_EQ(got->qos, c.expected->qos);
    EXPECT_EQ(got->retain, c.expected->retain);
    EXPECT_EQ(got->id, c.expected->id);
  }
}

TEST(MqttWire, Utf8Replacement) {
  const std::pair<std::string, std::string> cases[] = {
      {"ação", "ação"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
      // A cut sequence is one replacement, however many bytes it had.
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      // Overlong forms and surrogates are not UTF-8.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_replace(in), out);
}

TEST(MqttWire, PacketIdentifiers) {
  PacketIds fresh;
  const auto none = [](std::uint16_t) { return false; };
  EXPECT_EQ(fresh.issue(none), 1);
  EXPECT_EQ(fresh.issue(none), 2);

  PacketIds wrap(65534);
  EXPECT_EQ(wrap.issue(none), 65535);
  EXPECT_EQ(wrap.issue(none), 1);  // 0 is never issued

  PacketIds busy(65535);
  const std::set<std::uint16_t> used{1, 2};
  EXPECT_EQ(busy.issue([&](std::uint16_t id) { return used.count(id) > 0; }), 3);

  PacketIds full(500);
  try {
    full.issue([](std::uint16_t) { return true; });
    ADD_FAILURE() << "an identifier was issued with all in use";
  } catch (const MqttError& e) {
    EXPECT_STREQ(e.what(), "muitas operações MQTT pendentes");
  }
  EXPECT_EQ(full.last(), 500);
}

TEST(MqttTopics, Matching) {
  struct Case {
    const char* flt;
    const char* topic;
    bool match;
  };
  const Case cases[] = {
      {"a/#", "a", true},          {"a/+", "a", false},
      {"+/+", "/x", true},         {"#", "$SYS/broker", false},
      {"+/x", "$SYS/x", false},    {"$SYS/#", "$SYS/broker/uptime", true},
      {"a/b", "a/b/c", false},     {"a/+/c", "a//c", true},
      {"A/b", "a/b", false},       {"a/b", "a/b", true},
      {"#", "a/b/c", true},        {"a/#/z", "a/b/c", true},
      {"a#", "a#", true},          {"a#", "ab", false},
      {"+", "", true},             {"a/b/c", "a/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(topic_matches(c.flt, c.topic), c.match) << c.flt << " " << c.topic;
}

TEST(MqttTopics, Validation) {
  const std::string wildcard = "tópico com curinga (+ ou #): informe o tópico exato";
  const std::string hash = "o # só pode ser o último nível do filtro";
  const std::string plus = "o + precisa ocupar um nível inteiro do filtro";
  struct Case {
    std::string topic;
    bool filter_ok;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"", false, "tópico vazio"},
      {"", true, "tópico vazio"},
      {std::string(65536, '+'), false, "tópico muito grande"},
      {std::string("a\0+", 3), false, "tópico com caractere nulo"},
      {"a/+", false, wildcard},
      {"a/#", false, wildcard},
      {"a//b", false, std::nullopt},
      {"/a/", false, std::nullopt},
      {"$SYS/x", false, std::nullopt},
      {"a/+", true, std::nullopt},
      {"+/+/#", true, std::nullopt},
      {"#", true, std::nullopt},
      {"$SYS/#", true, std::nullopt},
      {"a/#/b", true, hash},
      {"a/b#", true, hash},
      {"+#", true, hash},
      {"a/b+", true, plus},
      {"a/+b", true, plus},
  };
  for (const Case& c : cases)
    EXPECT_EQ(valid_topic(c.topic, c.filter_ok), c.reason) << c.topic.substr(0, 20) << " " << c.filter_ok;
}

}  // namespace
}  // namespace ox::drivers::mqtt
