// libFuzzer target of the MQTT packet parser: arbitrary bytes as the stream
// a broker sends. Packets are framed with the Remaining Length decoder, each
// length checked against MAX_PACKET and against what is left before a body
// is taken, and every PUBLISH and acknowledgement is parsed as the client
// parses it. The parser may only read or refuse (MqttError, MalformedPacket);
// a delivered topic is valid UTF-8 and its bytes come from the packet, so a
// topic is never cut short. Built and run by run_mqtt_fuzz.sh (clang,
// -fsanitize=fuzzer,address,undefined).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "drivers/mqtt/packet.hpp"
#include "orvantix/base/text.hpp"

namespace {

using namespace ox::drivers::mqtt;

void check_publish(int flags, std::string_view body) {
  Publish p;
  try {
    p = parse_publish(flags, body);
  } catch (const MalformedPacket&) {
    return;
  }
  if (!ox::text::is_valid_utf8(p.topic)) std::abort();
  if (p.qos < 0 || p.qos > 2) std::abort();
  const std::size_t tlen = (static_cast<std::uint8_t>(body[0]) << 8) | static_cast<std::uint8_t>(body[1]);
  // Every byte of the body is the topic, the identifier or the payload.
  if (2 + tlen + (p.qos > 0 ? 2 : 0) + p.payload.size() != body.size()) std::abort();
  if (utf8_replace(body.substr(2, tlen)) != p.topic) std::abort();
  // The topic rules take any text.
  (void)valid_topic(p.topic, false);
  (void)valid_topic(p.topic, true);
  (void)topic_matches(p.topic, p.topic);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const int first = static_cast<std::uint8_t>(in[0]);
    in.remove_prefix(1);
    LengthDecoder len;
    bool complete = false;
    try {
      while (!in.empty() && !complete) {
        complete = len.feed(static_cast<std::uint8_t>(in[0]));
        in.remove_prefix(1);
      }
    } catch (const MqttError&) {
      return 0;  // the connection would end here
    }
    if (!complete) return 0;
    if (len.value() > MAX_PACKET) std::abort();
    if (len.value() > in.size()) return 0;  // the stream ends mid-packet
    const std::string_view body = in.substr(0, len.value());
    in.remove_prefix(len.value());
    const int type = first >> 4;
    if (type == PUBLISH) {
      check_publish(first & 0x0F, body);
    } else if (const auto id = packet_id(body); id && body.size() < 2) {
      std::abort();
    }
  }
  return 0;
}
