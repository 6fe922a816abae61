#include "orvantix/tags/expr_value.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "orvantix/tags/expr_internal.hpp"
#include "orvantix/base/text.hpp"

namespace ox::tags::expr {

namespace detail {

std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  // An invalid byte reads as U+FFFD and is skipped alone.
  std::size_t n = text::decode_utf8(s, i, cp);
  if (n == 0) {
    cp = 0xFFFD;
    return 1;
  }
  return n;
}

void append_utf8(std::string& out, char32_t cp) { text::append_utf8(out, cp); }

std::size_t cp_count(std::string_view s) noexcept {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      char32_t cp;
      i += decode(s, i, cp);
    }
    ++n;
  }
  return n;
}

std::size_t cp_offset(std::string_view s, std::size_t k) noexcept {
  std::size_t i = 0;
  while (k > 0 && i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      char32_t cp;
      i += decode(s, i, cp);
    }
    --k;
  }
  return i;
}

int digit_value(char32_t c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c < 0x80) return -1;
  if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));
}

bool is_word(char32_t c) noexcept { return text::is_word_char(c); }

bool iequals_word(std::string_view s, std::string_view word) noexcept {
  std::size_t i = 0;
  for (char w : word) {
    if (i >= s.size()) return false;
    char32_t c;
    i += decode(s, i, c);
    if (c >= 'A' && c <= 'Z') c += 32;
    if (c == 0x17F) c = 's';                // long s
    if (c == 0x130 || c == 0x131) c = 'i';  // dotted and dotless I
    if (c == 0x212A) c = 'k';               // Kelvin sign
    if (c != static_cast<unsigned char>(w)) return false;
  }
  return i == s.size();
}

Shortest shortest_digits(double v) noexcept {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  Shortest s{};
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') s.digits[s.count++] = *p;
  }
  int exp10 = 0;
  if (p < r.ptr) std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, exp10);
  s.point = exp10 + 1;
  return s;
}

}  // namespace detail

using detail::decode;
using detail::digit_value;
using detail::Shortest;
using detail::shortest_digits;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Reads an unsigned decimal text of ASCII digits, "." and an exponent,
// correctly rounded; magnitudes beyond the real range give an infinity and
// those below it zero.
double decimal_value(std::string_view ascii) {
  double v = 0;
  const char* first = ascii.data();
  const char* last = first + ascii.size();
  const auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec == std::errc{}) return v;
  // Out of range: the decimal exponent of the first significant digit tells
  // overflow from underflow.
  const std::size_t epos = std::min(ascii.find_first_of("eE"), ascii.size());
  const std::string_view mant = ascii.substr(0, epos);
  const std::size_t dot = mant.find('.');
  const std::string_view ip = mant.substr(0, dot);
  const std::string_view fp =
      dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  std::int64_t lead;
  if (const std::size_t nz = ip.find_first_not_of('0'); nz != std::string_view::npos) {
    lead = static_cast<std::int64_t>(ip.size() - nz) - 1;
  } else {
    const std::size_t fz = fp.find_first_not_of('0');
    if (fz == std::string_view::npos) return 0.0;
    lead = -static_cast<std::int64_t>(fz) - 1;
  }
  std::int64_t e = 0;
  bool neg = false;
  std::size_t k = epos;
  if (k < ascii.size()) {
    ++k;
    if (k < ascii.size() && (ascii[k] == '+' || ascii[k] == '-')) neg = ascii[k++] == '-';
    for (; k < ascii.size(); ++k) {
      if (e < 100000000) e = e * 10 + (ascii[k] - '0');
    }
  }
  if (neg) e = -e;
  return lead + e > 0 ? Inf : 0.0;
}

// The decimal number form [+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?, any script's
// decimal digits allowed. On a match, `out` gets the value.
bool parse_decimal_text(std::string_view s, double& out) {
  std::string ascii;
  ascii.reserve(s.size());
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  const auto take_digits = [&]() {
    std::size_t n = 0;
    while (i < s.size()) {
      char32_t c;
      const std::size_t len = decode(s, i, c);
      const int d = digit_value(c);
      if (d < 0) break;
      ascii.push_back(static_cast<char>('0' + d));
      i += len;
      ++n;
    }
    return n;
  };
  const std::size_t int_digits = take_digits();
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ascii.push_back('.');
    ++i;
    frac_digits = take_digits();
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ascii.push_back('e');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ascii.push_back(s[i++]);
    if (take_digits() == 0) return false;
  }
  if (i != s.size()) return false;
  const double v = decimal_value(ascii);
  out = neg ? -v : v;
  return true;
}

