#include "drivers/mqtt/sparkplug_topics.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace ox::drivers::mqtt::sparkplug {

std::optional<ParsedTopic> parse_topic(std::string_view t) {
  // Every "/" separates, so leading, doubled and trailing ones give empty
  // levels, which count like any other.
  std::vector<std::string_view> levels;
  std::size_t start = 0;
  for (;;) {
    const auto slash = t.find('/', start);
    if (slash == std::string_view::npos) {
      levels.push_back(t.substr(start));
      break;
    }
    levels.push_back(t.substr(start, slash - start));
    start = slash + 1;
    if (levels.size() > 5) return std::nullopt;  // no form has more levels
  }
  if (levels.size() < 3 || levels[0] != NAMESPACE) return std::nullopt;
  if (levels[1] == "STATE" && levels.size() == 3) {
    ParsedTopic p;
    p.type = "STATE";
    p.host = std::string(levels[2]);
    return p;
  }
  if (levels.size() != 4 && levels.size() != 5) return std::nullopt;
  if (std::find(MSG_TYPES.begin(), MSG_TYPES.end(), levels[2]) == MSG_TYPES.end()) {
    return std::nullopt;
  }
  ParsedTopic p;
  p.group = std::string(levels[1]);
  p.type = std::string(levels[2]);
  p.node = std::string(levels[3]);
  if (levels.size() == 5) p.device = std::string(levels[4]);
  return p;
}

std::string topic(std::string_view group, std::string_view msg_type, std::string_view node,
                  std::optional<std::string_view> device) {
  std::string out(NAMESPACE);
  out += '/';
  out += group;
  out += '/';
  out += msg_type;
  out += '/';
  out += node;
  if (device && !device->empty()) {
    out += '/';
    out += *device;
  }
  return out;
}

std::string state_topic(std::string_view host_id) {
  return std::string(NAMESPACE) + "/STATE/" + std::string(host_id);
}

std::string state_payload(bool online, std::int64_t timestamp) {
  return std::string("{\"online\":") + (online ? "true" : "false") +
         ",\"timestamp\":" + std::to_string(timestamp) + "}";
}

std::string state_payload(bool online, double timestamp) {
  const double t = std::trunc(timestamp);
  if (!std::isfinite(t) || t < -0x1p63 || t >= 0x1p63) {
    throw std::invalid_argument("timestamp fora da faixa");
  }
  return state_payload(online, static_cast<std::int64_t>(t));
}

std::optional<std::string> valid_id(std::optional<std::string_view> id) {
  if (!id || id->empty()) return "vazio";
  for (char c : {'/', '+', '#'}) {
    if (id->find(c) != std::string_view::npos) return std::string("não pode ter ") + c;
  }
  return std::nullopt;
}

std::optional<std::string_view> orvantix_type(std::int64_t dt) noexcept {
  if (dt >= 1 && dt <= 8) return "Int";
  switch (dt) {
    case 13: return "Int";
    case 9:
    case 10: return "Float";
    case 11: return "Bool";
    case 12:
    case 14:
    case 15: return "String";
    default: return std::nullopt;
  }
}

}  // namespace ox::drivers::mqtt::sparkplug
