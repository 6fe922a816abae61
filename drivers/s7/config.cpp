#include "drivers/s7/config.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "drivers/manager_text.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers::s7 {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ^[0-9A-Fa-f]{1,2}\.[0-9A-Fa-f]{1,2}$
bool tsap_text_ok(std::string_view s) {
  const auto dot = s.find('.');
  if (dot == std::string_view::npos) return false;
  auto group = [](std::string_view g) {
    if (g.empty() || g.size() > 2) return false;
    for (char c : g)
      if (!is_hex(c)) return false;
    return true;
  };
  return group(s.substr(0, dot)) && group(s.substr(dot + 1));
}

// ^[A-Za-z0-9.\-_:]+$
bool host_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

[[noreturn]] void bad_field(std::string_view key, const Json& val) {
  throw DriverError(fmt::format("Campo '{}' com valor inválido: {}", key, value_repr(val)));
}

// A number field as stored: its text, commas read as points.
double number_of(std::string_view key, const Json& val) {
  if (val.is_boolean() || val.is_null() || val.is_structured()) bad_field(key, val);
  std::string t = val.is_string() ? val.get<std::string>() : json::py_str(val);
  for (char& c : t)
    if (c == ',') c = '.';
  const auto d = text::parse_float(t);
  // A setting that is not a finite number has no meaning here: an infinite
  // delay would stop reconnection for good and a NaN one would never hold.
  if (!d || !std::isfinite(*d)) bad_field(key, val);
  return *d;
}

std::int64_t integer_of(std::string_view key, const Json& val) {
  const double d = std::trunc(number_of(key, val));
  // Far beyond every range: keeps its side of the range and stays defined.
  return static_cast<std::int64_t>(std::clamp(d, -1e15, 1e15));
}

bool bool_of(const Json& val) {
  if (val.is_boolean()) return val.get<bool>();
  const std::string w =
      text::lower(text::strip(val.is_string() ? val.get<std::string>() : json::py_str(val)));
  return w == "1" || w == "true" || w == "on" || w == "sim";
}

std::string text_of_field(const Json& val) {
  if (val.is_null()) return {};
  return text::strip(val.is_string() ? val.get<std::string>() : json::py_str(val));
}

template <class List>
std::string joined_views(const List& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + std::string(s);
  return out;
}

bool in_range(double x, double lo, double hi) { return lo <= x && x <= hi; }

}  // namespace

int model_slot(std::string_view model) {
  if (model == "S7-300") return 2;
  if (model == "S7-400") return 3;
  return 1;
}

bool is_tsap_model(std::string_view model) {
  return std::find(TSAP_MODELS.begin(), TSAP_MODELS.end(), model) != TSAP_MODELS.end();
}

bool is_put_get_model(std::string_view model) {
  return std::find(PUT_GET_MODELS.begin(), PUT_GET_MODELS.end(), model) != PUT_GET_MODELS.end();
}

int tsap_value(std::string_view text) {
  if (!tsap_text_ok(text)) throw std::invalid_argument("TSAP inválido: " + std::string(text));
  const auto dot = text.find('.');
  const int hi = std::stoi(std::string(text.substr(0, dot)), nullptr, 16);
  const int lo = std::stoi(std::string(text.substr(dot + 1)), nullptr, 16);
  return (hi << 8) | lo;
}

S7DeviceConfig S7DeviceConfig::from_dict(const Json& data) {
  if (!data.is_object()) throw DriverError("dispositivo deve ser um objeto");
  // The one field without a default: no record can be made without it.
  if (!data.contains("name")) throw DriverError("Dispositivo sem nome");
  S7DeviceConfig c;
  for (const auto& [k, v] : data.items()) {
    if (k == "name")
      c.name = text_of_field(v);
    else if (k == "driver")
      c.driver = text_of_field(v);
    else if (k == "enabled")
      c.enabled = bool_of(v);
    else if (k == "description")
      c.description = text_of_field(v);
    else if (k == "host")
      c.host = text_of_field(v);
    else if (k == "port")
      c.port = integer_of(k, v);
    else if (k == "model")
      c.model = text_of_field(v);
    else if (k == "rack")
      c.rack = integer_of(k, v);
    else if (k == "slot")
      c.slot = integer_of(k, v);
    else if (k == "connection_type")
      c.connection_type = text_of_field(v);
    else if (k == "timeout")
      c.timeout = number_of(k, v);
    else if (k == "reconnect_delay")
      c.reconnect_delay = number_of(k, v);
    else if (k == "pdu_size")
      c.pdu_size = integer_of(k, v);
    else if (k == "max_gap")
      c.max_gap = integer_of(k, v);
    else if (k == "plc_tsap")
      c.plc_tsap = text_of_field(v);
    else if (k == "local_tsap")
      c.local_tsap = text_of_field(v);
  }
  if (!data.contains("slot") && std::find(MODELS.begin(), MODELS.end(), c.model) != MODELS.end())
    c.slot = model_slot(c.model);
  c.validate();
  return c;
}

