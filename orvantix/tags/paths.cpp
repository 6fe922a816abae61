#include "orvantix/tags/paths.hpp"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "orvantix/tags/model.hpp"
#include "orvantix/base/text.hpp"

namespace ox::tags {

namespace {

bool word_char(UChar32 c) { return c >= 0 && text::is_word_char(static_cast<char32_t>(c)); }

// Calls `ok` for each code point; false on invalid UTF-8 or when `ok` says
// no. `count` receives the number of code points.
template <class F>
bool each_code_point(std::string_view s, F ok, std::size_t* count = nullptr) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  std::size_t cps = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !ok(c)) return false;
    ++cps;
  }
  if (count) *count = cps;
  return true;
}

// White space trimmed as text::strip does, without its Unicode pass when
// both ends are plain ASCII characters that are not blanks (most paths).
std::string trim(std::string_view s) {
  auto plain = [](unsigned char c) { return c >= 0x21 && c < 0x7f; };
  if (s.empty()) return {};
  if (plain(static_cast<unsigned char>(s.front())) && plain(static_cast<unsigned char>(s.back())))
    return std::string(s);
  return text::strip(s);
}

}  // namespace

std::string path_text(const Json& path) {
  if (!text::truthy(path)) return {};
  if (path.is_string()) return path.get<std::string>();
  if (path.is_boolean()) return "True";
  if (path.is_number_float()) return text::float_to_text(path.get<double>());
  return to_text(path);
}

std::string normalize_rel(std::string_view path) {
  std::string s = trim(path);
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == '/') ++b;
  while (e > b && s[e - 1] == '/') --e;
  std::string_view rest(s.data() + b, e - b);
  std::string out;
  out.reserve(rest.size());
  for (;;) {
    const auto slash = rest.find('/');
    out += trim(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out += '/';
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::string normalize_rel(const Json& path) { return normalize_rel(path_text(path)); }

std::pair<std::string, std::string> split_path(std::string_view path) {
  std::string s = trim(path);
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close != std::string::npos && s.find('[', 1) > close) {
      std::string coll = trim(std::string_view(s).substr(1, close - 1));
      if (coll.empty()) coll = DEFAULT_COLLECTION;
      return {std::move(coll), normalize_rel(std::string_view(s).substr(close + 1))};
    }
  }
  return {std::string(DEFAULT_COLLECTION), normalize_rel(s)};
}

std::pair<std::string, std::string> split_path(const Json& path) { return split_path(path_text(path)); }

std::string full_path(std::string_view coll, std::string_view rel) {
  std::string out;
  out.reserve(coll.size() + rel.size() + 2);
  out += '[';
  out += coll;
  out += ']';
  out += rel;
  return out;
}

std::string normalize_path(std::string_view path) {
  auto [coll, rel] = split_path(path);
  if (rel.empty()) return {};
  return full_path(coll, rel);
}

std::string normalize_path(const Json& path) { return normalize_path(path_text(path)); }

bool path_re_match(std::string_view rel) {
  if (rel.empty()) return false;
  std::size_t seg_len = 0;
  bool ok = each_code_point(rel, [&](UChar32 c) {
    if (c == '/') {
      if (seg_len == 0) return false;
      seg_len = 0;
      return true;
    }
    if (!(word_char(c) || c == '-' || c == ' ' || c == '.')) return false;
    ++seg_len;
    return true;
  });
  return ok && seg_len > 0;
}

bool scan_name_match(std::string_view name) {
  std::size_t n = 0;
  return each_code_point(name, [](UChar32 c) { return word_char(c) || c == '-'; }, &n) && n >= 1 &&
         n <= 40;
}

bool custom_name_match(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(name[0])) return false;
  for (char c : name.substr(1))
    if (!(alpha(c) || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace ox::tags
