#include "drivers/modbus/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <variant>
#include <vector>

#include "orvantix/base/text.hpp"

namespace ox::drivers::modbus {

namespace {

using Cfg = ModbusDeviceConfig;
using Member = std::variant<std::string Cfg::*, bool Cfg::*, std::int64_t Cfg::*, double Cfg::*>;

struct Field {
  std::string_view key;
  Member member;
};

// The field set, in the record's order (also the key order of to_dict).
const std::array<Field, 22> FIELDS{{
    {"name", &Cfg::name},
    {"driver", &Cfg::driver},
    {"enabled", &Cfg::enabled},
    {"description", &Cfg::description},
    {"host", &Cfg::host},
    {"port", &Cfg::port},
    {"serial_port", &Cfg::serial_port},
    {"baudrate", &Cfg::baudrate},
    {"parity", &Cfg::parity},
    {"stopbits", &Cfg::stopbits},
    {"bytesize", &Cfg::bytesize},
    {"unit_id", &Cfg::unit_id},
    {"timeout", &Cfg::timeout},
    {"retries", &Cfg::retries},
    {"reconnect_delay", &Cfg::reconnect_delay},
    {"zero_based", &Cfg::zero_based},
    {"max_registers", &Cfg::max_registers},
    {"max_bits", &Cfg::max_bits},
    {"max_gap", &Cfg::max_gap},
    {"write_single_fc16", &Cfg::write_single_fc16},
    {"request_delay_ms", &Cfg::request_delay_ms},
    {"connections", &Cfg::connections},
}};

const Field* find_field(std::string_view key) {
  for (const auto& f : FIELDS) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

// The text a setting value shows as: texts as they are, True/False/None,
// numbers in their shortest decimal form.
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_number_float()) return text::float_to_text(v.get<double>());
  return v.dump();
}

// The value as written in a message: texts between single quotes.
std::string literal_of(const Json& v) {
  if (v.is_string()) return fmt::format("'{}'", v.get<std::string>());
  return as_text(v);
}

struct BadValue {};

bool to_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  // Not trimmed: " sim" is false.
  const std::string w = text::lower(as_text(v));
  return w == "1" || w == "true" || w == "on" || w == "sim";
}

std::int64_t to_int(const Json& v) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) throw BadValue{};
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    // Reals are cut toward zero (502.9 is port 502).
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
      throw BadValue{};
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    const auto n = detail::parse_integer_text(v.get<std::string>());
    if (!n || *n < lo || *n > hi) throw BadValue{};
    return static_cast<std::int64_t>(*n);
  }
  throw BadValue{};
}

double to_real(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto d = detail::parse_real_text(v.get<std::string>())) return *d;
  }
  throw BadValue{};
}

[[noreturn]] void fail(const Cfg& c, std::string_view what) {
  throw DriverError(fmt::format("{}: {}", c.name, what));
}

