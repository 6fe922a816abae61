// Text and number-formatting built-ins of the expression language. Lengths
// and positions count code points; number texts are rounded half up in exact
// decimal digit arithmetic, never in binary floating point.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include "orvantix/tags/expr_internal.hpp"
#include "orvantix/base/text.hpp"

namespace ox::tags::expr::detail {

namespace {

// Position or count argument: cut toward zero, NaN 0, infinities far out.
std::int64_t count_arg(const Value& v) { return int_arg(nz(v)); }

std::size_t clamp_pos(std::int64_t k, std::size_t len) {
  if (k <= 0) return 0;
  return static_cast<std::uint64_t>(k) >= len ? len : static_cast<std::size_t>(k);
}

// Adds one unit in the last place of a string of decimal digits; returns
// true when a new leading digit was needed (999 -> 1000).
bool increment_digits(std::string& digits) {
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return false;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
  return true;
}

// Decimal places needed to write a finite real exactly.
int exact_fraction_digits(double a) {
  if (a == 0) return 0;
  int exp2 = 0;
  const double m = std::frexp(a, &exp2);
  const auto mant = static_cast<std::uint64_t>(std::ldexp(m, 53));
  const int lowest = exp2 - 53 + std::countr_zero(mant);
  return lowest < 0 ? -lowest : 0;
}

// The real written with exactly d decimals, its exact binary value rounded
// half up (a tie goes to the larger magnitude).
std::string fixed_text(double v, int d) {
  if (std::isinf(v) || std::fabs(v) >= 1e21) return number_text(v);
  const double a = std::fabs(v);
  const int prec = std::max(d + 1, exact_fraction_digits(a));
  std::string buf(static_cast<std::size_t>(prec) + 32, '\0');
  const auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, prec);
  const std::string_view all(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  const std::size_t dot = all.find('.');
  std::string digits(all.substr(0, dot));
  std::size_t int_len = digits.size();
  digits.append(all.substr(dot + 1, static_cast<std::size_t>(d)));
  if (all[dot + 1 + static_cast<std::size_t>(d)] >= '5' && increment_digits(digits)) ++int_len;
  std::string out;
  if (v < 0) out += '-';
  out.append(digits, 0, int_len);
  if (d > 0) {
    out += '.';
    out.append(digits, int_len);
  }
  return out;
}

}  // namespace

Value fn_concat(std::span<Value> a) {
  std::string out;
  for (const Value& v : a) {
    append_txt(out, v);
    check_text_size(out.size());
  }
  return Value(std::move(out));
}

Value fn_len(std::span<Value> a) {
  return Value(static_cast<std::int64_t>(cp_count(a[0].is_text() ? a[0].as_text() : txt(a[0]))));
}

Value fn_left(std::span<Value> a) {
  std::string t = txt(a[0]);
  const std::int64_t k = count_arg(a[1]);
  if (k <= 0) return Value(std::string());
  t.resize(cp_offset(t, clamp_pos(k, t.size())));
  return Value(std::move(t));
}

Value fn_right(std::span<Value> a) {
  std::string t = txt(a[0]);
  const std::int64_t k = count_arg(a[1]);
  if (k <= 0) return Value(std::string());
  const std::size_t len = cp_count(t);
  const std::size_t keep = clamp_pos(k, len);
  return Value(t.substr(cp_offset(t, len - keep)));
}

Value fn_substring(std::span<Value> a) {
  const std::string t = txt(a[0]);
  const std::size_t len = cp_count(t);
  std::size_t i = clamp_pos(count_arg(a[1]), len);
  std::size_t j = a.size() < 3 || a[2].is_null() ? len : clamp_pos(count_arg(a[2]), len);
  if (i > j) std::swap(i, j);
  const std::size_t bi = cp_offset(t, i);
  const std::size_t bj = bi + cp_offset(std::string_view(t).substr(bi), j - i);
  return Value(t.substr(bi, bj - bi));
}

Value fn_upper(std::span<Value> a) {
  std::string out = ox::text::upper(txt(a[0]));
  check_text_size(out.size());
  return Value(std::move(out));
}

Value fn_lower(std::span<Value> a) {
  std::string out = ox::text::lower(txt(a[0]));
  check_text_size(out.size());
  return Value(std::move(out));
}

Value fn_trim(std::span<Value> a) { return Value(ox::text::strip(txt(a[0]))); }

Value fn_replace(std::span<Value> a) {
  std::string s = txt(a[0]);
  const std::string from = txt(a[1]);
  if (from.empty()) return Value(std::move(s));
  const std::string to = txt(a[2]);
  // Counted first, so that a result beyond the limit is refused before it
  // is built.
  std::size_t count = 0;
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + from.size())) {
    ++count;
  }
  if (count == 0) return Value(std::move(s));
  if (to.size() > from.size()) {
    const std::size_t grow = to.size() - from.size();
    if (count > (MAX_TEXT_BYTES + grow) / grow) check_text_size(MAX_TEXT_BYTES + 1);
    check_text_size(s.size() + count * grow);
  }
  std::string out;
  out.reserve(s.size() - count * from.size() + count * to.size());
  std::size_t start = 0;
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, start)) {
    out.append(s, start, p - start);
    out += to;
    start = p + from.size();
  }
  out.append(s, start);
  return Value(std::move(out));
}

