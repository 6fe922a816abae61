#include "drivers/ethernetip/config.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "drivers/manager_text.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers::ethernetip {

namespace {

using Cfg = EipDeviceConfig;
using Member = std::variant<std::string Cfg::*, bool Cfg::*, std::int64_t Cfg::*, double Cfg::*>;

struct Field {
  std::string_view key;
  Member member;
};

const std::array<Field, 12> EIP_FIELDS{{
    {"name", &Cfg::name},
    {"driver", &Cfg::driver},
    {"enabled", &Cfg::enabled},
    {"description", &Cfg::description},
    {"host", &Cfg::host},
    {"port", &Cfg::port},
    {"plc_type", &Cfg::plc_type},
    {"slot", &Cfg::slot},
    {"route", &Cfg::route},
    {"timeout", &Cfg::timeout},
    {"reconnect_delay", &Cfg::reconnect_delay},
    {"program_tags", &Cfg::program_tags},
}};

struct BadSetting {};

std::string commas_as_points(std::string s) {
  for (char& c : s)
    if (c == ',') c = '.';
  return s;
}

// A real from the printed form of the value ("0,5" is 0.5; True is no number).
double setting_real(const Json& v) {
  if (v.is_null() || v.is_boolean()) throw BadSetting{};
  auto d = text::parse_float(commas_as_points(value_text(v)));
  if (!d) throw BadSetting{};
  return *d;
}

// A whole number cut toward zero from a real. Values beyond the 64-bit range
// are kept as the nearest end, which every range rule then refuses.
std::int64_t setting_int(const Json& v) {
  const double d = setting_real(v);
  if (!std::isfinite(d)) throw BadSetting{};
  const double t = std::trunc(d);
  if (t >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

bool setting_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  const std::string w = text::lower(text::strip(value_text(v)));
  return w == "1" || w == "true" || w == "on" || w == "sim";
}

bool host_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool host_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!host_char(c)) return false;
  return true;
}

// Segments of host characters separated by single "/".
bool route_text(std::string_view s) {
  if (s.empty() || s.front() == '/' || s.back() == '/') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '/') {
      if (prev == '/') return false;
    } else if (!host_char(c)) {
      return false;
    }
    prev = c;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || is_digit(c); }

// One Logix name at `i`: a letter or "_", then at most 39 name characters.
bool eat_name(std::string_view s, std::size_t& i) {
  if (i >= s.size() || !name_start(s[i])) return false;
  std::size_t n = 1;
  while (i + n < s.size() && name_char(s[i + n])) ++n;
  if (n > 40) return false;
  i += n;
  return true;
}

bool eat_digits(std::string_view s, std::size_t& i, std::size_t most) {
  std::size_t n = 0;
  while (i + n < s.size() && is_digit(s[i + n])) ++n;
  if (n == 0 || n > most) return false;
  i += n;
  return true;
}

// A name with an optional index of one to three dimensions.
bool eat_segment(std::string_view s, std::size_t& i) {
  if (!eat_name(s, i)) return false;
  if (i < s.size() && s[i] == '[') {
    ++i;
    if (!eat_digits(s, i, 7)) return false;
    for (int dims = 1; i < s.size() && s[i] == ','; ++dims) {
      if (dims == 3) return false;
      ++i;
      if (!eat_digits(s, i, 7)) return false;
    }
    if (i >= s.size() || s[i] != ']') return false;
    ++i;
  }
  return true;
}

// The whole tag-name syntax: optional "Program:<name>.", a segment, members,
// an optional final bit of one or two digits.
bool tag_syntax(std::string_view s) {
  std::size_t i = 0;
  if (s.starts_with("Program:")) {
    i = 8;
    if (!eat_name(s, i) || i >= s.size() || s[i] != '.') return false;
    ++i;
  }
  if (!eat_segment(s, i)) return false;
  while (i < s.size()) {
    if (s[i] != '.') return false;
    ++i;
    if (i < s.size() && is_digit(s[i])) {
      return eat_digits(s, i, 2) && i == s.size();
    }
    if (!eat_segment(s, i)) return false;
  }
  return true;
}

