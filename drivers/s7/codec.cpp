#include "drivers/s7/codec.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "drivers/manager_text.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers::s7 {

namespace {

std::uint64_t read_be(std::span<const std::uint8_t> data, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | data[static_cast<std::size_t>(i)];
  return v;
}

void write_be(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The text form of a value: a text as it is, anything else as quoted.
std::string text_form(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return literal(v);
}

std::optional<double> as_double(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) return text::parse_float(*s);
  return std::nullopt;
}

std::vector<std::uint8_t> encode_string(const Value& value, const S7Address& addr) {
  const std::string t =
      std::holds_alternative<std::monostate>(value) ? std::string() : text_form(value);
  std::vector<std::uint8_t> chars;
  for (std::size_t i = 0; i < t.size();) {
    char32_t cp = 0;
    std::size_t n = text::decode_utf8(t, i, cp);
    if (n == 0 || cp > 0xFF)
      throw DriverError("a String S7 só aceita caracteres do alfabeto latino (Latin-1)");
    chars.push_back(static_cast<std::uint8_t>(cp));
    i += n;
  }
  if (static_cast<int>(chars.size()) > addr.str_len)
    throw DriverError(fmt::format("texto com {} caracteres: a String {} aceita até {}",
                                  chars.size(), addr.text(), addr.str_len));
  std::vector<std::uint8_t> out;
  out.reserve(chars.size() + 1);
  out.push_back(static_cast<std::uint8_t>(chars.size()));
  out.insert(out.end(), chars.begin(), chars.end());
  return out;
}

std::vector<std::uint8_t> encode_real(const Value& value) {
  const auto d = as_double(value);
  if (!d) throw DriverError("valor inválido para Real: " + literal(value));
  const float f = static_cast<float>(*d);
  if (std::isinf(f) && std::isfinite(*d))
    throw DriverError("valor inválido para Real: " + literal(value));
  std::vector<std::uint8_t> out;
  write_be(out, std::bit_cast<std::uint32_t>(f), 4);
  return out;
}

std::vector<std::uint8_t> encode_integer(const Value& value, const TypeInfo& t) {
  const auto d = as_double(value);
  if (!d) throw DriverError(fmt::format("valor inválido para {}: {}", t.name, literal(value)));
  if (!std::isfinite(*d) || std::trunc(*d) != *d)
    throw DriverError(
        fmt::format("{} só aceita número inteiro (recebido {})", t.name, literal(value)));
  // Integers (and booleans) are stored as given; a real or a text by the
  // integer of its double. Doubles far outside 64 bits are out of every range.
  std::string shown;
  bool in_range = false;
  std::int64_t n = 0;
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    n = *i;
    shown = std::to_string(n);
    in_range = n >= *t.min && n <= *t.max;
  } else if (const auto* b = std::get_if<bool>(&value)) {
    n = *b ? 1 : 0;
    shown = std::to_string(n);
    in_range = n >= *t.min && n <= *t.max;
  } else {
    shown = fmt::format("{:.0f}", *d);
    if (*d >= static_cast<double>(*t.min) && *d <= static_cast<double>(*t.max)) {
      n = static_cast<std::int64_t>(*d);
      in_range = true;
    }
  }
  if (!in_range)
    throw DriverError(
        fmt::format("{} fora da faixa do {} ({} a {})", shown, t.name, *t.min, *t.max));
  std::vector<std::uint8_t> out;
  write_be(out, static_cast<std::uint64_t>(n), t.bytes);
  return out;
}

}  // namespace

std::string literal(const Value& v) { return value_repr(to_json(v)); }

bool to_bool(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    const std::string w = text::lower(text::strip(*s));
    for (const char* t : {"1", "true", "on", "sim", "ligado", "verdadeiro"})
      if (w == t) return true;
    return false;
  }
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (const auto* d = std::get_if<double>(&v)) return *d != 0.0;  // NaN is non-zero
  return false;
}

Value decode(std::span<const std::uint8_t> data, const S7Address& addr, std::string_view s7_type) {
  const int need = addr.nbytes();
  if (static_cast<int>(data.size()) < need)
    throw DecodeError(fmt::format("resposta com {} byte(s), esperado {}", data.size(), need));
  if (s7_type == "Bool") return ((data[0] >> addr.bit.value_or(0)) & 1) != 0;
  if (s7_type == "String") {
    const int max = data[0];
    const int cur = data[1];
    if (max == 0 && cur == 0) return std::string();
    if (cur > addr.str_len || (max != 0 && cur > max))
      throw DecodeError(
          fmt::format("String inválida no CLP (tamanho atual {}, máximo {}): confira o endereço e "
                      "o tamanho ({})",
                      cur, max, addr.text()));
    std::string out;
    for (int i = 0; i < cur; ++i) text::append_utf8(out, data[static_cast<std::size_t>(2 + i)]);
    return out;
  }
  const std::uint64_t raw = read_be(data, need);
  if (s7_type == "Real")
    return f32(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(raw))));
  if (s7_type == "SInt") return static_cast<std::int64_t>(static_cast<std::int8_t>(raw));
  if (s7_type == "Int") return static_cast<std::int64_t>(static_cast<std::int16_t>(raw));
  if (s7_type == "DInt") return static_cast<std::int64_t>(static_cast<std::int32_t>(raw));
  return static_cast<std::int64_t>(raw);
}

std::vector<std::uint8_t> encode(const Value& value, const S7Address& addr,
                                 std::string_view s7_type) {
  if (s7_type == "Bool") return {static_cast<std::uint8_t>(to_bool(value) ? 1 : 0)};
  if (s7_type == "String") return encode_string(value, addr);
  if (s7_type == "Real") return encode_real(value);
  const TypeInfo* t = find_type(s7_type);
  if (t == nullptr || !t->min)
    throw DriverError(fmt::format("tipo S7 inválido {}", text::py_repr(s7_type)));
  return encode_integer(value, *t);
}

}  // namespace ox::drivers::s7
