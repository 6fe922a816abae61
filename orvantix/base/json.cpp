#include "orvantix/base/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvantix/base/text.hpp"

namespace ox::json {

ParseError::ParseError(Kind kind, std::string message, std::size_t offset)
    : Error("bad_value", std::move(message)), kind_(kind), offset_(offset) {}

namespace detail {

Json object_from_members(Members& members) {
  using ObjectVector = Json::object_t::Container;
  Json out(Json::value_t::object);
  // Appending to the underlying vector skips ordered_map's linear search per
  // insertion; repeated keys are found here instead.
  auto& obj = static_cast<ObjectVector&>(out.get_ref<Json::object_t&>());
  const std::size_t n = members.size();
  // Repeats are rare: look for one first so the common case moves members
  // straight in.
  bool repeated = false;
  if (n <= 12) {
    for (std::size_t i = 1; i < n && !repeated; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (members[i].first == members[j].first) {
          repeated = true;
          break;
        }
      }
    }
  } else {
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (std::size_t i = 0; i < n && !repeated; ++i) {
      if (!seen.insert(members[i].first).second) repeated = true;
    }
  }
  if (!repeated) {
    obj.reserve(n);
    for (auto& m : members) obj.emplace_back(std::move(m.first), std::move(m.second));
  } else {
    // Place in `obj` of each member's key, in first-seen order.
    std::vector<std::size_t> slot_of(n);
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto it = first.emplace(members[i].first, first.size()).first;
      slot_of[i] = it->second;
    }
    obj.reserve(first.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (slot_of[i] == obj.size()) {
        obj.emplace_back(std::move(members[i].first), std::move(members[i].second));
      } else {
        obj[slot_of[i]].second = std::move(members[i].second);
      }
    }
  }
  members.clear();
  return out;
}

}  // namespace detail

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// True when one of the eight bytes of `w` is a quote, a backslash, a control
// character or a byte >= 0x80 (and, with `del`, DEL): such a block of a
// string takes the byte-by-byte path. (Borrows can flag a byte above a real
// match, never a block without one.)
inline bool block_needs_care(std::uint64_t w, bool del = false) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  std::uint64_t any = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                      ((w - kOnes * 0x20) & ~w) | w;
  if (del) {
    const std::uint64_t d = w ^ (kOnes * 0x7F);
    any |= (d - kOnes) & ~d;
  }
  return (any & kHighs) != 0;
}

