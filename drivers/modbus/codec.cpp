#include "drivers/modbus/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "orvantix/base/text.hpp"

namespace ox::drivers::modbus {

namespace {

enum class Kind { SIGNED, UNSIGNED, REAL };

struct Format {
  std::string_view value;
  int registers;
  Kind kind;
};

// One row per type, indexed by DataType; BOOL is not packed.
constexpr std::array<Format, 9> FMT{{
    {"bool", 1, Kind::UNSIGNED},
    {"int16", 1, Kind::SIGNED},
    {"uint16", 1, Kind::UNSIGNED},
    {"int32", 2, Kind::SIGNED},
    {"uint32", 2, Kind::UNSIGNED},
    {"float32", 2, Kind::REAL},
    {"int64", 4, Kind::SIGNED},
    {"uint64", 4, Kind::UNSIGNED},
    {"float64", 4, Kind::REAL},
}};

constexpr std::array<std::string_view, 4> ORDER_TEXT{"ABCD", "CDAB", "BADC", "DCBA"};

const Format& fmt_of(DataType t) { return FMT[static_cast<std::size_t>(t)]; }

std::uint16_t swap16(std::uint16_t r) { return static_cast<std::uint16_t>((r << 8) | (r >> 8)); }

// Device order to standard order and back: the step is its own inverse.
void arrange(std::span<std::uint16_t> regs, ByteOrder order) {
  if (word_swap(order)) std::reverse(regs.begin(), regs.end());
  if (byte_swap(order)) {
    for (auto& r : regs) r = swap16(r);
  }
}

struct Refused {};

std::string_view trim(std::string_view s) { return text::trim_ascii(s); }

// Drops the single underscores allowed between digits ("1_000"); nullopt
// when an underscore stands anywhere else.
std::optional<std::string> without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      const bool ok = i > 0 && i + 1 < s.size() &&
                      std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                      std::isdigit(static_cast<unsigned char>(s[i + 1]));
      if (!ok) return std::nullopt;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// A whole decimal number with an optional sign; anything else is refused.
__int128 text_to_integer(std::string_view text) {
  std::string_view s = trim(text);
  if (s.size() > 64) throw Refused{};
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  auto digits = without_underscores(s);
  if (!digits || digits->empty()) throw Refused{};
  __int128 n = 0;
  for (char c : *digits) {
    if (c < '0' || c > '9') throw Refused{};
    n = n * 10 + (c - '0');
    if (n > (static_cast<__int128>(1) << 70)) throw Refused{};  // beyond every type
  }
  return neg ? -n : n;
}

// A decimal real: sign, fraction, exponent, or the words for infinity and
// not-a-number.
double text_to_real(std::string_view text) {
  auto v = text::parse_float(text);
  if (!v) throw Refused{};
  return *v;
}

double to_real(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  if (const auto* s = std::get_if<std::string>(&v)) return text_to_real(*s);
  throw Refused{};
}

__int128 to_integer(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* s = std::get_if<std::string>(&v)) return text_to_integer(*s);
  if (const auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) throw Refused{};
    if (auto r = text::round_half_even(*d)) return *r;
    // Beyond int64: only the upper half of uint64 is still in any range, and
    // reals that large are whole numbers already.
    if (*d >= 0 && *d < 18446744073709551616.0)
      return static_cast<__int128>(static_cast<std::uint64_t>(*d));
    throw Refused{};
  }
  throw Refused{};
}

std::uint64_t pack_integer(__int128 n, DataType t) {
  const Format& f = fmt_of(t);
  const int bits = f.registers * 16;
  __int128 lo = 0;
  __int128 hi = 0;
  if (f.kind == Kind::SIGNED) {
    lo = -(static_cast<__int128>(1) << (bits - 1));
    hi = (static_cast<__int128>(1) << (bits - 1)) - 1;
  } else {
    hi = (static_cast<__int128>(1) << bits) - 1;
  }
  if (n < lo || n > hi) throw Refused{};
  return static_cast<std::uint64_t>(n);  // two's complement, cut to the type below
}

