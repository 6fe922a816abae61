#pragma once
// The byte level of our MQTT 3.1.1 client: packet types, strings, the
// Remaining Length field, the parsing of the packets we receive, and the
// topic rules. Plain functions of their arguments, no I/O: the client
// (client.hpp) and the fuzz target share them.
//
// Outside input is bounded before it is kept: a Remaining Length is checked
// against MAX_PACKET before any body byte is read, and every field of a body
// is checked against what is left of it before it is taken.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ox::drivers::mqtt {

// The client's only error: a finished Portuguese sentence for the user.
class MqttError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A received packet whose body cannot be read. Not an MqttError: the receive
// loop words it as a failure to handle the message.
class MalformedPacket : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Control packet types, the upper four bits of a packet's first byte.
inline constexpr int CONNECT = 1;
inline constexpr int CONNACK = 2;
inline constexpr int PUBLISH = 3;
inline constexpr int PUBACK = 4;
inline constexpr int PUBREC = 5;
inline constexpr int PUBREL = 6;
inline constexpr int PUBCOMP = 7;
inline constexpr int SUBSCRIBE = 8;
inline constexpr int SUBACK = 9;
inline constexpr int UNSUBSCRIBE = 10;
inline constexpr int UNSUBACK = 11;
inline constexpr int PINGREQ = 12;
inline constexpr int PINGRESP = 13;
inline constexpr int DISCONNECT = 14;

// The largest Remaining Length accepted on receipt (16 MiB; a length equal to
// it passes). What one incoming packet may take in memory.
inline constexpr std::size_t MAX_PACKET = 16777216;
// The most bytes an MQTT string may hold.
inline constexpr std::size_t MAX_STRING = 65535;

// A 2-byte big-endian length and the bytes. Throws MqttError "texto MQTT
// acima de 65535 bytes" past MAX_STRING bytes.
std::string enc_str(std::string_view s);
// The Remaining Length encoding of `n` (1 byte per 7 bits, least significant
// group first).
std::string enc_len(std::size_t n);
// A 2-byte big-endian integer.
std::string enc_u16(std::uint16_t v);

// Reads a Remaining Length one byte at a time, as the bytes arrive.
class LengthDecoder {
 public:
  // True when the length is complete. Throws MqttError "pacote MQTT com
  // tamanho inválido" when a fourth byte still says that another follows,
  // and "pacote MQTT de N bytes acima do limite" when the complete length
  // exceeds MAX_PACKET.
  bool feed(std::uint8_t b);
  std::size_t value() const { return value_; }

 private:
  std::size_t value_ = 0;
  std::size_t multiplier_ = 1;
  int count_ = 0;
};

// One incoming PUBLISH.
struct Publish {
  std::string topic;    // decoded as UTF-8, each bad sequence as U+FFFD
  std::string payload;  // the bytes as they came
  int qos = 0;
  bool retain = false;
  std::uint16_t id = 0;  // 0 at QoS 0
};

// Parses the body of a PUBLISH with the flags of its first byte. A body
// too short for its topic length or its packet identifier, and the QoS 3
// that MQTT forbids, are refused with MalformedPacket: a topic cut short
// could name another topic and hand the payload to the wrong subscriber.
Publish parse_publish(int flags, std::string_view body);

// The packet identifier at the head of an acknowledgement body, nullopt
// when the body is shorter than 2 bytes.
std::optional<std::uint16_t> packet_id(std::string_view body);

// Packet identifiers for the operations that wait for an acknowledgement:
// 1, 2, ..., 65535, 1, ..., skipping those still in use; 0 is never issued.
class PacketIds {
 public:
  explicit PacketIds(std::uint16_t last = 0) : last_(last) {}
  // Throws MqttError "muitas operações MQTT pendentes" when all 65535 are in
  // use; last() is then what it was before.
  template <class InUse>
  std::uint16_t issue(InUse&& in_use) {
    for (int tries = 0; tries < 65535; ++tries) {
      last_ = static_cast<std::uint16_t>(last_ % 65535 + 1);
      if (!in_use(last_)) return last_;
    }
    throw MqttError("muitas operações MQTT pendentes");
  }
  std::uint16_t last() const { return last_; }

 private:
  std::uint16_t last_;
};

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with
// U+FFFD.
std::string utf8_replace(std::string_view bytes);

// Whether the topic name matches the subscription filter.
bool topic_matches(std::string_view flt, std::string_view topic);
// Why `topic` is not acceptable as a topic name (or, with filter_ok, as a
// subscription filter); nullopt when it is.
std::optional<std::string> valid_topic(std::string_view topic, bool filter_ok = false);

}  // namespace ox::drivers::mqtt