// "0x" and hexadecimal digits (no sign): the integer rounded to the nearest
// real; too large for any finite real raises ExprOverflow.
bool parse_hex_text(std::string_view s, double& out) {
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  std::uint64_t top = 0;
  int used = 0;
  bool sticky = false;
  std::size_t nbits = 0;
  for (std::size_t i = 2; i < s.size(); ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    for (int b = 3; b >= 0; --b) {
      const unsigned bit = (static_cast<unsigned>(d) >> b) & 1U;
      if (nbits == 0 && bit == 0) continue;
      ++nbits;
      if (used < 64) {
        top = (top << 1) | bit;
        ++used;
      } else if (bit) {
        sticky = true;
      }
    }
  }
  if (nbits > 1024) throw ExprOverflow("número grande demais para um valor real");
  if (sticky) top |= 1;
  // The conversion rounds to 53 bits (ties to even); the lowest bit stands
  // for every bit that did not fit, which keeps that rounding exact.
  const double v = std::ldexp(static_cast<double>(top), static_cast<int>(nbits) - used);
  if (std::isinf(v)) throw ExprOverflow("número grande demais para um valor real");
  out = v;
  return true;
}

double text_to_number(std::string_view text) {
  const std::string_view s = trim_view(text);
  if (s.empty()) return 0.0;
  double v;
  if (parse_decimal_text(s, v)) return v;
  if (parse_hex_text(s, v)) return v;
  if (s == "Infinity" || s == "+Infinity") return Inf;
  if (s == "-Infinity") return -Inf;
  return NaN;
}

void append_integral(std::string& out, double v) {
  // Exact digits of an integral real below 1e21.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
  out.append(buf, r.ptr);
}

}  // namespace

// --- Value -------------------------------------------------------------------

bool identical(const Value& a, const Value& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Kind::Int:
      return a.as_int() == b.as_int();
    case Kind::Float: {
      const double x = a.as_float(), y = b.as_float();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
    }
    case Kind::Text:
      return a.as_text() == b.as_text();
  }
  return false;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case Kind::Int:
      return fmt::format("int {}", v.as_int());
    case Kind::Float:
      return fmt::format("float {}", std::signbit(v.as_float()) && v.as_float() == 0
                                         ? std::string("-0")
                                         : number_text(v.as_float()));
    case Kind::Text:
      return fmt::format("text \"{}\"", v.as_text());
  }
  return {};
}

nlohmann::ordered_json to_json(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return v.as_bool();
    case Kind::Int:
      return v.as_int();
    case Kind::Float:
      return v.as_float();
    case Kind::Text:
      return v.as_text();
  }
  return nullptr;
}

Value from_json(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(u));
      }
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    default:
      return Value(j.dump());
  }
}

ExprError::ExprError(std::string msg, std::optional<std::int64_t> pos)
    : std::invalid_argument(msg), msg_(std::move(msg)), pos_(pos) {}

void check_text_size(std::size_t bytes) {
  if (bytes > MAX_TEXT_BYTES) throw ExprError(TEXT_TOO_LONG);
}

// --- conversions -------------------------------------------------------------

bool is_num(const Value& v) noexcept { return v.is_int() || v.is_float(); }

double to_number(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return 0.0;
    case Kind::Bool:
      return v.as_bool() ? 1.0 : 0.0;
    case Kind::Int:
      return static_cast<double>(v.as_int());
    case Kind::Float:
      return v.as_float();
    case Kind::Text:
      return text_to_number(v.as_text());
  }
  return NaN;
}

double num_of(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return NaN;
    case Kind::Bool:
      return v.as_bool() ? 1.0 : 0.0;
    case Kind::Int:
      return static_cast<double>(v.as_int());
    case Kind::Float:
      return v.as_float();
    case Kind::Text:
      break;
  }
  const std::string_view s = trim_view(v.as_text());
  if (s.empty()) return NaN;
  const std::size_t comma = s.find(',');
  if (comma != std::string_view::npos && s.find('.') == std::string_view::npos) {
    std::string t(s);
    t[comma] = '.';
    return text_to_number(t);
  }
  return text_to_number(s);
}

void append_js_str(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Kind::Int: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, r.ptr);
      return;
    }
    case Kind::Float:
      break;
    case Kind::Text:
      out += v.as_text();
      return;
  }
  const double x = v.as_float();
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "Infinity" : "-Infinity";
    return;
  }
  if (x == 0) {
    out += '0';
    return;
  }
  const double a = std::fabs(x);
  if (a < 1e21 && std::trunc(x) == x) {
    append_integral(out, x);
    return;
  }
  const Shortest s = shortest_digits(x);
  if (x < 0) out += '-';
  if (a >= 1e-6 && a < 1e21) {
    if (s.point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-s.point), '0');
      out.append(s.digits, static_cast<std::size_t>(s.count));
    } else {
      // Not integral, so the point falls inside the digits.
      out.append(s.digits, static_cast<std::size_t>(s.point));
      out += '.';
      out.append(s.digits + s.point, static_cast<std::size_t>(s.count - s.point));
    }
    return;
  }
  out += s.digits[0];
  if (s.count > 1) {
    out += '.';
    out.append(s.digits + 1, static_cast<std::size_t>(s.count - 1));
  }
  const int e = s.point - 1;
  out += e < 0 ? "e-" : "e+";
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
  out.append(buf, r.ptr);
}

