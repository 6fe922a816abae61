// The encoder of the Sparkplug B payload: what the server sends as a Host
// Application (commands that write metrics, the rebirth request).
#include <bit>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "drivers/mqtt/sparkplug_payload.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers::mqtt::sparkplug {

namespace {

using spb_i128 = __int128;

std::string spb_decimal(spb_i128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  // The magnitude of the lowest value does not fit the signed type.
  auto u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string out;
  while (u != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return neg ? "-" + out : out;
}

// An integer as the conversion of a value gives it: exact while it fits 127
// bits (every type's range does), and always its decimal form for messages.
struct SpbInteger {
  std::optional<spb_i128> value;
  std::string decimal;
};

SpbInteger spb_whole(spb_i128 v) { return {v, spb_decimal(v)}; }

// A whole number written in decimal: blanks around, one optional sign, digits
// with single underscores between them.
SpbInteger spb_parse_integer(const std::string& original) {
  const std::string s = text::strip(original);
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string digits;
  bool last_digit = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      last_digit = true;
    } else if (c == '_' && last_digit && i + 1 < s.size()) {
      last_digit = false;
    } else {
      digits.clear();
      break;
    }
  }
  if (digits.empty() || !last_digit) {
    throw std::invalid_argument("valor '" + original + "' não é um número inteiro");
  }
  const auto nz = digits.find_first_not_of('0');
  digits = nz == std::string::npos ? "0" : digits.substr(nz);
  SpbInteger out;
  out.decimal = (neg && digits != "0" ? "-" : "") + digits;
  if (digits.size() <= 38) {  // below 10^38 < 2^127
    spb_i128 v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    out.value = neg ? -v : v;
  }
  return out;
}

SpbInteger spb_to_integer(const Value& value) {
  if (const auto* b = std::get_if<bool>(&value)) return spb_whole(*b ? 1 : 0);
  if (const auto* i = std::get_if<std::int64_t>(&value)) return spb_whole(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&value)) return spb_whole(*u);
  if (const auto* d = std::get_if<double>(&value)) {
    if (!std::isfinite(*d)) {
      throw std::invalid_argument("valor " + text::float_to_text(*d) +
                                  " não pode ser convertido em inteiro");
    }
    const double t = std::trunc(*d);
    SpbInteger out;
    out.decimal = fmt::format("{:.0f}", t);  // exact digits of the binary value
    if (std::fabs(t) < 0x1p127) out.value = static_cast<spb_i128>(t);
    return out;
  }
  if (const auto* s = std::get_if<std::string>(&value)) return spb_parse_integer(*s);
  throw std::invalid_argument("o valor não é um número");
}

double spb_to_double(const Value& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b ? 1.0 : 0.0;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&value)) return static_cast<double>(*u);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* s = std::get_if<std::string>(&value)) {
    if (auto d = text::parse_float(*s)) return *d;
    throw std::invalid_argument("valor '" + *s + "' não é um número");
  }
  throw std::invalid_argument("o valor não é um número");
}

bool spb_truth_of(const Value& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i != 0;
  if (const auto* u = std::get_if<std::uint64_t>(&value)) return *u != 0;
  if (const auto* d = std::get_if<double>(&value)) return *d != 0.0;  // NaN is true
  if (const auto* s = std::get_if<std::string>(&value)) return !s->empty();
  if (const auto* x = std::get_if<Bytes>(&value)) return !x->data.empty();
  return false;
}

// The text form of a value as the command's author wrote it: texts as they
// are, True/False, numbers in their shortest form; a byte string goes as its
// bytes.
std::string spb_text_form(const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&value)) return std::to_string(*u);
  if (const auto* d = std::get_if<double>(&value)) return text::float_to_text(*d);
  if (const auto* x = std::get_if<Bytes>(&value)) return x->data;
  return "None";
}

std::string spb_fixed32(float f) {
  const auto bits = std::bit_cast<std::uint32_t>(f);
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  return out;
}

std::string spb_fixed64(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  return out;
}

// The double narrowed to single precision, nearest value. Past the midpoint
// between the largest float and 2^128 rounding gives infinity: a finite value
// there does not fit.
float spb_narrow(double d) {
  if (std::isfinite(d) && std::fabs(d) >= 0x1.ffffffp+127) {
    throw SparkplugOverflow("valor " + text::float_to_text(d) + " grande demais para Float");
  }
  return static_cast<float>(d);
}

