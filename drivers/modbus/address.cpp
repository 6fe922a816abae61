#include "drivers/modbus/address.hpp"

#include <fmt/format.h>

#include <array>

#include "orvantix/base/text.hpp"

namespace ox::drivers::modbus {

namespace {

struct AreaInfo {
  std::string_view value;
  std::string_view prefix;
  char modicon;
};

// Indexed by Area.
constexpr std::array<AreaInfo, 4> AREAS{{
    {"coil", "C", '0'},
    {"discrete_input", "DI", '1'},
    {"input_register", "IR", '3'},
    {"holding_register", "HR", '4'},
}};

const AreaInfo& info(Area a) { return AREAS[static_cast<std::size_t>(a)]; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal value of a run of ASCII digits; saturates far above any accepted
// number, so a long run is simply out of range.
long long digits_value(std::string_view d) {
  long long n = 0;
  for (char c : d) {
    n = n * 10 + (c - '0');
    if (n > 1'000'000'000LL) return 1'000'000'000LL;
  }
  return n;
}

// The longest run of digits at the start of `s`.
std::size_t digit_run(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i;
}

[[noreturn]] void fail_invalid(std::string_view text) {
  throw DriverError(
      fmt::format("Endereço Modbus inválido: '{}'. Use HR1, IR1, C1, DI1 ou 40001, 30001, 00001, "
                  "10001 (bit: HR1.0)",
                  text));
}

struct Parsed {
  Area area;
  std::string_view number;
  std::optional<std::string_view> bit;
  bool modicon;
};

// The number and the optional ".bit" that follow the area; both must be
// non-empty runs of digits and nothing may follow them.
bool split_number(std::string_view rest, std::string_view& number,
                  std::optional<std::string_view>& bit) {
  const std::size_t n = digit_run(rest);
  if (n == 0) return false;
  number = rest.substr(0, n);
  rest.remove_prefix(n);
  if (rest.empty()) return true;
  if (rest.front() != '.') return false;
  rest.remove_prefix(1);
  const std::size_t b = digit_run(rest);
  if (b == 0 || b != rest.size()) return false;
  bit = rest;
  return true;
}

std::optional<Parsed> match(std::string_view s) {
  // Prefixed form: the longer prefixes first, so "DI" is not read as "D".
  static constexpr std::array<std::pair<std::string_view, Area>, 4> prefixes{{
      {"DI", Area::DISCRETE_INPUT},
      {"IR", Area::INPUT_REGISTER},
      {"HR", Area::HOLDING_REGISTER},
      {"C", Area::COIL},
  }};
  for (const auto& [prefix, area] : prefixes) {
    if (s.substr(0, prefix.size()) != prefix) continue;
    Parsed p{area, {}, std::nullopt, false};
    if (split_number(s.substr(prefix.size()), p.number, p.bit)) return p;
    return std::nullopt;  // "C" and "DI" never begin a Modicon address
  }
  if (s.empty()) return std::nullopt;
  Parsed p{Area::COIL, {}, std::nullopt, true};
  switch (s.front()) {
    case '0':
      p.area = Area::COIL;
      break;
    case '1':
      p.area = Area::DISCRETE_INPUT;
      break;
    case '3':
      p.area = Area::INPUT_REGISTER;
      break;
    case '4':
      p.area = Area::HOLDING_REGISTER;
      break;
    default:
      return std::nullopt;
  }
  if (!split_number(s.substr(1), p.number, p.bit)) return std::nullopt;
  if (p.number.size() != 4 && p.number.size() != 5) return std::nullopt;
  return p;
}

}  // namespace

std::string_view to_string(Area a) { return info(a).value; }

bool is_bit(Area a) { return a == Area::COIL || a == Area::DISCRETE_INPUT; }

bool writable(Area a) { return a == Area::COIL || a == Area::HOLDING_REGISTER; }

std::string ModbusAddress::modicon() const {
  const int n = offset + 1;
  std::string out = n <= 9999 ? fmt::format("{}{:04d}", info(area).modicon, n)
                              : fmt::format("{}{:05d}", info(area).modicon, n);
  if (bit) fmt::format_to(std::back_inserter(out), ".{}", *bit);
  return out;
}

std::string ModbusAddress::prefixed(bool zero_based) const {
  std::string out = fmt::format("{}{}", info(area).prefix, zero_based ? offset : offset + 1);
  if (bit) fmt::format_to(std::back_inserter(out), ".{}", *bit);
  return out;
}

std::string to_string(const ModbusAddress& a) { return a.prefixed(false); }

ModbusAddress parse_address(const Value& text, bool zero_based) {
  if (const auto* s = std::get_if<std::string>(&text))
    return parse_address(std::string_view(*s), zero_based);
  throw DriverError("Endereço Modbus vazio");
}

ModbusAddress parse_address(std::string_view text, bool zero_based) {
  std::string norm = text::upper(text::strip(text));
  if (norm.empty()) throw DriverError("Endereço Modbus vazio");
  // Only plain spaces are dropped inside ("H R1"); a tab stays and makes
  // the text invalid.
  std::erase(norm, ' ');
  const auto p = match(norm);
  if (!p) fail_invalid(text);
  if (p->modicon) zero_based = false;

  const long long number = digits_value(p->number);
  const long long offset = zero_based ? number : number - 1;
  if (offset < 0 || offset > 65535)
    throw DriverError(fmt::format("Endereço fora da faixa: '{}'", text));

  ModbusAddress a{p->area, static_cast<int>(offset), std::nullopt};
  if (p->bit) {
    if (is_bit(p->area))
      throw DriverError(fmt::format("Coil/Discrete Input não aceita bit: '{}'", text));
    const long long bit = digits_value(*p->bit);
    if (bit > 15) throw DriverError(fmt::format("Bit deve estar entre 0 e 15: '{}'", text));
    a.bit = static_cast<int>(bit);
  }
  return a;
}

}  // namespace ox::drivers::modbus
