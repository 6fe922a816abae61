#include "drivers/melsec/protocol.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "orvantix/base/text.hpp"

namespace ox::drivers::melsec {

namespace {

std::uint64_t le(ByteView b, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{b[i]} << (8 * i);
  return v;
}

std::string value_shown(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "None";
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return text::float_to_text(*d);
  return text::py_repr(std::get<std::string>(v));
}

// A value as a real number, the way a tag write's value converts.
double as_real(const Value& v, std::string_view type) {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (auto x = text::parse_float(*s)) return *x;
    throw CodecError("texto " + text::py_repr(*s) + " não é um número");
  }
  throw CodecError("valor " + value_shown(v) + " inválido para " + std::string(type) +
                   ": não é um número");
}

struct IntRange {
  std::string_view type;
  std::int64_t lo;
  std::int64_t hi;
  int bytes;
};

constexpr std::array<IntRange, 4> INT_RANGES{{
    {"Int16", -32768, 32767, 2},
    {"UInt16", 0, 65535, 2},
    {"Int32", -2147483648LL, 2147483647LL, 4},
    {"UInt32", 0, 4294967295LL, 4},
}};

// The largest magnitude that rounds to a finite single-precision value.
constexpr double FLOAT_LIMIT = 3.4028235677973366e38;

Bytes little(std::uint64_t v, int n) {
  Bytes out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

void need(ByteView words, std::size_t n, std::string_view type) {
  if (words.size() < n)
    throw CodecError(fmt::format("{} precisa de {} bytes e a resposta tem {}", type, n, words.size()));
}

}  // namespace

Value decode(ByteView words, const McAddress& a, std::string_view mc_type, std::int64_t length) {
  if (mc_type == "Bool") {
    need(words, 2, mc_type);
    const auto w = static_cast<std::uint16_t>(le(words, 2));
    return ((w >> a.bit.value_or(0)) & 1U) != 0;
  }
  if (mc_type == "Int16") {
    need(words, 2, mc_type);
    return std::int64_t{static_cast<std::int16_t>(le(words, 2))};
  }
  if (mc_type == "UInt16") {
    need(words, 2, mc_type);
    return static_cast<std::int64_t>(le(words, 2));
  }
  if (mc_type == "Int32") {
    need(words, 4, mc_type);
    return std::int64_t{static_cast<std::int32_t>(le(words, 4))};
  }
  if (mc_type == "UInt32") {
    need(words, 4, mc_type);
    return static_cast<std::int64_t>(le(words, 4));
  }
  if (mc_type == "Float" || mc_type == "Double") {
    double v;
    if (mc_type == "Float") {
      need(words, 4, mc_type);
      v = std::bit_cast<float>(static_cast<std::uint32_t>(le(words, 4)));
    } else {
      need(words, 8, mc_type);
      v = std::bit_cast<double>(le(words, 8));
    }
    if (!std::isfinite(v)) throw CodecError(a.text + ": valor não é um número real válido (NaN/infinito)");
    return mc_type == "Float" ? f32(v) : v;
  }
  if (mc_type == "String") {
    const std::size_t n = std::min<std::size_t>(words.size(), static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
    std::string out;
    for (std::size_t i = 0; i < n && words[i] != 0; ++i) text::append_utf8(out, words[i]);
    return out;
  }
  throw CodecError("tipo " + std::string(mc_type) + " desconhecido");
}

Bytes encode(const Value& value, const McAddress&, std::string_view mc_type, std::int64_t length) {
  for (const auto& r : INT_RANGES) {
    if (r.type != mc_type) continue;
    std::int64_t n;
    if (const auto* b = std::get_if<bool>(&value)) {
      n = *b ? 1 : 0;
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
      n = *i;
    } else {
      const double x = as_real(value, mc_type);
      if (!std::isfinite(x)) throw CodecError("valor " + value_shown(value) + " não é um número finito");
      const double rounded = std::nearbyint(x);  // the default mode rounds ties to even
      if (rounded < static_cast<double>(r.lo) || rounded > static_cast<double>(r.hi))
        throw CodecError(fmt::format("{:.0f} fora da faixa de {} ({} a {})", rounded, r.type, r.lo, r.hi));
      n = static_cast<std::int64_t>(rounded);
    }
    if (n < r.lo || n > r.hi)
      throw CodecError(fmt::format("{} fora da faixa de {} ({} a {})", n, r.type, r.lo, r.hi));
    return little(static_cast<std::uint64_t>(n), r.bytes);
  }
  if (mc_type == "Float" || mc_type == "Double") {
    // A controller program would compute on a NaN or an infinity as if it
    // were a measurement: such values never reach device memory.
    const double x = as_real(value, mc_type);
    if (!std::isfinite(x)) throw CodecError("valor " + value_shown(value) + " não é um número finito");
    if (mc_type == "Double") return little(std::bit_cast<std::uint64_t>(x), 8);
    if (std::fabs(x) >= FLOAT_LIMIT)
      throw CodecError(value_shown(value) + " fora da faixa de Float");
    return little(std::bit_cast<std::uint32_t>(static_cast<float>(x)), 4);
  }
  if (mc_type == "String") {
    std::string src;
    if (const auto* s = std::get_if<std::string>(&value)) src = *s;
    else if (std::holds_alternative<std::monostate>(value)) src = "None";
    else src = value_shown(value);
    Bytes out;
    for (std::size_t i = 0; i < src.size();) {
      char32_t cp = 0;
      const std::size_t k = text::decode_utf8(src, i, cp);
      if (k == 0 || cp > 0xFF) throw CodecError("texto com caractere fora do Latin-1");
      out.push_back(static_cast<std::uint8_t>(cp));
      i += k;
    }
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(length, 0));
    if (out.size() > limit)
      throw CodecError(fmt::format("texto com {} caracteres: a variável aceita até {}", out.size(), length));
    out.resize(limit, 0);
    if (out.size() % 2 != 0) out.push_back(0);
    return out;
  }
  throw CodecError("tipo " + std::string(mc_type) + " não se escreve como palavra");
}

}  // namespace ox::drivers::melsec
