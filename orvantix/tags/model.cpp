#include "orvantix/tags/model.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvantix/base/text.hpp"

namespace ox::tags {

namespace {

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view s) noexcept {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != b[i]) return false;
  return true;
}

// Numbers of JSON compare by value (1 == 1.0).
bool same_number_or_value(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const Json& u = a.is_number_unsigned() ? a : b;
      const Json& s = a.is_number_unsigned() ? b : a;
      return s.get<std::int64_t>() >= 0 &&
             static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.is_boolean() && b.is_number()) return same_number_or_value(Json(a.get<bool>() ? 1 : 0), b);
  if (b.is_boolean() && a.is_number()) return same_number_or_value(a, Json(b.get<bool>() ? 1 : 0));
  return a == b;
}

std::string repr_text(const std::string& s) { return text::py_repr(s); }

}  // namespace

const char* to_string(Quality q) noexcept {
  switch (q) {
    case Quality::GOOD: return "Good";
    case Quality::BAD: return "Bad";
    case Quality::UNCERTAIN: return "Uncertain";
  }
  return "Uncertain";
}

std::optional<Quality> quality_from_text(std::string_view text) noexcept {
  if (text == "Good") return Quality::GOOD;
  if (text == "Bad") return Quality::BAD;
  if (text == "Uncertain") return Quality::UNCERTAIN;
  return std::nullopt;
}

