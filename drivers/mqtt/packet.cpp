#include "drivers/mqtt/packet.hpp"

#include <fmt/format.h>

#include <vector>

namespace ox::drivers::mqtt {

std::string enc_u16(std::uint16_t v) {
  std::string out(2, '\0');
  out[0] = static_cast<char>(v >> 8);
  out[1] = static_cast<char>(v & 0xFF);
  return out;
}

std::string enc_str(std::string_view s) {
  if (s.size() > MAX_STRING) throw MqttError("texto MQTT acima de 65535 bytes");
  std::string out = enc_u16(static_cast<std::uint16_t>(s.size()));
  out.append(s);
  return out;
}

std::string enc_len(std::size_t n) {
  std::string out;
  do {
    auto d = static_cast<std::uint8_t>(n % 128);
    n /= 128;
    if (n != 0) d |= 0x80;
    out.push_back(static_cast<char>(d));
  } while (n != 0);
  return out;
}

bool LengthDecoder::feed(std::uint8_t b) {
  value_ += (b & 0x7F) * multiplier_;
  ++count_;
  if ((b & 0x80) == 0) {
    if (value_ > MAX_PACKET)
      throw MqttError(fmt::format("pacote MQTT de {} bytes acima do limite", value_));
    return true;
  }
  if (count_ == 4) throw MqttError("pacote MQTT com tamanho inválido");
  multiplier_ *= 128;
  return false;
}

std::optional<std::uint16_t> packet_id(std::string_view body) {
  if (body.size() < 2) return std::nullopt;
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(body[0]) << 8) |
                                    static_cast<std::uint8_t>(body[1]));
}

Publish parse_publish(int flags, std::string_view body) {
  Publish p;
  p.qos = (flags >> 1) & 3;
  p.retain = (flags & 1) != 0;
  if (p.qos == 3) throw MalformedPacket("PUBLISH com QoS 3");
  const auto tlen = packet_id(body);
  if (!tlen) throw MalformedPacket("PUBLISH sem tamanho do tópico");
  std::size_t pos = 2;
  if (*tlen > body.size() - pos)
    throw MalformedPacket(fmt::format("PUBLISH com tópico de {} bytes em corpo de {} bytes", *tlen,
                                body.size()));
  p.topic = utf8_replace(body.substr(pos, *tlen));
  pos += *tlen;
  if (p.qos > 0) {
    const auto id = packet_id(body.substr(pos));
    if (!id) throw MalformedPacket("PUBLISH sem identificador de pacote");
    p.id = *id;
    pos += 2;
  }
  p.payload.assign(body.substr(pos));
  return p;
}

namespace {

// The range the byte after a lead byte must fall in (strict UTF-8: no
// overlong forms, no surrogates, nothing above U+10FFFF).
struct Utf8Lead {
  int len;
  std::uint8_t lo, hi;
};

Utf8Lead utf8_lead(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string utf8_replace(std::string_view s) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Utf8Lead lead = utf8_lead(b);
    if (lead.len == 0) {
      out.append(REPLACEMENT);
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a sequence that stops early
    // is one maximal invalid subpart and gives one replacement.
    std::size_t j = i + 1;
    int taken = 1;
    while (taken < lead.len && j < s.size()) {
      const auto c = static_cast<std::uint8_t>(s[j]);
      const std::uint8_t lo = taken == 1 ? lead.lo : 0x80;
      const std::uint8_t hi = taken == 1 ? lead.hi : 0xBF;
      if (c < lo || c > hi) break;
      ++j;
      ++taken;
    }
    if (taken == lead.len) {
      out.append(s.substr(i, j - i));
    } else {
      out.append(REPLACEMENT);
    }
    i = j;
  }
  return out;
}

namespace {

std::vector<std::string_view> topic_levels(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

bool topic_matches(std::string_view flt, std::string_view topic) {
  if (topic.starts_with('$') && !flt.starts_with('$')) return false;
  const auto f = topic_levels(flt);
  const auto t = topic_levels(topic);
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == "#") return true;
    if (i >= t.size()) return false;
    if (f[i] == "+") continue;
    if (f[i] != t[i]) return false;
  }
  return f.size() == t.size();
}

std::optional<std::string> valid_topic(std::string_view topic, bool filter_ok) {
  if (topic.empty()) return "tópico vazio";
  if (topic.size() > MAX_STRING) return "tópico muito grande";
  if (topic.find('\0') != std::string_view::npos) return "tópico com caractere nulo";
  if (!filter_ok) {
    if (topic.find_first_of("+#") != std::string_view::npos)
      return "tópico com curinga (+ ou #): informe o tópico exato";
    return std::nullopt;
  }
  const auto levels = topic_levels(topic);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const auto level = levels[i];
    if (level.find('#') != std::string_view::npos && (level != "#" || i + 1 != levels.size()))
      return "o # só pode ser o último nível do filtro";
    if (level.find('+') != std::string_view::npos && level != "+")
      return "o + precisa ocupar um nível inteiro do filtro";
  }
  return std::nullopt;
}

}  // namespace ox::drivers::mqtt
