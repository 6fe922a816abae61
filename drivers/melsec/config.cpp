#include "drivers/melsec/config.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers::melsec {

namespace {

// A value as the field message shows it.
std::string literal(const Json& v) {
  if (v.is_string()) return text::py_repr(v.get<std::string>());
  return json::py_str(v);
}

[[noreturn]] void refuse(std::string_view key, const Json& v) {
  throw DriverError("Campo '" + std::string(key) + "' com valor inválido: " + literal(v));
}

std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return json::py_str(v);
}

std::int64_t saturate(double x) {
  if (x >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::int64_t json_integer(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  return v.get<std::int64_t>();
}

bool read_enabled(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  const std::string t = text::lower(text::strip(text_form(v)));
  return t == "1" || t == "true" || t == "on" || t == "sim";
}

// Hexadecimal digits with an optional sign and 0x; saturates.
std::optional<std::int64_t> parse_hex(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    n = n > (std::numeric_limits<std::int64_t>::max() >> 4) ? std::numeric_limits<std::int64_t>::max()
                                                           : n * 16 + d;
  }
  return negative ? -n : n;
}

std::int64_t read_module_io(std::string_view key, const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return json_integer(v);
  const std::string t = text::strip(text_form(v));
  if (t.empty()) return 0;
  if (auto n = parse_hex(t)) return *n;
  refuse(key, v);
}

std::optional<double> read_real(const Json& v) {
  if (v.is_null() || v.is_boolean() || v.is_structured()) return std::nullopt;
  if (v.is_number_integer()) return static_cast<double>(json_integer(v));
  if (v.is_number_float()) return v.get<double>();
  std::string t = v.get<std::string>();
  std::replace(t.begin(), t.end(), ',', '.');
  return text::parse_float(t);
}

std::int64_t read_integer(std::string_view key, const Json& v) {
  if (v.is_number_integer()) return json_integer(v);
  const auto x = read_real(v);
  if (!x || !std::isfinite(*x)) refuse(key, v);
  return saturate(std::trunc(*x));
}

double read_float(std::string_view key, const Json& v) {
  const auto x = read_real(v);
  if (!x) refuse(key, v);
  return *x;
}

std::string read_text(const Json& v) {
  if (v.is_null()) return "";
  return text::strip(text_form(v));
}

std::string joined_plc_types() {
  std::string out;
  for (auto t : PLC_TYPES) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

// The String length of a variable: absent, null, "" and 0 are 0; a number or
// a text holding a decimal number is cut toward zero.
std::int64_t read_length(const Json& v) {
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return json_integer(v);
  std::optional<double> x;
  if (v.is_number_float()) {
    x = v.get<double>();
  } else if (v.is_string()) {
    const std::string t = v.get<std::string>();
    if (text::strip(t).empty()) return 0;
    x = text::parse_float(t);
  }
  if (!x || !std::isfinite(*x)) throw DriverError("tamanho " + literal(v) + " não é um número");
  return saturate(std::trunc(*x));
}

}  // namespace

MelsecDeviceConfig MelsecDeviceConfig::from_dict(const Json& data) {
  MelsecDeviceConfig c;
  bool named = false;
  if (data.is_object()) {
    for (auto it = data.begin(); it != data.end(); ++it) {
      const std::string& k = it.key();
      const Json& v = it.value();
      if (k == "name") {
        c.name = read_text(v);
        named = true;
      } else if (k == "driver") c.driver = read_text(v);
      else if (k == "enabled") c.enabled = read_enabled(v);
      else if (k == "description") c.description = read_text(v);
      else if (k == "host") c.host = read_text(v);
      else if (k == "port") c.port = read_integer(k, v);
      else if (k == "plc_type") c.plc_type = read_text(v);
      else if (k == "protocol") c.protocol = read_text(v);
      else if (k == "timeout") c.timeout = read_float(k, v);
      else if (k == "reconnect_delay") c.reconnect_delay = read_float(k, v);
      else if (k == "network") c.network = read_integer(k, v);
      else if (k == "station") c.station = read_integer(k, v);
      else if (k == "module_io") c.module_io = read_module_io(k, v);
      else if (k == "max_gap") c.max_gap = read_integer(k, v);
    }
  }
  if (!named) throw DriverError("Dispositivo sem nome");
  c.validate();
  return c;
}

Json MelsecDeviceConfig::to_dict() const {
  Json j = Json::object();
  j["name"] = name;
  j["driver"] = driver;
  j["enabled"] = enabled;
  j["description"] = description;
  j["host"] = host;
  j["port"] = port;
  j["plc_type"] = plc_type;
  j["protocol"] = protocol;
  j["timeout"] = timeout;
  j["reconnect_delay"] = reconnect_delay;
  j["network"] = network;
  j["station"] = station;
  j["module_io"] = module_io;
  j["max_gap"] = max_gap;
  return j;
}

void MelsecDeviceConfig::validate() {
  if (text::strip(name).empty()) throw DriverError("Dispositivo sem nome");
  if (driver != MELSEC_DRIVER) throw DriverError(name + ": driver Mitsubishi deve ser 'melsec'");
  const bool host_ok = !host.empty() && std::all_of(host.begin(), host.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '.' || ch == '-' || ch == '_';
  });
  if (!host_ok) throw DriverError(name + ": informe o IP do CLP (ex.: 192.168.3.250)");
  if (port < 1 || port > 65535)
    throw DriverError(name + ": porta inválida (a configurada no CLP para o MC Protocol/SLMP, ex.: 5000)");
  if (std::find(PLC_TYPES.begin(), PLC_TYPES.end(), plc_type) == PLC_TYPES.end())
    throw DriverError(name + ": tipo de CLP " + text::py_repr(plc_type) + " inválido (" +
                      joined_plc_types() + ")");
  protocol = text::lower(protocol);
  if (protocol != "tcp" && protocol != "udp") throw DriverError(name + ": protocolo tcp ou udp");
  if (!(timeout >= 0.2 && timeout <= 60.0))
    throw DriverError(name + ": timeout deve estar entre 0,2 e 60 s");
  if (reconnect_delay < 0) throw DriverError(name + ": reconexão não pode ser negativa");
  // An endless or undefined delay would keep the device from ever
  // reconnecting and cannot be written back as JSON.
  if (!std::isfinite(reconnect_delay))
    throw DriverError(name + ": reconexão deve ser um número finito de segundos");
  if (network < 0 || network > 239 || station < 0 || station > 255)
    throw DriverError(name + ": rede 0 a 239 e estação 0 a 255");
  if (module_io < 0 || module_io > 65535)
    throw DriverError(name + ": módulo de destino inválido (padrão 03FF = CPU)");
  if (max_gap < 0 || max_gap > 256) throw DriverError(name + ": buraco máximo de 0 a 256 palavras");
}

std::string_view MelsecDeviceConfig::frame() const { return plc_type == "FX3" ? "1E" : "3E"; }

int McTag::words() const { return words_of(mc_type, length); }

McTag::Key McTag::key() const { return {address.device, address.number, mc_type, length}; }

McTag McTag::build(std::string path, const Json& address, const Json& mc_type, const Json& length,
                   std::string_view family) {
  McTag tag;
  try {
    tag.address = parse_address(address, family);
    const bool bit = tag.address.bit_device() || tag.address.bit.has_value();
    tag.mc_type = normalize_type(mc_type, bit);
    tag.length = tag.mc_type == "String" ? read_length(length) : 0;
    check_type(tag.address, tag.mc_type, tag.length);
  } catch (const DriverError& e) {
    throw DriverError(path + ": " + e.what());
  }
  tag.path = std::move(path);
  return tag;
}

}  // namespace ox::drivers::melsec