std::string parse_tag_text(const std::string& given, const std::string& literal) {
  const std::string t = text::strip(given);
  if (t.empty()) throw DriverError(fmt::format("informe a tag do CLP (ex.: {})", TAG_EXAMPLES));
  if (!tag_syntax(t))
    throw DriverError(fmt::format(
        "tag do CLP inválida {} (ex.: {}; nomes com letras, números e _, começando por letra)", literal,
        TAG_EXAMPLES));
  // A final ".N" can only be a bit: the syntax allows one or two digits there.
  const auto dot = t.rfind('.');
  if (dot != std::string::npos && dot + 1 < t.size() && is_digit(t[dot + 1]) && std::stoi(t.substr(dot + 1)) > 63)
    throw DriverError(fmt::format("tag do CLP inválida {}: bit de 0 a 63", literal));
  return t;
}

}  // namespace

EipDeviceConfig EipDeviceConfig::from_dict(const Json& data) {
  Cfg c;
  bool named = false;
  if (data.is_object()) {
    for (const auto& [key, val] : data.items()) {
      const Field* f = nullptr;
      for (const auto& cand : EIP_FIELDS)
        if (cand.key == key) f = &cand;
      if (f == nullptr) continue;
      if (key == "name") named = true;
      try {
        std::visit(
            [&](auto m) {
              using T = std::remove_reference_t<decltype(c.*m)>;
              if constexpr (std::is_same_v<T, bool>) {
                c.*m = setting_bool(val);
              } else if constexpr (std::is_same_v<T, std::int64_t>) {
                c.*m = setting_int(val);
              } else if constexpr (std::is_same_v<T, double>) {
                c.*m = setting_real(val);
              } else {
                c.*m = val.is_null() ? std::string() : text::strip(value_text(val));
              }
            },
            f->member);
      } catch (const BadSetting&) {
        throw DriverError(fmt::format("Campo '{}' com valor inválido: {}", key, value_repr(val)));
      }
    }
  }
  // A record without a name is what rule 1 refuses.
  if (!named) c.name.clear();
  c.validate();
  return c;
}

Json EipDeviceConfig::to_dict() const {
  Json out = Json::object();
  for (const auto& f : EIP_FIELDS)
    std::visit([&](auto m) { out[std::string(f.key)] = this->*m; }, f.member);
  return out;
}

void EipDeviceConfig::validate() const {
  if (text::strip(name).empty()) throw DriverError("Dispositivo sem nome");
  auto fail = [this](std::string_view what) { throw DriverError(fmt::format("{}: {}", name, what)); };
  if (driver != EIP_DRIVER) fail(fmt::format("driver EtherNet/IP deve ser '{}'", EIP_DRIVER));
  if (!host_text(host)) fail("informe o IP do CLP (ex.: 192.168.0.20)");
  if (port < 1 || port > 65535) fail("porta TCP inválida (padrão EtherNet/IP: 44818)");
  bool known = false;
  for (auto t : PLC_TYPES) known = known || t == plc_type;
  if (!known)
    fail(fmt::format("tipo de CLP {} inválido ({})", text::py_repr(plc_type), joined(PLC_TYPES)));
  if (slot < 0 || slot > 31) fail("slot deve estar entre 0 e 31");
  if (!route.empty()) {
    if (!route_text(route)) fail("caminho CIP inválido (ex.: backplane/2/enet/10.0.0.5/backplane/0)");
    std::size_t segments = 1;
    for (char ch : route) segments += ch == '/';
    if (segments % 2 != 0) fail("o caminho CIP tem pares porta/endereço (ex.: backplane/2)");
  }
  // Written so that NaN is refused too.
  if (!(timeout >= 0.2 && timeout <= 60)) fail("timeout deve estar entre 0,2 e 60 s");
  if (reconnect_delay < 0) fail("reconexão não pode ser negativa");
  // NaN would disable the reconnect throttle and infinity would never
  // reconnect after the first failure.
  if (!std::isfinite(reconnect_delay)) fail("reconexão deve ser um número finito de segundos");
}

std::string EipDeviceConfig::path() const {
  std::string base = fmt::format("{}:{}", host, port);
  if (!route.empty()) return base + "/" + route;
  if (plc_type == "Micro800") return base;
  return fmt::format("{}/{}", base, slot);
}

std::string parse_tag(const Json& text) {
  if (!text::truthy(text)) return parse_tag_text("", "''");
  const std::string given = value_text(text);
  return parse_tag_text(given, text.is_string() ? value_repr(text) : text::py_repr(given));
}

std::string parse_tag(std::string_view text) { return parse_tag(Json(std::string(text))); }

EipTag EipTag::build(std::string path, const Json& tag) {
  EipTag t;
  try {
    t.tag = parse_tag(tag);
  } catch (const DriverError& e) {
    throw DriverError(path + ": " + e.message());
  }
  t.path = std::move(path);
  return t;
}

}  // namespace ox::drivers::ethernetip