// Bytes that a string may hold as they are: printable ASCII except the quote
// and the backslash.
constexpr auto kPlainString = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Length of the valid UTF-8 sequence of a non-ASCII lead byte at p, 0 when
// the bytes are not one (overlong, surrogate, beyond U+10FFFF, truncated).
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end,
                                 char32_t* cp = nullptr) {
  const unsigned char c = p[0];
  const auto avail = static_cast<std::size_t>(end - p);
  if (c >= 0xC2 && c <= 0xDF) {
    if (avail < 2 || (p[1] & 0xC0) != 0x80) return 0;
    if (cp) *cp = (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] >= 0xA0) return 0;
    if (cp) *cp = (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) {
      return 0;
    }
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    if (cp) {
      *cp = (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
            (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    }
    return 4;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Reader. Iterative: open containers live on an explicit stack of frames, so
// the nesting limit, not the thread's stack, bounds the depth.

struct ReaderFrame {
  bool is_object = false;
  Json::array_t items;
  detail::Members members;
};

class Reader {
 public:
  using Frame = ReaderFrame;

  // `frames` is the calling thread's stack of frames, kept between calls so
  // that small documents (request bodies, frames) read without allocating
  // it again.
  Reader(std::string_view text, const ParseLimits& limits, std::vector<Frame>& frames)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        limits_(limits),
        frames_(frames) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    // After an error the open frames still hold partial values; and a frame
    // that held a very large container gives its memory back.
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      Frame& f = frames_[i];
      if (i < depth_) {
        f.items.clear();
        f.members.clear();
      }
      if (f.items.capacity() > 4096) Json::array_t().swap(f.items);
      if (f.members.capacity() > 4096) detail::Members().swap(f.members);
    }
    if (frames_.size() > 512) frames_.resize(512);
  }

  Json run();

 private:

  [[noreturn]] void fail(std::string_view what, const char* at,
                         ParseError::Kind kind = ParseError::Kind::syntax) const;
  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }
  void open(bool is_object);
  Json close(Frame& f);
  void read_key(Frame& f);
  void read_string(std::string& out);
  Json read_scalar();
  Json read_number();
  bool match(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
        std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    return false;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  ParseLimits limits_;
  std::vector<Frame>& frames_;  // frames_[0 .. depth_) are open; the rest are kept for reuse
  std::size_t depth_ = 0;
};

void Reader::fail(std::string_view what, const char* at, ParseError::Kind kind) const {
  const auto offset = static_cast<std::size_t>(at - begin_);
  // Line, column and character index count characters (not bytes), as the
  // reference runtime's messages do.
  std::size_t line = 1, column = 1, chars = 0;
  for (const char* q = begin_; q < at; ++q) {
    const auto c = static_cast<unsigned char>(*q);
    if ((c & 0xC0) == 0x80) continue;
    ++chars;
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  throw ParseError(kind, fmt::format("{}: line {} column {} (char {})", what, line, column, chars),
                   offset);
}

void Reader::open(bool is_object) {
  if (depth_ >= limits_.max_depth) {
    fail(fmt::format("Nesting deeper than {} levels", limits_.max_depth), p_,
         ParseError::Kind::too_deep);
  }
  if (depth_ == frames_.size()) {
    if (frames_.empty()) frames_.reserve(16);
    frames_.emplace_back();
    frames_.back().items.reserve(8);
    frames_.back().members.reserve(8);
  }
  Frame& f = frames_[depth_++];
  f.is_object = is_object;
  ++p_;
}

Json Reader::close(Frame& f) {
  if (!f.is_object) {
    Json out(Json::value_t::array);
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(f.items.size());
    for (auto& v : f.items) arr.push_back(std::move(v));
    f.items.clear();
    return out;
  }
  return detail::object_from_members(f.members);
}

void Reader::read_key(Frame& f) {
  skip_ws();
  if (p_ >= end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes", p_);
  f.members.emplace_back();
  read_string(f.members.back().first);
  skip_ws();
  if (p_ >= end_ || *p_ != ':') fail("Expecting ':' delimiter", p_);
  ++p_;
}

void Reader::read_string(std::string& out) {
  const char* start = p_;
  ++p_;  // opening quote
  for (;;) {
    const char* run = p_;
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      if (block_needs_care(w)) break;
      p_ += 8;
    }
    while (p_ < end_ && kPlainString[static_cast<unsigned char>(*p_)]) ++p_;
    out.append(run, static_cast<std::size_t>(p_ - run));
    if (p_ >= end_) fail("Unterminated string starting at", start);
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return;
    }
    if (c == '\\') {
      const char* esc = p_;
      if (p_ + 1 >= end_) fail("Unterminated string starting at", start);
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hex4 = [&](const char* q) -> long {
            if (end_ - q < 4) return -1;
            long v = 0;
            for (int k = 0; k < 4; ++k) {
              const int h = hex_value(q[k]);
              if (h < 0) return -1;
              v = v * 16 + h;
            }
            return v;
          };
          const long u = hex4(p_);
          if (u < 0) fail("Invalid \\uXXXX escape", esc);
          p_ += 4;
          char32_t cp = static_cast<char32_t>(u);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed by an escaped low one; text
            // with an unpaired surrogate cannot be written as UTF-8.
            long lo = -1;
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') lo = hex4(p_ + 2);
            if (lo < 0xDC00 || lo > 0xDFFF) fail("Unpaired surrogate in \\uXXXX escape", esc);
            p_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("Unpaired surrogate in \\uXXXX escape", esc);
          }
          text::append_utf8(out, cp);
          break;
        }
        default:
          fail("Invalid \\escape", esc);
      }
      continue;
    }
    if (c < 0x20) fail("Invalid control character at", p_);
    // Non-ASCII: copy the run of valid sequences.
    const char* seq = p_;
    while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x80) {
      const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                          reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) fail("Invalid UTF-8", p_, ParseError::Kind::bad_utf8);
      p_ += n;
    }
    out.append(seq, static_cast<std::size_t>(p_ - seq));
  }
}