bool is_datatype(std::string_view s) noexcept { return in_list(DATATYPES, s); }
bool is_kind(std::string_view s) noexcept { return in_list(KINDS, s); }
bool is_derived_kind(std::string_view s) noexcept { return in_list(DERIVED_KINDS, s); }

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<double> parse_number(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (iequals_ascii(s, "inf") || iequals_ascii(s, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals_ascii(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Grammar: digits [. digits] [e [sign] digits], at least one mantissa digit;
  // a single "_" only between two digits.
  std::string clean;
  clean.reserve(s.size() + 1);
  if (neg) clean += '-';
  std::size_t i = 0;
  int mantissa_digits = 0;
  bool point = false;
  auto take_digits = [&](int* count) {
    while (i < s.size()) {
      if (is_digit(s[i])) {
        clean += s[i++];
        ++*count;
      } else if (s[i] == '_' && i > 0 && is_digit(s[i - 1]) && i + 1 < s.size() && is_digit(s[i + 1])) {
        ++i;
      } else {
        break;
      }
    }
  };
  take_digits(&mantissa_digits);
  if (i < s.size() && s[i] == '.') {
    point = true;
    clean += s[i++];
    take_digits(&mantissa_digits);
  }
  (void)point;
  if (mantissa_digits == 0) return std::nullopt;
  long long exp10 = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    const std::size_t start = clean.size();
    int exp_digits = 0;
    take_digits(&exp_digits);
    if (exp_digits == 0) return std::nullopt;
    std::string_view e(clean.data() + start, clean.size() - start);
    long long v = 0;
    for (char c : e) v = std::min<long long>(v * 10 + (c - '0'), 1000000000LL);
    exp10 = (clean[start - 1] == '-') ? -v : v;
  }
  if (i != s.size()) return std::nullopt;
  double out = 0;
  auto [p, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero: decide by where the
    // first significant digit sits.
    long long pos = 0;
    bool seen_point = false;
    bool found = false;
    for (char c : clean) {
      if (c == '-') continue;
      if (c == 'e') break;
      if (c == '.') {
        seen_point = true;
        continue;
      }
      if (!seen_point) ++pos;
      if (c != '0') {
        found = true;
        break;
      }
      if (seen_point) --pos;
    }
    const bool big = found && (pos + exp10) > 0;
    out = big ? std::numeric_limits<double>::infinity() : 0.0;
    if (neg) out = -out;
    return out;
  }
  if (ec != std::errc() || p != clean.data() + clean.size()) return std::nullopt;
  return out;
}

double to_num(const Json& raw) {
  if (raw.is_string()) {
    std::string s = text::strip(raw.get_ref<const std::string&>());
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    const auto commas = std::count(s.begin(), s.end(), ',');
    if (commas > 0) {
      const auto point = s.find('.');
      if (commas == 1 && point != std::string::npos && point < s.find(',')) {
        s.erase(std::remove(s.begin(), s.end(), '.'), s.end());
      }
      std::replace(s.begin(), s.end(), ',', '.');
    }
    auto v = parse_number(s);
    if (!v) throw InvalidValue(fmt::format("número inválido: {}", quoted(raw)));
    return *v;
  }
  if (raw.is_boolean()) return raw.get<bool>() ? 1.0 : 0.0;
  if (raw.is_number()) return raw.get<double>();
  throw TypeMismatch(fmt::format("número esperado, recebido {}", quoted(raw)));
}

std::string to_text(const Json& raw) {
  switch (raw.type()) {
    case Json::value_t::boolean: return raw.get<bool>() ? "true" : "false";
    case Json::value_t::string: return raw.get<std::string>();
    case Json::value_t::null: return "None";
    case Json::value_t::number_integer: return std::to_string(raw.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(raw.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double d = raw.get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e16) {
        if (d == 0) return "0";
        return std::to_string(static_cast<std::int64_t>(d));
      }
      return text::float_to_text(d);
    }
    default: return json::dump_compact(raw);
  }
}

std::string quoted(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return repr_text(v.get_ref<const std::string&>());
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_float: return text::float_to_text(v.get<double>());
    default: return to_text(v);
  }
}

Json coerce_value(std::string_view datatype, const Json& raw) {
  if (datatype == "Bool") {
    if (raw.is_string()) {
      const std::string w = text::lower(text::strip(raw.get_ref<const std::string&>()));
      static constexpr std::array<std::string_view, 9> yes{"1", "true", "on", "sim", "yes", "verdadeiro",
                                                          "ligado", "ligada", "liga"};
      static constexpr std::array<std::string_view, 11> no{"", "0", "false", "off", "nao", "não", "no",
                                                          "falso", "desligado", "desligada", "desliga"};
      if (in_list(yes, w)) return true;
      if (in_list(no, w)) return false;
      throw InvalidValue("valor booleano inválido: " + quoted(raw));
    }
    if (raw.is_number_float()) return raw.get<double>() != 0.0;  // NaN is true
    return text::truthy(raw);
  }
  if (datatype == "Int") {
    if (raw.is_boolean()) return raw.get<bool>() ? 1 : 0;
    if (raw.is_number_unsigned()) {
      if (raw.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw InvalidValue(fmt::format("inteiro fora do intervalo: {}", to_text(raw)));
      return raw.get<std::int64_t>();
    }
    if (raw.is_number_integer()) return raw;
    const double d = to_num(raw);
    auto r = text::round_half_even(d);
    if (!r) throw InvalidValue(fmt::format("não é possível converter {} em inteiro", to_text(Json(d))));
    return *r;
  }
  if (datatype == "Float") {
    if (raw.is_boolean()) return raw.get<bool>() ? 1.0 : 0.0;
    return to_num(raw);
  }
  return to_text(raw);
}

std::string Variable::type() const {
  if (!modbus.is_null()) return "modbus";
  if (!opcua.is_null()) return "opcua";
  if (!s7.is_null()) return "s7";
  if (!eip.is_null()) return "eip";
  if (!mqtt.is_null()) return "mqtt";
  if (!melsec.is_null()) return "melsec";
  return "sim";
}

const Json& Variable::address() const {
  for (const Json* b : {&modbus, &opcua, &s7, &eip, &mqtt, &melsec})
    if (b->is_object() && !b->empty()) return *b;
  return sim;
}

Json* Variable::block(std::string_view kind) {
  if (kind == "modbus") return &modbus;
  if (kind == "sim") return &sim;
  if (kind == "opcua") return &opcua;
  if (kind == "s7") return &s7;
  if (kind == "eip") return &eip;
  if (kind == "mqtt") return &mqtt;
  if (kind == "melsec") return &melsec;
  return nullptr;
}

Json Variable::coerce(const Json& raw) const { return coerce_value(datatype, raw); }

bool Tag::can_write() const noexcept {
  if (kind == "device") return writable && _var && _var->writable;
  if (kind == "query" || kind == "expression") return false;
  return writable;
}

std::string Tag::collection() const {
  if (path.empty() || path.front() != '[') return {};
  const auto close = path.find(']');
  if (close == std::string::npos) return {};
  return path.substr(1, close - 1);
}

Json Tag::coerce(const Json& raw) const { return coerce_value(datatype, raw); }

bool Tag::exceeds_deadband(const Json& value_new) const {
  if (value.is_null()) return true;
  if ((datatype == "Float" || datatype == "Int") && deadband > 0 && value.is_number() && value_new.is_number()) {
    const double a = value.get<double>();
    const double b = value_new.get<double>();
    // Every comparison with NaN is false: without this a tag would hold a
    // NaN (or a number after the device went NaN) until the quality moved.
    if (std::isnan(a) != std::isnan(b)) return true;
    return std::fabs(b - a) > deadband;
  }
  if (value.is_number_float() && std::isnan(value.get<double>())) return true;
  if (value_new.is_number_float() && std::isnan(value_new.get<double>())) return true;
  return !same_number_or_value(value, value_new);
}

}  // namespace ox::tags