bool truth(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (const auto* d = std::get_if<double>(&v)) {
    // Not-a-number and infinity say nothing about on or off.
    if (!std::isfinite(*d))
      throw DriverError(fmt::format("Valor {} inválido para bool", literal(v)));
    return *d != 0.0;
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    const std::string w = text::lower(text::strip(*s));
    for (std::string_view t : {"1", "true", "on", "sim", "ligado"}) {
      if (w == t) return true;
    }
    for (std::string_view f : {"0", "false", "off", "nao", "não", "desligado", ""}) {
      if (w == f) return false;
    }
    throw DriverError(fmt::format("Valor {} inválido para bool", literal(v)));
  }
  return false;
}

}  // namespace

std::string_view to_string(DataType t) { return fmt_of(t).value; }
std::string_view to_string(ByteOrder o) { return ORDER_TEXT[static_cast<std::size_t>(o)]; }

std::optional<DataType> data_type_from_text(std::string_view text) {
  for (DataType t : DATA_TYPES) {
    if (to_string(t) == text) return t;
  }
  return std::nullopt;
}

std::optional<ByteOrder> byte_order_from_text(std::string_view text) {
  for (ByteOrder o : BYTE_ORDERS) {
    if (to_string(o) == text) return o;
  }
  return std::nullopt;
}

bool word_swap(ByteOrder o) { return o == ByteOrder::CDAB || o == ByteOrder::DCBA; }
bool byte_swap(ByteOrder o) { return o == ByteOrder::BADC || o == ByteOrder::DCBA; }

int register_count(DataType t) { return fmt_of(t).registers; }

std::string literal(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return fmt::format("'{}'", *s);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return text::float_to_text(*d);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  return "None";
}

Value decode(std::span<const std::uint16_t> regs, DataType t, ByteOrder order,
             std::optional<int> bit) {
  const Format& f = fmt_of(t);
  if (regs.size() < static_cast<std::size_t>(f.registers)) {
    throw DriverError(fmt::format("{} precisa de {} registradores", f.value, f.registers));
  }
  if (t == DataType::BOOL) {
    if (bit) return ((regs[0] >> (*bit & 15)) & 1U) != 0;
    return regs[0] != 0;
  }
  std::array<std::uint16_t, 4> w{};
  std::copy_n(regs.begin(), f.registers, w.begin());
  arrange(std::span(w.data(), f.registers), order);
  std::uint64_t raw = 0;
  for (int i = 0; i < f.registers; ++i) raw = (raw << 16) | w[i];

  switch (t) {
    case DataType::INT16:
      return std::int64_t{static_cast<std::int16_t>(raw)};
    case DataType::UINT16:
    case DataType::UINT32:
      return static_cast<std::int64_t>(raw);
    case DataType::INT32:
      return std::int64_t{static_cast<std::int32_t>(raw)};
    case DataType::INT64:
      return static_cast<std::int64_t>(raw);
    case DataType::UINT64:
      if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<double>(raw);
      }
      return static_cast<std::int64_t>(raw);
    case DataType::FLOAT32:
      return f32(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(raw))));
    case DataType::FLOAT64:
      return std::bit_cast<double>(raw);
    case DataType::BOOL:
      break;
  }
  return {};
}

namespace detail {

std::optional<__int128> parse_integer_text(std::string_view text) {
  try {
    return text_to_integer(text);
  } catch (const Refused&) {
    return std::nullopt;
  }
}

std::optional<double> parse_real_text(std::string_view text) {
  try {
    return text_to_real(text);
  } catch (const Refused&) {
    return std::nullopt;
  }
}

}  // namespace detail

Registers encode(const Value& v, DataType t, ByteOrder order) {
  if (t == DataType::BOOL) return {static_cast<std::uint16_t>(truth(v) ? 1 : 0)};
  const Format& f = fmt_of(t);
  std::uint64_t raw = 0;
  try {
    if (f.kind == Kind::REAL) {
      const double d = to_real(v);
      if (!std::isfinite(d)) throw Refused{};
      if (t == DataType::FLOAT32) {
        const float x = static_cast<float>(d);
        if (std::isinf(x)) throw Refused{};
        raw = std::bit_cast<std::uint32_t>(x);
      } else {
        raw = std::bit_cast<std::uint64_t>(d);
      }
    } else {
      raw = pack_integer(to_integer(v), t);
    }
  } catch (const Refused&) {
    throw DriverError(fmt::format("Valor {} inválido para {}", literal(v), f.value));
  }
  Registers out(static_cast<std::size_t>(f.registers));
  for (int i = f.registers - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(raw & 0xFFFF);
    raw >>= 16;
  }
  arrange(out, order);
  return out;
}

}  // namespace ox::drivers::modbus