Json Reader::read_number() {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) {
    ++p_;
    if (match("Infinity")) return Json(-std::numeric_limits<double>::infinity());
  }
  if (p_ >= end_ || *p_ < '0' || *p_ > '9') fail("Expecting value", start);
  const char* int_begin = p_;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  const char* int_end = p_;
  bool real = false;
  if (end_ - p_ >= 2 && *p_ == '.' && p_[1] >= '0' && p_[1] <= '9') {
    real = true;
    p_ += 2;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    const char* q = p_ + 1;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q < end_ && *q >= '0' && *q <= '9') {
      real = true;
      p_ = q;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
  }
  if (!real) {
    const auto ndigits = int_end - int_begin;
    if (ndigits <= 18) {
      std::int64_t v = 0;
      for (const char* q = int_begin; q < int_end; ++q) v = v * 10 + (*q - '0');
      return Json(negative ? -v : v);
    }
    std::int64_t v = 0;
    auto r = std::from_chars(start, int_end, v);
    if (r.ec == std::errc{}) return Json(v);
    if (!negative) {
      std::uint64_t u = 0;
      r = std::from_chars(int_begin, int_end, u);
      if (r.ec == std::errc{}) return Json(u);
    }
    // Beyond 64 bits: kept as the nearest real.
  }
  double d = 0.0;
  auto r = std::from_chars(start, p_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large reads as infinity and too small as zero, as the reference
    // runtime reads them. The decimal exponent of the first non-zero digit
    // tells which.
    long exp = 0;
    const char* q = int_begin;
    long lead = 0;  // position of the first non-zero digit relative to the point
    bool found = false;
    long pos = static_cast<long>(int_end - int_begin);
    for (; q < p_ && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') continue;
      --pos;
      if (!found && *q != '0') {
        lead = pos;
        found = true;
      }
    }
    if (q < p_) std::from_chars(q[1] == '+' ? q + 2 : q + 1, p_, exp);
    const bool huge = found && lead + exp > 0;
    d = huge ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) d = -d;
  } else if (r.ec != std::errc{} || r.ptr != p_) {
    fail("Expecting value", start);
  }
  return Json(d);
}

