#include "orvantix/base/text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace ox::text {

namespace {

// Lays out the shortest round-trip digits that std::to_chars gives in
// scientific form ("d[.ddd]e±XX") the way repr() does: positional for a
// decimal exponent in [-4, 16), scientific otherwise. to_chars already writes
// the scientific form exactly as repr() does (two exponent digits at least).
std::size_t layout_shortest(const char* sci, std::size_t n, char* out) {
  const char* p = sci;
  const char* end = sci + n;
  char* o = out;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<std::size_t>(end - p)));
  int exp = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exp);
  if (exp < -4 || exp >= 16) {
    std::memcpy(o, p, static_cast<std::size_t>(end - p));
    return static_cast<std::size_t>(o - out) + static_cast<std::size_t>(end - p);
  }
  // Collect the significant digits without the point.
  char digits[32];
  std::size_t nd = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[nd++] = *q;
  }
  if (exp >= 0) {
    const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    if (nd <= int_len) {
      std::memcpy(o, digits, nd);
      o += nd;
      std::memset(o, '0', int_len - nd);
      o += int_len - nd;
      *o++ = '.';
      *o++ = '0';
    } else {
      std::memcpy(o, digits, int_len);
      o += int_len;
      *o++ = '.';
      std::memcpy(o, digits + int_len, nd - int_len);
      o += nd - int_len;
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    const std::size_t zeros = static_cast<std::size_t>(-exp - 1);
    std::memset(o, '0', zeros);
    o += zeros;
    std::memcpy(o, digits, nd);
    o += nd;
  }
  return static_cast<std::size_t>(o - out);
}

template <typename F>
std::size_t real_text(F value, char* out) {
  if (std::isnan(value)) {
    std::memcpy(out, "nan", 3);
    return 3;
  }
  if (std::isinf(value)) {
    if (value < 0) {
      std::memcpy(out, "-inf", 4);
      return 4;
    }
    std::memcpy(out, "inf", 3);
    return 3;
  }
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  return layout_shortest(sci, static_cast<std::size_t>(r.ptr - sci), out);
}

bool ascii_only(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const std::size_t n = s.size();
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    if (i + 1 >= n || (b(i + 1) & 0xC0) != 0x80) return 0;
    cp = (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 2 >= n) return 0;
    const unsigned char c1 = b(i + 1), c2 = b(i + 2);
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (c2 & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n) return 0;
    const unsigned char c1 = b(i + 1), c2 = b(i + 2), c3 = b(i + 3);
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    cp = (char32_t(c & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) | (char32_t(c2 & 0x3F) << 6) |
         (c3 & 0x3F);
    return 4;
  }
  return 0;
}

