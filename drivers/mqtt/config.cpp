#include "drivers/mqtt/config.hpp"

#include <unistd.h>

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "drivers/mqtt/packet.hpp"
#include "drivers/mqtt/sparkplug_topics.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers::mqtt {

namespace {

using Cfg = MqttDeviceConfig;
using CfgMember = std::variant<std::string Cfg::*, bool Cfg::*, std::int64_t Cfg::*, double Cfg::*>;

struct CfgField {
  std::string_view key;
  CfgMember member;
};

const std::array<CfgField, 20> CFG_FIELDS{{
    {"name", &Cfg::name},
    {"driver", &Cfg::driver},
    {"enabled", &Cfg::enabled},
    {"description", &Cfg::description},
    {"host", &Cfg::host},
    {"port", &Cfg::port},
    {"tls", &Cfg::tls},
    {"tls_verify", &Cfg::tls_verify},
    {"username", &Cfg::username},
    {"password", &Cfg::password},
    {"client_id", &Cfg::client_id},
    {"keepalive", &Cfg::keepalive},
    {"qos", &Cfg::qos},
    {"timeout", &Cfg::timeout},
    {"reconnect_delay", &Cfg::reconnect_delay},
    {"stale_s", &Cfg::stale_s},
    {"sparkplug", &Cfg::sparkplug},
    {"sparkplug_groups", &Cfg::sparkplug_groups},
    {"primary_host", &Cfg::primary_host},
    {"host_id", &Cfg::host_id},
}};

// A value in a message: texts quoted, everything else in its text form.
std::string mqtt_literal(const Json& v) {
  if (v.is_string()) return text::py_repr(v.get<std::string>());
  return json::py_str(v);
}

[[noreturn]] void bad_field(std::string_view key, const Json& v) {
  throw DriverError("Campo '" + std::string(key) + "' com valor inválido: " + mqtt_literal(v));
}

std::optional<double> number_of(const Json& v) {
  if (v.is_boolean() || v.is_null() || v.is_array() || v.is_object()) return std::nullopt;
  std::string s = v.is_string() ? v.get<std::string>() : json::py_str(v);
  for (char& c : s)
    if (c == ',') c = '.';
  return text::parse_float(s);
}

bool host_ok(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A definition key as text: missing, null, false, 0 and empty values are
// the empty text; anything else its text form, trimmed.
std::string key_text(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_boolean() && !v.get<bool>()) return {};
  if (v.is_number() && v == 0) return {};
  if ((v.is_string() || v.is_array() || v.is_object()) && v.empty()) return {};
  return text::strip(v.is_string() ? v.get<std::string>() : json::py_str(v));
}

std::string key_text(const Json& d, const char* key) {
  const Json* f = json::field(d, key);
  return f ? key_text(*f) : std::string();
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

MqttDeviceConfig MqttDeviceConfig::from_dict(const Json& data) {
  if (!data.is_object()) throw DriverError("dispositivo deve ser um objeto");
  if (!data.contains("name")) throw std::invalid_argument("MqttDeviceConfig: falta o argumento 'name'");
  MqttDeviceConfig cfg;
  for (const auto& [key, v] : data.items()) {
    const CfgField* f = nullptr;
    for (const auto& c : CFG_FIELDS)
      if (c.key == key) f = &c;
    if (f == nullptr) continue;
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(cfg.*member)>;
          if constexpr (std::is_same_v<T, bool>) {
            cfg.*member = v.is_boolean() ? v.get<bool>() : [&] {
              const std::string t = text::lower(text::strip(v.is_string() ? v.get<std::string>() : json::py_str(v)));
              return t == "1" || t == "true" || t == "on" || t == "sim";
            }();
          } else if constexpr (std::is_same_v<T, std::string>) {
            cfg.*member = v.is_null() ? std::string() : text::strip(v.is_string() ? v.get<std::string>() : json::py_str(v));
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            auto x = number_of(v);
            if (!x || !std::isfinite(*x) || std::fabs(*x) > 9.2e18) bad_field(key, v);
            cfg.*member = static_cast<std::int64_t>(std::trunc(*x));
          } else {
            auto x = number_of(v);
            // A time setting of infinity or NaN would pass every range check
            // and stall the connection loop for ever.
            if (!x || !std::isfinite(*x)) bad_field(key, v);
            cfg.*member = *x;
          }
        },
        f->member);
  }
  cfg.validate();
  return cfg;
}