Json Reader::read_scalar() {
  if (p_ >= end_) fail("Expecting value", p_);
  switch (*p_) {
    case '"': {
      Json s(Json::value_t::string);
      read_string(s.get_ref<std::string&>());
      return s;
    }
    case 't':
      if (match("true")) return Json(true);
      break;
    case 'f':
      if (match("false")) return Json(false);
      break;
    case 'n':
      if (match("null")) return Json(nullptr);
      break;
    case 'N':
      if (match("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
      break;
    case 'I':
      if (match("Infinity")) return Json(std::numeric_limits<double>::infinity());
      break;
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return read_number();
      break;
  }
  fail("Expecting value", p_);
}

Json Reader::run() {
  if (static_cast<std::size_t>(end_ - begin_) > limits_.max_bytes) {
    throw ParseError(ParseError::Kind::too_large,
                     fmt::format("Document larger than {} bytes", limits_.max_bytes), limits_.max_bytes);
  }
  if (end_ - begin_ >= 3 && std::memcmp(begin_, "\xEF\xBB\xBF", 3) == 0) {
    fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", begin_);
  }
  for (;;) {
    // A value is expected at p_.
    skip_ws();
    Json v;
    if (p_ < end_ && (*p_ == '[' || *p_ == '{')) {
      const bool is_object = *p_ == '{';
      open(is_object);
      skip_ws();
      const char closer = is_object ? '}' : ']';
      if (p_ < end_ && *p_ == closer) {
        ++p_;
        --depth_;
        v = Json(is_object ? Json::value_t::object : Json::value_t::array);
      } else {
        if (is_object) read_key(frames_[depth_ - 1]);
        continue;
      }
    } else {
      v = read_scalar();
    }
    // Hand the finished value to its container; close containers as long as
    // their closing bracket follows.
    for (;;) {
      if (depth_ == 0) {
        skip_ws();
        if (p_ != end_) fail("Extra data", p_);
        return v;
      }
      Frame& f = frames_[depth_ - 1];
      if (f.is_object) {
        f.members.back().second = std::move(v);
      } else {
        f.items.push_back(std::move(v));
      }
      skip_ws();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        if (f.is_object) read_key(f);
        break;
      }
      if (p_ < end_ && *p_ == (f.is_object ? '}' : ']')) {
        ++p_;
        v = close(f);
        --depth_;
        continue;
      }
      fail("Expecting ',' delimiter", p_);
    }
  }
}

// ---------------------------------------------------------------------------
// Writer. Iterative as well; everything goes into one buffer that grows by
// doubling, written through a cursor.

constexpr char kHex[] = "0123456789abcdef";

class Out {
 public:
  explicit Out(std::size_t initial) {
    buf_.resize(initial);
    p_ = buf_.data();
    end_ = p_ + buf_.size();
  }
  // Room for n more bytes at the cursor.
  void need(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
  }
  void put(char c) {
    need(1);
    *p_++ = c;
  }
  void put(const char* d, std::size_t n) {
    need(n);
    std::memcpy(p_, d, n);
    p_ += n;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  // Unchecked forms, after need().
  void raw(char c) { *p_++ = c; }
  void raw(const char* d, std::size_t n) {
    std::memcpy(p_, d, n);
    p_ += n;
  }
  char*& cursor() { return p_; }
  std::string finish() {
    buf_.resize(static_cast<std::size_t>(p_ - buf_.data()));
    return std::move(buf_);
  }

 private:
  void grow(std::size_t n) {
    const auto used = static_cast<std::size_t>(p_ - buf_.data());
    buf_.resize(std::max(buf_.size() * 2, used + n + 256));
    p_ = buf_.data() + used;
    end_ = buf_.data() + buf_.size();
  }

  std::string buf_;
  char* p_;
  char* end_;
};

[[noreturn]] void invalid_utf8(std::size_t at) {
  throw Error("bad_value", fmt::format("texto com UTF-8 inválido na posição {}", at));
}

inline void put_u_escape(char*& o, unsigned v) {
  o[0] = '\\';
  o[1] = 'u';
  o[2] = kHex[(v >> 12) & 0xF];
  o[3] = kHex[(v >> 8) & 0xF];
  o[4] = kHex[(v >> 4) & 0xF];
  o[5] = kHex[v & 0xF];
  o += 6;
}

class Writer {
 public:
  Writer(Out& out, const DumpOptions& o) : out_(out), o_(o) {}
  void write(const Json& root);

 private:
  void scalar(const Json& v);
  void string(const std::string& s);
  void newline(std::size_t depth) {
    if (o_.indent < 0) return;
    const std::size_t n = depth * static_cast<std::size_t>(o_.indent);
    out_.need(n + 1);
    char*& o = out_.cursor();
    *o++ = '\n';
    std::memset(o, ' ', n);
    o += n;
  }

  Out& out_;
  const DumpOptions& o_;
};

// Escapes as the reference runtime's json.dumps does: \" \\ \n \r \t \b \f,
// other control characters as \u00XX, everything else as it is; with
// ensure_ascii, every non-ASCII code point (and DEL) as \uXXXX, above the
// BMP as a surrogate pair.
void Writer::string(const std::string& s) {
  const auto* const base = reinterpret_cast<const unsigned char*>(s.data());
  const auto* p = base;
  const auto* const end = base + s.size();
  const bool ascii = o_.ensure_ascii;
  out_.put('"');
  while (p < end) {
    // Each input byte takes at most 6 output bytes; work in chunks so a
    // huge text does not reserve six times its size at once.
    const auto* const chunk_end = p + std::min<std::size_t>(static_cast<std::size_t>(end - p), 4096);
    out_.need(6 * static_cast<std::size_t>(chunk_end - p) + 8);
    char*& o = out_.cursor();
    while (p < chunk_end) {
      if (chunk_end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (!block_needs_care(w, ascii)) {
          std::memcpy(o, p, 8);
          o += 8;
          p += 8;
          continue;
        }
      }
      const unsigned char c = *p;
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
        *o++ = static_cast<char>(c);
        ++p;
        continue;
      }
      switch (c) {
        case '"': *o++ = '\\'; *o++ = '"'; ++p; continue;
        case '\\': *o++ = '\\'; *o++ = '\\'; ++p; continue;
        case '\n': *o++ = '\\'; *o++ = 'n'; ++p; continue;
        case '\r': *o++ = '\\'; *o++ = 'r'; ++p; continue;
        case '\t': *o++ = '\\'; *o++ = 't'; ++p; continue;
        case '\b': *o++ = '\\'; *o++ = 'b'; ++p; continue;
        case '\f': *o++ = '\\'; *o++ = 'f'; ++p; continue;
        default: break;
      }
      if (c < 0x20 || (c == 0x7F && ascii)) {
        put_u_escape(o, c);
        ++p;
        continue;
      }
      if (c == 0x7F) {
        *o++ = 0x7F;
        ++p;
        continue;
      }
      // Non-ASCII: must be valid UTF-8, or the file could not be read back.
      // A sequence may run past the chunk end; the room reserved covers it.
      char32_t cp = 0;
      const std::size_t n = utf8_sequence(p, end, &cp);
      if (n == 0) invalid_utf8(static_cast<std::size_t>(p - base));
      if (!ascii) {
        std::memcpy(o, p, n);
        o += n;
      } else if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        put_u_escape(o, 0xD800 + static_cast<unsigned>(v >> 10));
        put_u_escape(o, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
      } else {
        put_u_escape(o, static_cast<unsigned>(cp));
      }
      p += n;
    }
  }
  out_.put('"');
}

void Writer::scalar(const Json& v) {
  using T = Json::value_t;
  switch (v.type()) {
    case T::null:
      out_.put("null", 4);
      return;
    case T::boolean:
      if (*v.get_ptr<const bool*>()) out_.put("true", 4);
      else out_.put("false", 5);
      return;
    case T::number_integer: {
      out_.need(24);
      char*& o = out_.cursor();
      o = std::to_chars(o, o + 24, *v.get_ptr<const std::int64_t*>()).ptr;
      return;
    }
    case T::number_unsigned: {
      out_.need(24);
      char*& o = out_.cursor();
      o = std::to_chars(o, o + 24, *v.get_ptr<const std::uint64_t*>()).ptr;
      return;
    }
    case T::number_float: {
      const double d = *v.get_ptr<const double*>();
      if (!std::isfinite(d)) {
        if (!o_.allow_nan) {
          throw Error("bad_value", fmt::format("valor real fora da faixa do JSON: {}",
                                               text::float_to_text(d)));
        }
        if (std::isnan(d)) out_.put("NaN", 3);
        else if (d > 0) out_.put("Infinity", 8);
        else out_.put("-Infinity", 9);
        return;
      }
      out_.need(32);
      char*& o = out_.cursor();
      o += text::write_float_text(d, o);
      return;
    }
    case T::string:
      string(*v.get_ptr<const std::string*>());
      return;
    case T::array:
      out_.put("[]", 2);
      return;
    case T::object:
      out_.put("{}", 2);
      return;
    case T::binary:
      throw Error("bad_value", "dados binários não podem ser escritos em JSON");
    case T::discarded:
      throw Error("bad_value", "valor JSON descartado não pode ser escrito");
  }
}

void Writer::write(const Json& root) {
  struct Level {
    const Json* container;
    std::size_t next;
    std::size_t size;
    bool is_object;
  };
  // The calling thread's stack of levels, kept between calls.
  thread_local std::vector<Level> stack;
  stack.clear();
  if (stack.capacity() > 4096) std::vector<Level>().swap(stack);
  auto enter = [&](const Json& v) {
    const auto t = v.type();
    if ((t == Json::value_t::array || t == Json::value_t::object) && !v.empty()) {
      const bool is_object = t == Json::value_t::object;
      out_.put(is_object ? '{' : '[');
      stack.push_back({&v, 0, v.size(), is_object});
    } else {
      scalar(v);
    }
  };
  enter(root);
  while (!stack.empty()) {
    Level& top = stack.back();
    const std::size_t depth = stack.size();
    if (top.next == top.size) {
      const char closer = top.is_object ? '}' : ']';
      stack.pop_back();
      newline(depth - 1);
      out_.put(closer);
      continue;
    }
    if (top.next > 0) out_.put(o_.item_separator);
    newline(depth);
    const std::size_t i = top.next++;
    if (top.is_object) {
      const auto& member =
          static_cast<const Json::object_t::Container&>(*top.container->get_ptr<const Json::object_t*>())[i];
      string(member.first);
      out_.put(o_.key_separator);
      enter(member.second);  // may grow `stack`: `top` is not used after this
    } else {
      enter((*top.container->get_ptr<const Json::array_t*>())[i]);
    }
  }
}

}  // namespace

Json parse(std::string_view text, const ParseLimits& limits) {
  thread_local std::vector<ReaderFrame> frames;
  Reader reader(text, limits, frames);
  return reader.run();
}

std::string dump_file_text(const Json& value, const DumpOptions& options) {
  Out out(4096);
  Writer(out, options).write(value);
  if (options.final_newline) out.put('\n');
  return out.finish();
}

const Json* field(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_of(const Json& obj, const char* key) {
  const Json* v = field(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string py_str(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return text::float_to_text(v.get<double>());
    default: return dump_compact(v, true);
  }
}

std::string dump_compact(const Json& value, bool spaced) {
  DumpOptions o;
  o.indent = -1;
  o.item_separator = spaced ? ", " : ",";
  o.key_separator = spaced ? ": " : ":";
  o.final_newline = false;
  Out out(256);
  Writer(out, o).write(value);
  return out.finish();
}

}  // namespace ox::json