bool in_range(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

// A serial line is opened by its name: only a device node under /dev may be
// named, never a relative path or a file elsewhere that the server would
// open (and write frames into) on a client's say-so.
bool device_path(std::string_view p) {
  constexpr std::string_view root = "/dev/";
  if (!p.starts_with(root) || p.size() == root.size() || p.back() == '/') return false;
  std::size_t start = root.size();
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char ch : seg) {
      const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                      ch == '_' || ch == '-' || ch == '.' || ch == ':' || ch == '+' || ch == '@';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// Upper bounds of the timing settings: the devices of one serial line take
// turns on it, so a single device waiting minutes per request (or pausing
// after each answer) would starve every other device of the line.
constexpr double MAX_TIMEOUT_S = 30.0;
constexpr std::int64_t MAX_RETRIES = 10;
constexpr double MAX_RECONNECT_S = 3600.0;
constexpr std::int64_t MAX_REQUEST_DELAY_MS = 5000;

}  // namespace

ModbusDeviceConfig ModbusDeviceConfig::from_dict(const Json& data) {
  if (!data.is_object()) throw DriverError("dispositivo deve ser um objeto");

  std::vector<std::string> foreign;
  for (const auto& [key, _] : data.items()) {
    if (!find_field(key)) foreign.push_back(key);
  }
  if (!foreign.empty()) {
    std::sort(foreign.begin(), foreign.end());
    std::string list;
    for (const auto& k : foreign) list += fmt::format("{}'{}'", list.empty() ? "" : ", ", k);
    throw DriverError(fmt::format("Campos desconhecidos no dispositivo: [{}]", list));
  }

  if (!data.contains("name"))
    throw std::invalid_argument("ModbusDeviceConfig: falta o campo 'name'");

  Cfg c;
  for (const auto& [key, value] : data.items()) {
    const Field* f = find_field(key);
    try {
      std::visit(
          [&](auto m) {
            using T = std::remove_reference_t<decltype(c.*m)>;
            if constexpr (std::is_same_v<T, bool>) {
              c.*m = to_bool(value);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              c.*m = to_int(value);
            } else if constexpr (std::is_same_v<T, double>) {
              c.*m = to_real(value);
            } else {
              c.*m = text::strip(as_text(value));
            }
          },
          f->member);
    } catch (const BadValue&) {
      throw DriverError(fmt::format("Campo '{}' com valor inválido: {}", key, literal_of(value)));
    }
  }
  if (data.contains("parity")) {
    // "even" is E, "none" N; an empty text stays empty and fails validation.
    const std::string up = text::upper(c.parity);
    std::size_t n = up.empty() ? 0 : 1;  // the first character, whole in UTF-8
    while (n < up.size() && (static_cast<unsigned char>(up[n]) & 0xC0) == 0x80) ++n;
    c.parity = up.substr(0, n);
  }
  c.validate();
  return c;
}

Json ModbusDeviceConfig::to_dict() const {
  Json out = Json::object();
  for (const auto& f : FIELDS) {
    std::visit([&](auto m) { out[std::string(f.key)] = this->*m; }, f.member);
  }
  return out;
}

bool ModbusDeviceConfig::is_tcp() const {
  return driver == "modbus_tcp" || driver == "modbus_rtu_over_tcp";
}

void ModbusDeviceConfig::validate() const {
  if (text::strip(name).empty()) throw DriverError("Dispositivo sem nome");
  if (std::find(PROTOCOLS.begin(), PROTOCOLS.end(), driver) == PROTOCOLS.end()) {
    throw DriverError(fmt::format(
        "Driver '{}' inválido. Opções: ('modbus_tcp', 'modbus_rtu', 'modbus_rtu_over_tcp')",
        driver));
  }
  if (is_tcp()) {
    if (host.empty()) fail(*this, "informe o IP/host");
    if (!in_range(port, 1, 65535)) fail(*this, "porta TCP inválida");
  } else {
    if (serial_port.empty()) fail(*this, "informe a porta serial (ex.: COM3)");
    if (!device_path(serial_port))
      fail(*this, fmt::format("porta serial inválida: '{}' (use um dispositivo de /dev, ex.: /dev/ttyUSB0)",
                              serial_port));
    if (parity != "N" && parity != "E" && parity != "O") fail(*this, "paridade deve ser N, E ou O");
    if (stopbits != 1 && stopbits != 2) fail(*this, "stop bits deve ser 1 ou 2");
    if (bytesize != 7 && bytesize != 8) fail(*this, "data bits deve ser 7 ou 8");
    if (baudrate <= 0) fail(*this, "baud rate inválido");
  }
  if (!in_range(unit_id, 0, 255)) fail(*this, "Unit ID deve estar entre 0 e 255");
  if (!in_range(connections, 1, 8)) fail(*this, "conexões simultâneas deve estar entre 1 e 8");
  if (!in_range(max_registers, 1, 125)) fail(*this, "max_registers deve estar entre 1 e 125");
  if (!in_range(max_bits, 1, 2000)) fail(*this, "max_bits deve estar entre 1 e 2000");
  // A time-out that is not a finite number would leave a request waiting
  // for ever.
  if (max_gap < 0 || !(timeout > 0) || !std::isfinite(timeout) || retries < 0) {
    fail(*this, "max_gap, timeout ou retries inválidos");
  }
  if (timeout > MAX_TIMEOUT_S) fail(*this, "timeout deve ser de no máximo 30 segundos");
  if (retries > MAX_RETRIES) fail(*this, "retries deve estar entre 0 e 10");
  if (!(reconnect_delay >= 0) || reconnect_delay > MAX_RECONNECT_S)
    fail(*this, "reconnect_delay deve estar entre 0 e 3600 segundos");
  if (!in_range(request_delay_ms, 0, MAX_REQUEST_DELAY_MS))
    fail(*this, "request_delay_ms deve estar entre 0 e 5000");
}

ModbusTag::ModbusTag(std::string path_, ModbusAddress address_, DataType data_type_,
                     ByteOrder byte_order_, std::optional<int> unit_id_)
    : address(address_), data_type(data_type_), byte_order(byte_order_), unit_id(unit_id_) {
  path = std::move(path_);
}

int ModbusTag::count() const { return is_bit(address.area) ? 1 : register_count(data_type); }

ModbusTag ModbusTag::build(std::string path, std::string_view address, std::string_view data_type,
                           std::string_view byte_order, std::optional<std::int64_t> unit_id,
                           bool zero_based) {
  const ModbusAddress a = parse_address(address, zero_based);
  const auto type = data_type_from_text(text::lower(data_type));
  if (!type) throw DriverError(fmt::format("{}: data_type inválido: '{}'", path, data_type));
  const auto order = byte_order_from_text(text::upper(byte_order));
  if (!order) throw DriverError(fmt::format("{}: byte_order inválido: '{}'", path, byte_order));

  if (is_bit(a.area) && *type != DataType::BOOL) {
    throw DriverError(fmt::format("{}: Coil/Discrete Input só aceita data_type bool", path));
  }
  if (a.bit && *type != DataType::BOOL) {
    throw DriverError(fmt::format("{}: endereço com bit exige data_type bool", path));
  }
  if (a.offset + register_count(*type) - 1 > 65535) {
    throw DriverError(fmt::format("{}: valor ultrapassa o fim da área", path));
  }
  if (unit_id && (*unit_id < 0 || *unit_id > 255)) {
    throw DriverError(fmt::format("{}: Unit ID inválido", path));
  }
  std::optional<int> unit;
  if (unit_id) unit = static_cast<int>(*unit_id);
  return ModbusTag(std::move(path), a, *type, *order, unit);
}

}  // namespace ox::drivers::modbus
