// The built-in function table of the expression language and its logic,
// conversion, bit, quality and math functions.
#include <fmt/format.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "orvantix/tags/expr_internal.hpp"

namespace ox::tags::expr::detail {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// A zero result of the integral functions is always +0.
double plus_zero(double v) { return v == 0 ? 0.0 : v; }

// --- logic ---------------------------------------------------------------------

Value fn_if(std::span<const Deferred> a) { return truthy(a[0]()) ? a[1]() : a[2](); }

Value fn_try(std::span<const Deferred> a) {
  try {
    return a[0]();
  } catch (const ExprError&) {
    return a[1]();
  }
}

// switch(valor, cases..., results..., default): the compiler guarantees an
// even argument count.
Value fn_switch(std::span<Value> a) {
  const std::size_t n = (a.size() - 2) / 2;
  for (std::size_t i = 1; i <= n; ++i) {
    if (same_value(a[0], a[i])) return std::move(a[i + n]);
  }
  return std::move(a.back());
}

Value fn_coalesce(std::span<Value> a) {
  for (Value& v : a) {
    if (!v.is_null()) return std::move(v);
  }
  return Value();
}

Value fn_is_null(std::span<Value> a) { return Value(a[0].is_null()); }

// --- conversions -----------------------------------------------------------------

template <bool ToInt>
Value fn_convert(std::span<Value> a) {
  const Value& v = a[0];
  if (v.is_null() || (v.is_text() && v.as_text().empty())) {
    return a.size() > 1 ? std::move(a[1]) : Value();
  }
  double r = num_of(v);
  if (ToInt && std::isfinite(r)) r = plus_zero(std::trunc(r));
  if (std::isnan(r)) {
    if (a.size() > 1) return std::move(a[1]);
    throw ExprError(fmt::format("{}: \"{}\" não é um número", ToInt ? "toInt" : "toFloat", txt(v)));
  }
  return Value(r);
}

Value fn_to_bool(std::span<Value> a) {
  const Value& v = a[0];
  if (v.is_bool()) return v;
  if (is_num(v)) return Value(to_number(v) != 0);
  const std::string t = txt(v);
  const std::string_view w = trim_view(t);
  for (std::string_view word : {"true", "1", "on", "yes", "sim"}) {
    if (iequals_word(w, word)) return Value(true);
  }
  return Value(false);
}

// --- bits --------------------------------------------------------------------------

std::uint32_t bit_pattern(const Value& v) { return static_cast<std::uint32_t>(to_int32(int32(v))); }

Value fn_get_bit(std::span<Value> a) {
  const std::uint32_t u = bit_pattern(a[0]);
  const unsigned k = bit_pattern(a[1]) & 31U;
  return Value(((u >> k) & 1U) != 0);
}

Value fn_bits_to_index(std::span<Value> a) {
  const std::uint32_t u = bit_pattern(a[0]);
  if (u == 0) return Value(std::int64_t{-1});
  return Value(static_cast<std::int64_t>(std::countr_zero(u)));
}

// --- quality, alarms, clock ----------------------------------------------------------

Value fn_is_good(std::span<Value> a) { return Value(a[0].is_text() && a[0].as_text() == "Good"); }
Value fn_is_bad(std::span<Value> a) { return Value(a[0].is_text() && a[0].as_text() == "Bad"); }
Value fn_tag_quality(std::span<Value> a) {
  return a[0].is_null() ? Value("Bad") : Value(txt(a[0]));
}
Value fn_alarm_priority(std::span<Value> a) { return Value(alarm_num(a[0])); }

Value fn_now(std::span<Value>) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return Value(static_cast<std::int64_t>(ms.count()));
}

// --- math ------------------------------------------------------------------------------

double log_of(double v, double (*f)(double)) {
  if (v == 0) return -Inf;
  if (v < 0 || std::isnan(v)) return NaN;
  if (std::isinf(v)) return Inf;
  return f(v);
}

double js_round(double v) {
  if (!std::isfinite(v)) return v;
  return plus_zero(std::floor(v + 0.5));
}

double min_of(std::span<Value> a, bool want_max) {
  // The earliest of equal values wins (+0 and -0 count as equal).
  double best = want_max ? -Inf : Inf;
  bool nan = false;
  bool first = true;
  for (const Value& v : a) {
    const double x = nz(v);
    if (std::isnan(x)) nan = true;
    if (first || (want_max ? x > best : x < best)) best = x;
    first = false;
  }
  return nan ? NaN : best;
}