Value fn_index_of(std::span<Value> a) {
  const std::string s = txt(a[0]);
  const std::string sub = txt(a[1]);
  const std::size_t p = s.find(sub);
  if (p == std::string::npos) return Value(std::int64_t{-1});
  return Value(static_cast<std::int64_t>(cp_count(std::string_view(s).substr(0, p))));
}

Value fn_split(std::span<Value> a) {
  const std::string t = txt(a[0]);
  const std::string sep = txt(a[1]);
  const double k = a.size() > 2 ? nz(a[2]) : 0.0;
  if (std::isnan(k) || std::trunc(k) != k || k < 0) return Value(std::string());
  if (sep.empty()) {
    const std::size_t len = cp_count(t);
    if (k >= static_cast<double>(len)) return Value(std::string());
    const std::size_t b = cp_offset(t, static_cast<std::size_t>(k));
    return Value(t.substr(b, cp_offset(std::string_view(t).substr(b), 1)));
  }
  std::size_t start = 0;
  for (double part = 0; part < k; ++part) {
    const std::size_t p = t.find(sep, start);
    if (p == std::string::npos) return Value(std::string());
    start = p + sep.size();
  }
  const std::size_t end = t.find(sep, start);
  return Value(t.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

Value fn_format(std::span<Value> a) {
  if (a[0].is_null()) return Value(std::string());
  const double v = to_number(a[0]);
  if (std::isnan(v)) return Value(std::string());
  const std::int64_t d = int_arg(a.size() > 1 ? to_number(a[1]) : 0.0);
  if (d < 0 || d > 100) throw ExprError("format: casas decimais de 0 a 100");
  return Value(fixed_text(v, static_cast<int>(d)));
}

Value fn_number_format(std::span<Value> a) {
  double v = num_of(a[0]);
  if (std::isnan(v)) return Value(std::string());
  const std::string pt = txt(a[1]);
  const bool pct = trim_view(pt).ends_with('%');
  std::string body;
  body.reserve(pt.size());
  for (char c : pt) {
    if (c != '%') body += c;
  }
  const std::size_t dot = body.find('.');
  const std::string_view ip = std::string_view(body).substr(0, dot);
  const std::string_view dp =
      dot == std::string::npos ? std::string_view() : std::string_view(body).substr(dot + 1);
  const auto min_dec = static_cast<std::size_t>(std::count(dp.begin(), dp.end(), '0'));
  const std::size_t max_dec =
      min_dec + static_cast<std::size_t>(std::count(dp.begin(), dp.end(), '#'));
  const std::size_t min_int =
      std::max<std::size_t>(1, static_cast<std::size_t>(std::count(ip.begin(), ip.end(), '0')));
  const bool group = ip.find(',') != std::string_view::npos;
  check_text_size(min_dec);

  if (pct) v *= 100;
  if (std::isinf(v)) {
    std::string out = v < 0 ? "-\u221E" : "\u221E";
    if (pct) out += '%';
    return Value(std::move(out));
  }
  const bool neg = v < 0;

  // The shortest digits of |v| laid out as integer and fraction digits, then
  // rounded half up at max_dec places.
  const Shortest s = shortest_digits(v);
  const std::string_view digits(s.digits, static_cast<std::size_t>(s.count));
  std::string ipart, dpart;
  if (s.point > 0) {
    const auto n = static_cast<std::size_t>(s.point);
    ipart.assign(digits.substr(0, std::min(n, digits.size())));
    if (n > digits.size()) ipart.append(n - digits.size(), '0');
    if (n < digits.size()) dpart.assign(digits.substr(n));
  } else {
    ipart = "0";
    dpart.assign(static_cast<std::size_t>(-s.point), '0');
    dpart.append(digits);
  }
  if (dpart.size() > max_dec) {
    const bool up = dpart[max_dec] >= '5';
    dpart.resize(max_dec);
    if (up) {
      std::string all = ipart + dpart;
      if (increment_digits(all)) ipart.insert(ipart.begin(), '0');
      ipart = all.substr(0, ipart.size());
      dpart = all.substr(ipart.size());
    }
  }
  const bool zero = ipart.find_first_not_of('0') == std::string::npos &&
                    dpart.find_first_not_of('0') == std::string::npos;
  while (!dpart.empty() && dpart.back() == '0') dpart.pop_back();
  if (dpart.size() < min_dec) dpart.append(min_dec - dpart.size(), '0');
  const std::size_t width = std::min<std::size_t>(min_int, 21);
  if (ipart.size() < width) ipart.insert(0, width - ipart.size(), '0');
  if (group) {
    std::string grouped;
    grouped.reserve(ipart.size() + ipart.size() / 3);
    for (std::size_t i = 0; i < ipart.size(); ++i) {
      if (i > 0 && (ipart.size() - i) % 3 == 0) grouped += '.';
      grouped += ipart[i];
    }
    ipart = std::move(grouped);
  }
  std::string out;
  if (neg && !zero) out += '-';
  out += ipart;
  if (!dpart.empty()) {
    out += ',';
    out += dpart;
  }
  if (pct) out += '%';
  check_text_size(out.size());
  return Value(std::move(out));
}

Value fn_to_str(std::span<Value> a) { return Value(txt(a[0])); }

}  // namespace ox::tags::expr::detail