std::string js_str(const Value& v) {
  std::string out;
  append_js_str(out, v);
  return out;
}

std::string number_text(double v) { return js_str(Value(v)); }

std::string txt(const Value& v) { return v.is_null() ? std::string() : js_str(v); }

void append_txt(std::string& out, const Value& v) {
  if (!v.is_null()) append_js_str(out, v);
}

bool truthy(const Value& v) noexcept {
  switch (v.kind()) {
    case Kind::Null:
      return false;
    case Kind::Bool:
      return v.as_bool();
    case Kind::Int:
      return v.as_int() != 0;
    case Kind::Float:
      return !(v.as_float() == 0 || std::isnan(v.as_float()));
    case Kind::Text:
      return !v.as_text().empty();
  }
  return false;
}

bool loose_eq(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (a.is_text() && b.is_text()) return a.as_text() == b.as_text();
  // Booleans count as 1 and 0; a number against a text compares with the
  // text's number, so every remaining pair compares as reals.
  return to_number(a) == to_number(b);
}

bool cmp(CmpOp op, const Value& a, const Value& b) {
  if (a.is_text() && b.is_text()) {
    // UTF-8 byte order is code-point order.
    const int c = a.as_text().compare(b.as_text());
    switch (op) {
      case CmpOp::Gt:
        return c > 0;
      case CmpOp::Lt:
        return c < 0;
      case CmpOp::Ge:
        return c >= 0;
      case CmpOp::Le:
        return c <= 0;
    }
  }
  const double x = to_number(a), y = to_number(b);
  switch (op) {
    case CmpOp::Gt:
      return x > y;
    case CmpOp::Lt:
      return x < y;
    case CmpOp::Ge:
      return x >= y;
    case CmpOp::Le:
      return x <= y;
  }
  return false;
}

bool same_value(const Value& a, const Value& b) {
  if (a.kind() == b.kind()) {
    switch (a.kind()) {
      case Kind::Null:
        return true;
      case Kind::Bool:
        if (a.as_bool() == b.as_bool()) return true;
        break;
      case Kind::Int:
        if (a.as_int() == b.as_int()) return true;
        break;
      case Kind::Float:
        if (a.as_float() == b.as_float()) return true;
        break;
      case Kind::Text:
        if (a.as_text() == b.as_text()) return true;
        break;
    }
  }
  if (a.is_null() || b.is_null()) return false;
  const std::string sa = js_str(a), sb = js_str(b);
  if (a.is_bool() || b.is_bool()) {
    return ox::text::lower(sa) == ox::text::lower(sb) || to_number(a) == to_number(b);
  }
  const double na = to_number(a), nb = to_number(b);
  if (!std::isnan(na) && !std::isnan(nb) && !trim_view(sa).empty() && !trim_view(sb).empty()) {
    return na == nb;
  }
  return sa == sb;
}

std::int32_t to_int32(double v) noexcept {
  if (!std::isfinite(v)) return 0;
  double r = std::fmod(std::trunc(v), 4294967296.0);
  if (r < 0) r += 4294967296.0;
  if (r >= 2147483648.0) r -= 4294967296.0;
  return static_cast<std::int32_t>(r);
}

double int32(const Value& v) {
  const double x = num_of(v);
  if (!std::isfinite(x)) return 0.0;
  return std::trunc(x);
}

std::int64_t int_arg(double v) noexcept {
  if (std::isnan(v)) return 0;
  if (std::isinf(v)) return v > 0 ? 1000000000000 : -1000000000000;
  const double t = std::trunc(v);
  if (t >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

double mod_op(double a, double b) noexcept {
  if (b == 0 || std::isinf(a) || std::isnan(a) || std::isnan(b)) return NaN;
  if (std::isinf(b)) return a;
  return std::fmod(a, b);  // exact, with the sign of a
}

double div_op(double a, double b) noexcept {
  if (b == 0) {
    if (a == 0 || std::isnan(a)) return NaN;
    return (a < 0) != std::signbit(b) ? -Inf : Inf;
  }
  return a / b;
}

double pow_op(double a, double b) noexcept {
  if (std::isnan(b)) return NaN;
  if (b == 0) return 1.0;
  if (a == 0 && b < 0 && std::isfinite(b)) return NaN;
  // C99 pow covers the rest: a domain error is NaN, an overflow the
  // infinity of the right sign, an underflow zero, and (+-1)^(+-inf) is 1.
  return std::pow(a, b);
}

bool is_space(char32_t c) noexcept { return text::is_space(c); }

std::string_view trim_view(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    const std::size_t n = decode(s, begin, c);
    if (!is_space(c)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    char32_t c;
    // An invalid sequence decodes shorter than the bytes walked over, and a
    // lone byte is U+FFFD: neither is white space.
    if (decode(s, start, c) != end - start || !is_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace ox::tags::expr