Json S7DeviceConfig::to_dict() const {
  Json j = Json::object();
  j["name"] = name;
  j["driver"] = driver;
  j["enabled"] = enabled;
  j["description"] = description;
  j["host"] = host;
  j["port"] = port;
  j["model"] = model;
  j["rack"] = rack;
  j["slot"] = slot;
  j["connection_type"] = connection_type;
  j["timeout"] = timeout;
  j["reconnect_delay"] = reconnect_delay;
  j["pdu_size"] = pdu_size;
  j["max_gap"] = max_gap;
  j["plc_tsap"] = plc_tsap;
  j["local_tsap"] = local_tsap;
  return j;
}

void S7DeviceConfig::validate() {
  if (text::strip(name).empty()) throw DriverError("Dispositivo sem nome");
  auto no = [this](const std::string& what) { throw DriverError(name + ": " + what); };
  if (driver != S7_DRIVER) no(fmt::format("driver S7 deve ser '{}'", S7_DRIVER));
  if (!host_ok(host)) no("informe o IP do CLP (ex.: 192.168.0.1)");
  if (!in_range(static_cast<double>(port), 1, 65535)) no("porta TCP inválida (padrão S7: 102)");
  if (std::find(MODELS.begin(), MODELS.end(), model) == MODELS.end())
    no(fmt::format("modelo {} inválido ({})", text::py_repr(model), joined_views(MODELS)));
  if (!in_range(static_cast<double>(rack), 0, 7)) no("rack deve estar entre 0 e 7");
  if (!in_range(static_cast<double>(slot), 0, 31)) no("slot deve estar entre 0 e 31");
  bool type_ok = false;
  std::string types;
  for (const auto& [t, code] : CONNECTION_TYPES) {
    type_ok = type_ok || t == connection_type;
    types += (types.empty() ? "" : ", ") + std::string(t);
  }
  if (!type_ok) no("tipo de conexão deve ser " + types);
  // Written so that NaN fails too.
  if (!in_range(timeout, 0.1, 60)) no("timeout deve estar entre 0,1 e 60 s");
  if (!std::isfinite(reconnect_delay))
    throw DriverError(fmt::format("Campo 'reconnect_delay' com valor inválido: {}",
                                  text::float_to_text(reconnect_delay)));
  if (!(reconnect_delay >= 0)) no("reconexão não pode ser negativa");
  if (!in_range(static_cast<double>(pdu_size), 240, 960))
    no("tamanho da PDU deve estar entre 240 e 960 bytes");
  if (!in_range(static_cast<double>(max_gap), 0, 256))
    no("buraco máximo deve estar entre 0 e 256 bytes");
  if (uses_tsap()) {
    for (auto [field, label] :
         {std::pair{&plc_tsap, "TSAP do CLP"}, std::pair{&local_tsap, "TSAP do Orvantix"}}) {
      const std::string t = text::strip(*field);
      if (!t.empty() && !tsap_text_ok(t))
        no(fmt::format("{} inválido {} (ex.: 10.01 ou 02.00)", label, text::py_repr(t)));
      *field = text::upper(t);
    }
  }
}

std::pair<int, int> S7DeviceConfig::tsaps() const {
  if (!uses_tsap()) throw std::logic_error("tsaps() of a rack/slot model");
  const bool logo = model == "LOGO!";
  const std::string plc = plc_tsap.empty() ? (logo ? "20.00" : "10.01") : plc_tsap;
  const std::string local = local_tsap.empty() ? "10.00" : local_tsap;
  return {tsap_value(plc), tsap_value(local)};
}

int S7DeviceConfig::remote_tsap() const {
  int type = 1;
  for (const auto& [t, c] : CONNECTION_TYPES)
    if (t == connection_type) type = c;
  return (type << 8) | (static_cast<int>(rack) << 5) | static_cast<int>(slot);
}

S7Key key_of(const S7Address& a) {
  return S7Key{std::string(value(a.area)), a.db, a.start, a.nbytes()};
}

S7Tag::S7Tag(std::string p, S7Address a, std::string t) : address(a), s7_type(std::move(t)) {
  path = std::move(p);
}

S7Tag S7Tag::build(std::string path, std::string_view address, const Json& s7_type) {
  try {
    S7Address a = parse_address(address);
    std::string t = normalize_type(s7_type, a);
    return S7Tag(std::move(path), a, std::move(t));
  } catch (const DriverError& e) {
    throw DriverError(path + ": " + e.message());
  }
}

}  // namespace ox::drivers::s7