Value fn_abs(std::span<Value> a) { return Value(std::fabs(nz(a[0]))); }
Value fn_sqrt(std::span<Value> a) {
  const double v = nz(a[0]);
  return Value(v < 0 || std::isnan(v) ? NaN : std::sqrt(v));
}
Value fn_pow(std::span<Value> a) { return Value(pow_op(nz(a[0]), nz(a[1]))); }
Value fn_log(std::span<Value> a) {
  return Value(log_of(nz(a[0]), [](double x) { return std::log(x); }));
}
Value fn_log10(std::span<Value> a) {
  return Value(log_of(nz(a[0]), [](double x) { return std::log10(x); }));
}
// e^x; an overflow gives +Infinity and a large negative x gives 0, as the
// exponential function itself does.
Value fn_exp(std::span<Value> a) { return Value(std::exp(nz(a[0]))); }

template <double (*F)(double)>
Value fn_trig(std::span<Value> a) {
  const double v = nz(a[0]);
  return Value(std::isfinite(v) ? F(v) : NaN);
}
double sin_of(double x) { return std::sin(x); }
double cos_of(double x) { return std::cos(x); }
double tan_of(double x) { return std::tan(x); }

Value fn_round(std::span<Value> a) {
  const double f = pow_op(10.0, a.size() > 1 ? nz(a[1]) : 0.0);
  const double r = js_round(nz(a[0]) * f);
  return Value(div_op(r, f));
}

Value fn_floor(std::span<Value> a) {
  const double v = nz(a[0]);
  return Value(std::isfinite(v) ? plus_zero(std::floor(v)) : v);
}

Value fn_ceil(std::span<Value> a) {
  const double v = nz(a[0]);
  return Value(std::isfinite(v) ? plus_zero(std::ceil(v)) : v);
}

Value fn_min(std::span<Value> a) { return Value(min_of(a, false)); }
Value fn_max(std::span<Value> a) { return Value(min_of(a, true)); }

Value fn_clamp(std::span<Value> a) {
  Value lo[2] = {std::move(a[0]), std::move(a[1])};
  Value hi[2] = {Value(min_of(lo, true)), std::move(a[2])};
  return Value(min_of(hi, false));
}

// --- the table -----------------------------------------------------------------------------