Json MqttDeviceConfig::to_dict() const {
  Json out = Json::object();
  for (const auto& f : CFG_FIELDS)
    std::visit([&](auto member) { out[std::string(f.key)] = this->*member; }, f.member);
  return out;
}

void MqttDeviceConfig::validate() {
  if (text::strip(name).empty()) throw DriverError("Dispositivo sem nome");
  auto fail = [this](std::string_view msg) { throw DriverError(name + std::string(msg)); };
  if (driver != "mqtt") fail(": driver MQTT deve ser 'mqtt'");
  if (!host_ok(host))
    fail(": informe o endereço do broker MQTT (ex.: 192.168.0.5 ou broker.planta.local)");
  if (port < 1 || port > 65535) fail(": porta inválida (MQTT: 1883; com TLS: 8883)");
  if (!client_id.empty() && (char_count(client_id) > 128 ||
                             client_id.find_first_of("+#/ ") != std::string::npos))
    fail(": ID de cliente inválido (até 128 caracteres, sem espaço, / + #)");
  if (!password.empty() && username.empty()) password.clear();
  if (keepalive < 0 || keepalive > 3600) fail(": keep alive de 0 a 3600 s");
  if (qos != 0 && qos != 1) fail(": QoS 0 ou 1");
  if (!std::isfinite(timeout) || timeout < 0.5 || timeout > 60)
    fail(": timeout deve estar entre 0,5 e 60 s");
  if (!std::isfinite(reconnect_delay) || reconnect_delay < 0)
    fail(": reconexão não pode ser negativa");
  if (!std::isfinite(stale_s) || stale_s < 0) fail(": tempo sem mensagem não pode ser negativo");
  for (const auto& g : groups())
    if (auto err = sparkplug::valid_id(g)) fail(": grupo Sparkplug '" + g + "' " + *err);
  if (primary_host)
    if (auto err = sparkplug::valid_id(host_id)) fail(": ID do Primary Host " + *err);
}

std::vector<std::string> MqttDeviceConfig::groups() const {
  std::vector<std::string> out;
  std::string cur;
  std::size_t i = 0;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  while (i < sparkplug_groups.size()) {
    char32_t cp = 0;
    std::size_t n = text::decode_utf8(sparkplug_groups, i, cp);
    if (n == 0) {
      cur.push_back(sparkplug_groups[i++]);
      continue;
    }
    if (cp == U',' || cp == U';' || text::is_space(cp)) {
      flush();
    } else {
      cur.append(sparkplug_groups, i, n);
    }
    i += n;
  }
  flush();
  return out;
}

std::string MqttDeviceConfig::effective_client_id() const {
  if (!client_id.empty()) return client_id;
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = 0;
  return effective_client_id(buf);
}

std::string MqttDeviceConfig::effective_client_id(std::string_view host_name) const {
  if (!client_id.empty()) return client_id;
  auto keep = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  };
  std::string h;
  for (char c : host_name)
    if (keep(c) && h.size() < 20) h.push_back(c);
  if (h.empty()) h = "PC";
  std::string n;
  for (std::size_t i = 0; i < name.size() && n.size() < 30;) {
    char32_t cp = 0;
    std::size_t len = text::decode_utf8(name, i, cp);
    if (len == 0) len = 1;
    n.push_back(len == 1 && keep(name[i]) ? name[i] : '_');
    i += len;
  }
  return "Orvantix_" + h + "_" + n;
}