bool is_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::optional<double> parse_float(std::string_view text) {
  std::string_view s = trim_ascii(text);
  if (s.empty() || s.size() > 400) return std::nullopt;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // One sign only: the number reader below would take a second one.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::string lowered;
  for (char c : s) lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  double v = 0;
  if (lowered == "inf" || lowered == "infinity") {
    v = std::numeric_limits<double>::infinity();
  } else if (lowered == "nan") {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    std::string clean;
    clean.reserve(s.size());
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '_') {
        if (i == 0 || i + 1 == s.size() || !digit(s[i - 1]) || !digit(s[i + 1])) return std::nullopt;
        continue;
      }
      if (!(digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
      clean.push_back(c);
    }
    if (clean.empty()) return std::nullopt;
    const char* first = clean.data();
    const char* last = first + clean.size();
    auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
    if (ptr != last) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      v = std::strtod(clean.c_str(), nullptr);
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  return neg ? -v : v;
}

bool is_word_char(char32_t c) noexcept {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::string_view trim_ascii(std::string_view s) noexcept {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}


std::size_t write_float_text(double value, char* out) { return real_text(value, out); }

void append_float_text(std::string& out, double value) {
  char buf[40];
  out.append(buf, real_text(value, buf));
}

std::string float_to_text(double value) {
  char buf[40];
  return std::string(buf, real_text(value, buf));
}

std::string float32_to_text(float value) {
  char buf[40];
  return std::string(buf, real_text(value, buf));
}

std::optional<std::int64_t> round_half_even(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  // The default rounding mode rounds ties to even.
  const double r = std::nearbyint(value);
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

double round_half_even(double value, int digits) {
  if (!std::isfinite(value) || value == 0.0) return value;
  // Every double is a finite binary fraction, so its exact decimal expansion
  // has as many fraction digits as the binary fraction has bits: print it
  // exactly, round the decimal digits half to even, read the result back.
  int e2 = 0;
  const double frac = std::frexp(std::fabs(value), &e2);
  auto mant = static_cast<std::uint64_t>(std::ldexp(frac, 53));
  int exp2 = e2 - 53;
  const int tz = std::countr_zero(mant);
  mant >>= tz;
  exp2 += tz;
  const int frac_digits = exp2 < 0 ? -exp2 : 0;
  if (digits >= frac_digits) return value;  // already exact at that precision

  static constexpr std::size_t kBuf = 1500;  // 309 integer + 1074 fraction digits at most
  char buf[kBuf];
  auto r = std::to_chars(buf, buf + kBuf, std::fabs(value), std::chars_format::fixed, frac_digits);
  if (r.ec != std::errc{}) return value;
  // Digits without the point; `int_len` of them before it.
  char all[kBuf + 4];
  std::size_t nd = 0;
  std::size_t int_len = 0;
  bool seen_point = false;
  for (const char* q = buf; q < r.ptr; ++q) {
    if (*q == '.') {
      seen_point = true;
      continue;
    }
    all[nd++] = *q;
    if (!seen_point) ++int_len;
  }
  const long keep = static_cast<long>(int_len) + digits;  // digits kept
  bool up = false;
  if (keep < 0) {
    up = false;
  } else if (static_cast<std::size_t>(keep) >= nd) {
    return value;
  } else {
    const char next = all[keep];
    bool rest_nonzero = false;
    for (std::size_t k = static_cast<std::size_t>(keep) + 1; k < nd; ++k) {
      if (all[k] != '0') {
        rest_nonzero = true;
        break;
      }
    }
    const bool last_odd = keep > 0 && ((all[keep - 1] - '0') & 1);
    up = next > '5' || (next == '5' && (rest_nonzero || last_odd));
  }
  // kept digits, incremented when rounding up, times 10^-digits.
  char text[kBuf + 16];
  std::size_t tn = 0;
  text[tn++] = '0';  // room for a carry
  const std::size_t kept = keep > 0 ? static_cast<std::size_t>(keep) : 0;
  std::memcpy(text + tn, all, kept);
  tn += kept;
  if (up) {
    std::size_t k = tn;
    while (k > 0) {
      --k;
      if (text[k] == '9') {
        text[k] = '0';
      } else {
        ++text[k];
        break;
      }
    }
  }
  text[tn] = 'e';
  auto er2 = std::to_chars(text + tn + 1, text + sizeof text, -static_cast<long>(digits));
  tn = static_cast<std::size_t>(er2.ptr - text);
  double out = 0.0;
  auto fr = std::from_chars(text, text + tn, out);
  if (fr.ec != std::errc{}) {
    // Only a result beyond the largest double gets here; the value itself is
    // the nearest representable answer.
    if (fr.ec == std::errc::result_out_of_range && !up) out = 0.0;
    else return value;
  }
  return std::copysign(out, value);
}

bool truthy(const nlohmann::ordered_json& value) {
  using T = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      return false;
    case T::boolean:
      return value.get<bool>();
    case T::number_integer:
      return value.get<std::int64_t>() != 0;
    case T::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case T::number_float:
      return value.get<double>() != 0.0;  // NaN is true, as in the reference runtime
    case T::string:
      return !value.get_ref<const std::string&>().empty();
    case T::array:
    case T::object:
      return !value.empty();
    case T::binary:
      return !value.get_binary().empty();
  }
  return false;
}

std::optional<bool> parse_bool_word(std::string_view text) {
  return parse_bool_word(text, {"1", "true", "sim", "s", "yes", "y", "on", "verdadeiro"},
                         {"0", "false", "não", "nao", "n", "no", "off", "falso", ""});
}

std::optional<bool> parse_bool_word(std::string_view text,
                                    std::initializer_list<std::string_view> true_words,
                                    std::initializer_list<std::string_view> false_words) {
  const std::string word = lower(strip(text));
  for (auto w : true_words) {
    if (w == word) return true;
  }
  for (auto w : false_words) {
    if (w == word) return false;
  }
  return std::nullopt;
}

bool setting_bool(const nlohmann::ordered_json& value, bool fallback) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return truthy(value);
  if (value.is_string()) {
    return parse_bool_word(value.get_ref<const std::string&>()).value_or(fallback);
  }
  return fallback;
}

// Invalid UTF-8 in the input of the case mappings becomes U+FFFD (ICU's
// conversion rule); callers hand in text that was checked when it was read.
std::string lower(std::string_view utf8) {
  if (ascii_only(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

std::string upper(std::string_view utf8) {
  if (ascii_only(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.toUpper(icu::Locale::getRoot());
  return to_utf8(u);
}

std::string casefold(std::string_view utf8) {
  if (ascii_only(utf8)) return lower(utf8);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return to_utf8(u);
}

std::string strip(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(utf8, begin, cp);
    if (n == 0 || !is_space(cp)) break;
    begin += n;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    char32_t cp = 0;
    const std::size_t n = decode_utf8(utf8, start, cp);
    if (n != end - start || !is_space(cp)) break;
    end = start;
  }
  return std::string(utf8.substr(begin, end - begin));
}

bool is_valid_utf8(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decode_utf8(bytes, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string cut_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  return std::string(s.substr(0, i));
}

std::string py_repr(std::string_view s) {
  const bool single = s.find('\'') != std::string_view::npos;
  const bool dbl = s.find('"') != std::string_view::npos;
  const char q = single && !dbl ? '"' : '\'';
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  for (unsigned char c : s) {
    if (c == '\\' || c == static_cast<unsigned char>(q)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

}  // namespace ox::text