std::string spb_integer_field(std::int64_t dt, const Value& value) {
  const auto sb = _SIGNED_BITS(dt);
  const int width = sb ? *sb : dt == DATETIME ? 64 : *_UNSIGNED_BITS(dt);
  const spb_i128 lo = sb ? -(spb_i128{1} << (width - 1)) : 0;
  const spb_i128 hi = sb ? (spb_i128{1} << (width - 1)) - 1 : (spb_i128{1} << width) - 1;
  const SpbInteger n = spb_to_integer(value);
  if (!n.value || *n.value < lo || *n.value > hi) {
    throw SparkplugError(n.decimal + " fora da faixa de " + std::string(*TYPE_NAMES(dt)) + " (" +
                         spb_decimal(lo) + " a " + spb_decimal(hi) + ")");
  }
  // A negative value goes out as its two's complement in the type's width.
  const auto bits = static_cast<std::uint64_t>(static_cast<unsigned __int128>(*n.value) &
                                               ((static_cast<unsigned __int128>(1) << width) - 1));
  return _key(width == 64 ? 11 : 10, 0) + _varint(bits);
}

}  // namespace

std::string _encode_value(std::int64_t dt, const Value& value) {
  if (INT_TYPES(dt) || dt == DATETIME) return spb_integer_field(dt, value);
  switch (dt) {
    case FLOAT: return _key(12, 5) + spb_fixed32(spb_narrow(spb_to_double(value)));
    case DOUBLE: return _key(13, 1) + spb_fixed64(spb_to_double(value));
    case BOOLEAN: return _key(14, 0) + _varint(std::uint64_t{spb_truth_of(value) ? 1u : 0u});
    case STRING:
    case TEXT:
    case UUID: return _ld(15, spb_text_form(value));
    default: {
      auto name = TYPE_NAMES(dt);
      throw SparkplugError("tipo Sparkplug " + (name ? std::string(*name) : std::to_string(dt)) +
                           " não suportado para escrita");
    }
  }
}

std::string _encode_properties(const Properties& props) {
  std::string out;
  for (const auto& [k, v] : props) out += _ld(1, k);
  for (const auto& [k, v] : props) {
    std::string pv;
    if (const auto* b = std::get_if<bool>(&v)) {
      pv = _key(1, 0) + _varint(std::uint64_t{BOOLEAN}) + _key(7, 0) +
           _varint(std::uint64_t{*b ? 1u : 0u});
    } else if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<std::uint64_t>(v)) {
      // Integer properties always travel as Int32: the low 32 bits.
      const std::uint64_t raw = std::holds_alternative<std::int64_t>(v)
                                    ? static_cast<std::uint64_t>(std::get<std::int64_t>(v))
                                    : std::get<std::uint64_t>(v);
      pv = _key(1, 0) + _varint(std::uint64_t{INT32}) + _key(3, 0) + _varint(raw & 0xFFFFFFFFu);
    } else if (const auto* d = std::get_if<double>(&v)) {
      pv = _key(1, 0) + _varint(std::uint64_t{DOUBLE}) + _key(6, 1) + spb_fixed64(*d);
    } else if (std::holds_alternative<std::monostate>(v)) {
      pv = _key(1, 0) + _varint(std::uint64_t{STRING}) + _key(2, 0) + _varint(std::uint64_t{1});
    } else {
      pv = _key(1, 0) + _varint(std::uint64_t{STRING}) + _ld(8, spb_text_form(v));
    }
    out += _ld(2, pv);
  }
  return out;
}

std::string encode_metric(const MetricToEncode& m) {
  std::string out;
  if (m.name) out += _ld(1, *m.name);
  if (m.alias) out += _key(2, 0) + _varint(*m.alias);
  if (m.timestamp) out += _key(3, 0) + _varint(*m.timestamp);
  out += _key(4, 0) + _varint(m.datatype);
  if (!m.properties.empty()) out += _ld(9, _encode_properties(m.properties));
  if (m.is_null || std::holds_alternative<std::monostate>(m.value)) {
    out += _key(7, 0) + _varint(std::uint64_t{1});
  } else {
    out += _encode_value(m.datatype, m.value);
  }
  return out;
}

std::string encode_payload(const std::vector<MetricToEncode>& metrics,
                           std::optional<std::uint64_t> timestamp,
                           std::optional<std::uint64_t> seq) {
  std::string out;
  if (timestamp) out += _key(1, 0) + _varint(*timestamp);
  for (const auto& m : metrics) out += _ld(2, encode_metric(m));
  if (seq) out += _key(3, 0) + _varint(*seq);
  return out;
}

}  // namespace ox::drivers::mqtt::sparkplug