JsonPath parse_json_path(const Json& arg) {
  std::string s = key_text(arg);
  if (!s.empty() && s[0] == '$') {
    s.erase(0, 1);
    s.erase(0, s.find_first_not_of('.') == std::string::npos ? s.size() : s.find_first_not_of('.'));
  }
  JsonPath out;
  if (s.empty()) return out;
  auto refuse = [&arg]() -> JsonPath {
    const std::string shown = arg.is_string() ? arg.get<std::string>() : key_text(arg);
    throw DriverError("campo JSON inválido " + text::py_repr(shown) +
                      " (ex.: valor, dados.nivel, leituras[0].v)");
  };
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '[') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      if (j == i + 1 || j - i - 1 > 6 || j >= s.size() || s[j] != ']') return refuse();
      out.emplace_back(static_cast<std::int64_t>(std::stoll(s.substr(i + 1, j - i - 1))));
      i = j + 1;
      continue;
    }
    if (s[i] == '.') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != '.' && s[j] != '[' && s[j] != ']') ++j;
    if (j == i) return refuse();
    out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string path_text(const JsonPath& path) {
  std::string walked;
  for (const auto& p : path) {
    if (const auto* idx = std::get_if<std::int64_t>(&p)) {
      walked += "[" + std::to_string(*idx) + "]";
    } else {
      if (!walked.empty()) walked += ".";
      walked += std::get<std::string>(p);
    }
  }
  return walked;
}

SpNode parse_sp_node(const Json& arg) {
  const std::string s = key_text(arg);
  const std::string shown = text::py_repr(arg.is_string() ? arg.get<std::string>() : s);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t k = s.find('/', start);
    parts.push_back(text::strip(s.substr(start, k == std::string::npos ? std::string::npos : k - start)));
    if (k == std::string::npos) break;
    start = k + 1;
  }
  bool empty_part = false;
  for (const auto& p : parts) empty_part = empty_part || p.empty();
  if (parts.size() < 2 || parts.size() > 3 || empty_part)
    throw DriverError("Edge Node inválido " + shown + ": use Grupo/EdgeNode ou Grupo/EdgeNode/Dispositivo");
  for (const auto& p : parts)
    if (auto err = sparkplug::valid_id(p))
      throw DriverError("Edge Node inválido " + shown + ": " + text::py_repr(p) + " " + *err);
  SpNode n{parts[0], parts[1], std::nullopt};
  if (parts.size() == 3) n.device = parts[2];
  return n;
}

Json clean_variable(const Json& d) {
  const std::string topic = key_text(d, "topic");
  const std::string metric = key_text(d, "metric");
  const std::string node = key_text(d, "sp_node");
  if (!topic.empty() && (!metric.empty() || !node.empty()))
    throw DriverError("use o tópico (MQTT simples) OU o Edge Node + métrica (Sparkplug B), não os dois");
  Json out = Json::object();
  if (!metric.empty() || !node.empty()) {
    const SpNode n = parse_sp_node(Json(node));
    if (metric.empty()) throw DriverError("informe o nome da métrica Sparkplug");
    out["sp_node"] = n.group + "/" + n.node + (n.device ? "/" + *n.device : std::string());
    out["metric"] = metric;
    return out;
  }
  if (topic.empty())
    throw DriverError("informe o tópico MQTT (ex.: planta/linha1/nivel) ou o Edge Node e a métrica Sparkplug B");
  if (auto err = valid_topic(topic, false))
    throw DriverError("tópico " + text::py_repr(topic) + ": " + *err);
  if (topic.starts_with("spBv1.0/"))
    throw DriverError("tópico Sparkplug B: ligue o Sparkplug B no dispositivo e use Edge Node + métrica");
  out["topic"] = topic;
  const std::string jp = key_text(d, "json_path");
  if (!jp.empty()) {
    const Json* raw = json::field(d, "json_path");
    parse_json_path(raw ? *raw : Json(jp));
    out["json_path"] = jp;
  }
  const std::string wt = key_text(d, "write_topic");
  if (!wt.empty()) {
    if (auto err = valid_topic(wt, false))
      throw DriverError("tópico de escrita " + text::py_repr(wt) + ": " + *err);
    out["write_topic"] = wt;
  }
  return out;
}

}  // namespace ox::drivers::mqtt
