#include "orvantix/auth/internal.hpp"

#include <unicode/uchar.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/base/text.hpp"

namespace ox::auth::detail {

namespace {

// Invalid bytes read as U+FFFD, one byte at a time.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp) {
  std::size_t n = text::decode_utf8(s, i, cp);
  if (n == 0) {
    cp = 0xFFFD;
    return 1;
  }
  return n;
}

std::string_view trim_ascii_space(std::string_view s) { return text::trim_ascii(s); }

}  // namespace

RwLock::RwLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &attr);
  pthread_rwlockattr_destroy(&attr);
}
RwLock::~RwLock() { pthread_rwlock_destroy(&rw_); }
void RwLock::lock() { pthread_rwlock_wrlock(&rw_); }
bool RwLock::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void RwLock::unlock() { pthread_rwlock_unlock(&rw_); }
void RwLock::lock_shared() { pthread_rwlock_rdlock(&rw_); }
bool RwLock::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void RwLock::unlock_shared() { pthread_rwlock_unlock(&rw_); }

std::u32string code_points(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    i += decode_one(utf8, i, cp);
    out.push_back(cp);
  }
  return out;
}

std::string to_utf8(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) text::append_utf8(out, c);
  return out;
}

std::size_t code_point_count(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size(); ++n) {
    char32_t cp = 0;
    i += decode_one(utf8, i, cp);
  }
  return n;
}

std::string cut_code_points(std::string_view utf8, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < utf8.size(); ++k) {
    char32_t cp = 0;
    i += decode_one(utf8, i, cp);
  }
  return std::string(utf8.substr(0, i));
}

bool is_space(char32_t c) { return text::is_space(c); }

bool is_word_char(char32_t c) {
  if (c == U'_') return true;
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  const auto cat = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
  switch (cat) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER: case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER: case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_decimal_digit(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool matches_word_pattern(std::string_view utf8, std::u32string_view extra, std::size_t min,
                          std::size_t max) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size(); ++n) {
    char32_t cp = 0;
    std::size_t len = decode_one(utf8, i, cp);
    if (cp == 0xFFFD && len == 1 && static_cast<unsigned char>(utf8[i]) >= 0x80) return false;
    if (!is_word_char(cp) && extra.find(cp) == std::u32string_view::npos) return false;
    i += len;
  }
  return n >= min && n <= max;
}

std::string py_str(const Json& v) { return json::py_str(v); }

std::string text_or_empty(const Json& v) { return text::truthy(v) ? py_str(v) : std::string(); }

std::optional<double> py_float(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: {
      const std::string t = text::strip(v.get_ref<const std::string&>());
      if (t.empty()) return std::nullopt;
      std::string low;
      for (char c : t) low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      std::string_view body = low;
      bool neg = false;
      if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
      }
      if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
      if (body == "inf" || body == "infinity")
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      // digits [. digits] [e [sign] digits], at least one digit in the mantissa
      std::size_t i = 0, digits = 0;
      while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
      if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
      }
      if (digits == 0) return std::nullopt;
      if (i < body.size() && body[i] == 'e') {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
      }
      if (i != body.size()) return std::nullopt;
      return std::strtod(t.c_str(), nullptr);
    }
    default: return std::nullopt;
  }
}

std::optional<std::int64_t> py_int(const Json& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      d = std::trunc(d);
      if (d >= 9223372036854775807.0) return kMax;
      if (d <= -9223372036854775808.0) return kMin;
      return static_cast<std::int64_t>(d);
    }
    case Json::value_t::string: {
      std::string_view t = trim_ascii_space(v.get_ref<const std::string&>());
      bool neg = false;
      if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        t.remove_prefix(1);
      }
      if (t.empty()) return std::nullopt;
      std::int64_t out = 0;
      bool saturated = false;
      for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        if (!saturated) {
          if (out > (kMax - (c - '0')) / 10) saturated = true;
          else out = out * 10 + (c - '0');
        }
      }
      if (saturated) return neg ? kMin : kMax;
      return neg ? -out : out;
    }
    default: return std::nullopt;
  }
}

double system_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string local_iso_seconds(double epoch_seconds) {
  std::time_t secs = static_cast<std::time_t>(std::floor(epoch_seconds));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string render_json_file(const Json& data) {
  json::DumpOptions o;
  o.indent = 2;
  o.final_newline = false;
  return json::dump_file_text(data, o);
}

void write_text_file(const std::filesystem::path& target, std::string_view text) {
  files::WriteOptions o;
  // Password hashes and session material: readable by the server's account only.
  o.mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  files::atomic_write_bytes(target, text, o);
}

void write_json_file(const std::filesystem::path& target, const Json& data) {
  write_text_file(target, render_json_file(data));
}

std::string read_file(const std::filesystem::path& path) { return files::read_bytes(path); }

}  // namespace ox::auth::detail