constexpr FuncSpec kFunctions[] = {
    {"if", 3, 3, "if(condição, seVerdadeiro, seFalso)", nullptr, fn_if, false},
    {"switch", 4, INF, "switch(valor, caso1, caso2\u2026, resultado1, resultado2\u2026, senão)",
     fn_switch, nullptr, false},
    {"coalesce", 1, INF, "coalesce(valor1, valor2, \u2026)", fn_coalesce, nullptr, false},
    {"isNull", 1, 1, "isNull(valor)", fn_is_null, nullptr, false},
    {"try", 2, 2, "try(expressão, seErro)", nullptr, fn_try, false},
    {"abs", 1, 1, "abs(x)", fn_abs, nullptr, false, true},
    {"round", 1, 2, "round(x, casas)", fn_round, nullptr, false, true},
    {"floor", 1, 1, "floor(x)", fn_floor, nullptr, false, true},
    {"ceil", 1, 1, "ceil(x)", fn_ceil, nullptr, false, true},
    {"min", 1, INF, "min(a, b, \u2026)", fn_min, nullptr, false, true},
    {"max", 1, INF, "max(a, b, \u2026)", fn_max, nullptr, false, true},
    {"clamp", 3, 3, "clamp(x, mínimo, máximo)", fn_clamp, nullptr, false, true},
    {"sqrt", 1, 1, "sqrt(x)", fn_sqrt, nullptr, false, true},
    {"pow", 2, 2, "pow(x, y)", fn_pow, nullptr, false, true},
    {"log", 1, 1, "log(x)", fn_log, nullptr, false, true},
    {"log10", 1, 1, "log10(x)", fn_log10, nullptr, false, true},
    {"exp", 1, 1, "exp(x)", fn_exp, nullptr, false, true},
    {"sin", 1, 1, "sin(x)", fn_trig<sin_of>, nullptr, false, true},
    {"cos", 1, 1, "cos(x)", fn_trig<cos_of>, nullptr, false, true},
    {"tan", 1, 1, "tan(x)", fn_trig<tan_of>, nullptr, false, true},
    {"concat", 1, INF, "concat(a, b, \u2026)", fn_concat, nullptr, false},
    {"len", 1, 1, "len(texto)", fn_len, nullptr, false, true},
    {"left", 2, 2, "left(texto, n)", fn_left, nullptr, false},
    {"right", 2, 2, "right(texto, n)", fn_right, nullptr, false},
    {"substring", 2, 3, "substring(texto, início, fim)", fn_substring, nullptr, false},
    {"upper", 1, 1, "upper(texto)", fn_upper, nullptr, false},
    {"lower", 1, 1, "lower(texto)", fn_lower, nullptr, false},
    {"trim", 1, 1, "trim(texto)", fn_trim, nullptr, false},
    {"replace", 3, 3, "replace(texto, procurar, trocarPor)", fn_replace, nullptr, false},
    {"indexOf", 2, 2, "indexOf(texto, trecho)", fn_index_of, nullptr, false, true},
    {"split", 2, 3, "split(texto, separador, posição)", fn_split, nullptr, false},
    {"numberFormat", 2, 2, "numberFormat(x, 'modelo')", fn_number_format, nullptr, false},
    {"format", 1, 2, "format(x, casas)", fn_format, nullptr, false},
    {"toInt", 1, 2, "toInt(valor, seInválido)", fn_convert<true>, nullptr, false},
    {"toFloat", 1, 2, "toFloat(valor, seInválido)", fn_convert<false>, nullptr, false},
    {"toBool", 1, 1, "toBool(valor)", fn_to_bool, nullptr, false},
    {"toStr", 1, 1, "toStr(valor)", fn_to_str, nullptr, false},
    {"getBit", 2, 2, "getBit(x, bit)", fn_get_bit, nullptr, false},
    {"bitsToIndex", 1, 1, "bitsToIndex(x)", fn_bits_to_index, nullptr, false, true},
    {"isGood", 1, 1, "isGood({tag})", fn_is_good, nullptr, true},
    {"isBad", 1, 1, "isBad({tag})", fn_is_bad, nullptr, true},
    {"tagQuality", 1, 1, "tagQuality({tag})", fn_tag_quality, nullptr, true},
    {"alarmPriority", 1, 2, "alarmPriority({tag}, 'modo')", fn_alarm_priority, nullptr, false},
    {"now", 0, 0, "now()", fn_now, nullptr, false, true},
    {"tag", 1, 1, "tag(caminho)", nullptr, nullptr, false},
};

}  // namespace

const FuncSpec* find_function(std::string_view name) noexcept {
  static const std::unordered_map<std::string_view, const FuncSpec*> index = [] {
    std::unordered_map<std::string_view, const FuncSpec*> m;
    for (const FuncSpec& f : kFunctions) m.emplace(f.name, &f);
    return m;
  }();
  const auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

std::int64_t alarm_num(const Value& v) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  switch (v.kind()) {
    case Kind::Null:
      return 0;
    case Kind::Bool:
      return v.as_bool() ? 1 : 0;
    case Kind::Int:
      return v.as_int();
    case Kind::Float: {
      const double x = v.as_float();
      if (std::isnan(x)) return 0;
      if (std::isinf(x)) throw ExprOverflow("infinito não tem valor inteiro");
      const double t = std::trunc(x);
      if (t >= kLimit || t < -kLimit) throw ExprOverflow("número grande demais para um inteiro");
      return static_cast<std::int64_t>(t);
    }
    case Kind::Text:
      break;
  }
  // A decimal integer: optional sign, white space around, digits of any
  // script with single underscores between them.
  const std::string_view s = trim_view(v.as_text());
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size()) return 0;
  std::uint64_t mag = 0;
  bool overflow = false;
  bool after_digit = false;
  while (i < s.size()) {
    if (s[i] == '_') {
      if (!after_digit) return 0;
      after_digit = false;
      ++i;
      continue;
    }
    char32_t c;
    i += decode(s, i, c);
    const int d = digit_value(c);
    if (d < 0) return 0;
    const auto du = static_cast<std::uint64_t>(d);
    if (mag > (std::numeric_limits<std::uint64_t>::max() - du) / 10)
      overflow = true;
    else
      mag = mag * 10 + du;
    after_digit = true;
  }
  if (!after_digit) return 0;
  const std::uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (overflow || mag > limit) throw ExprOverflow("número grande demais para um inteiro");
  return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

}  // namespace ox::tags::expr::detail
