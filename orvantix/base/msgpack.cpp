#include "orvantix/base/msgpack.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvantix/base/text.hpp"

namespace ox::msgpack {

UnpackError::UnpackError(Kind kind, std::string message, std::size_t offset)
    : Error("bad_value", std::move(message)), kind_(kind), offset_(offset) {}

namespace {

// --- encoder -----------------------------------------------------------------

inline void put_be(std::string& out, std::uint64_t v, int bytes) {
  char b[8];
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
  out.append(b, static_cast<std::size_t>(bytes));
}

inline void put_tagged(std::string& out, unsigned char tag, std::uint64_t v, int bytes) {
  out.push_back(static_cast<char>(tag));
  put_be(out, v, bytes);
}

void put_unsigned(std::string& out, std::uint64_t v) {
  if (v < 0x80) out.push_back(static_cast<char>(v));
  else if (v <= 0xFF) put_tagged(out, 0xCC, v, 1);
  else if (v <= 0xFFFF) put_tagged(out, 0xCD, v, 2);
  else if (v <= 0xFFFFFFFFu) put_tagged(out, 0xCE, v, 4);
  else put_tagged(out, 0xCF, v, 8);
}

void put_signed(std::string& out, std::int64_t v) {
  if (v >= 0) return put_unsigned(out, static_cast<std::uint64_t>(v));
  const auto bits = static_cast<std::uint64_t>(v);
  if (v >= -32) out.push_back(static_cast<char>(bits));
  else if (v >= -128) put_tagged(out, 0xD0, bits & 0xFF, 1);
  else if (v >= -32768) put_tagged(out, 0xD1, bits & 0xFFFF, 2);
  else if (v >= -2147483648LL) put_tagged(out, 0xD2, bits & 0xFFFFFFFFu, 4);
  else put_tagged(out, 0xD3, bits, 8);
}

// Header of a str/bin/array/map of length n: the fix form when there is one,
// then the 8-, 16- and 32-bit length forms.
void put_length(std::string& out, std::size_t n, int fix_base, std::size_t fix_max,
                unsigned char tag8, unsigned char tag16, unsigned char tag32, const char* what) {
  if (fix_base >= 0 && n <= fix_max) out.push_back(static_cast<char>(fix_base + static_cast<int>(n)));
  else if (tag8 != 0 && n <= 0xFF) put_tagged(out, tag8, n, 1);
  else if (n <= 0xFFFF) put_tagged(out, tag16, n, 2);
  else if (n <= 0xFFFFFFFFu) put_tagged(out, tag32, n, 4);
  else throw Error("bad_value", fmt::format("{} longo demais para MessagePack: {}", what, n));
}

void put_string(std::string& out, const std::string& s) {
  if (!text::is_valid_utf8(s)) throw Error("bad_value", "texto com UTF-8 inválido");
  put_length(out, s.size(), 0xA0, 31, 0xD9, 0xDA, 0xDB, "texto");
  out.append(s);
}

void put_scalar(std::string& out, const Json& v) {
  using T = Json::value_t;
  switch (v.type()) {
    case T::null:
      out.push_back(static_cast<char>(0xC0));
      return;
    case T::boolean:
      out.push_back(static_cast<char>(v.get<bool>() ? 0xC3 : 0xC2));
      return;
    case T::number_integer:
      put_signed(out, v.get<std::int64_t>());
      return;
    case T::number_unsigned:
      put_unsigned(out, v.get<std::uint64_t>());
      return;
    case T::number_float:
      put_tagged(out, 0xCB, std::bit_cast<std::uint64_t>(v.get<double>()), 8);
      return;
    case T::string:
      put_string(out, v.get_ref<const std::string&>());
      return;
    case T::binary: {
      const auto& b = v.get_binary();
      put_length(out, b.size(), -1, 0, 0xC4, 0xC5, 0xC6, "binário");
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      return;
    }
    case T::array:
    case T::object:
    case T::discarded:
      break;
  }
  throw Error("bad_value", "valor descartado não pode ser codificado");
}

// --- decoder -----------------------------------------------------------------

class Decoder {
 public:
  Decoder(std::string_view bytes, const json::ParseLimits& limits)
      : begin_(reinterpret_cast<const unsigned char*>(bytes.data())),
        p_(begin_),
        end_(begin_ + bytes.size()),
        limits_(limits) {}

  Json run();

 private:
  struct Frame {
    bool is_map = false;
    std::size_t remaining = 0;  // items (array) or entries (map) still to read
    bool want_key = true;
    Json::array_t items;
    json::detail::Members members;
  };

  [[noreturn]] void fail(std::string_view what, const unsigned char* at,
                         UnpackError::Kind kind = UnpackError::Kind::syntax) const {
    const auto offset = static_cast<std::size_t>(at - begin_);
    throw UnpackError(kind, fmt::format("MessagePack: {} at byte {}", what, offset), offset);
  }
  // Arrays and maps cannot be keys; refused before they are read.
  void refuse_container_key() const {
    if (p_ < end_ && ((*p_ >= 0x80 && *p_ <= 0x9F) || (*p_ >= 0xDC && *p_ <= 0xDF))) {
      fail("map key must be a str, a number, a boolean or nil", p_);
    }
  }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  void need(std::size_t n, const unsigned char* at) const {
    if (left() < n) fail("incomplete input", at);
  }
  std::uint64_t read_be(int bytes, const unsigned char* at) {
    need(static_cast<std::size_t>(bytes), at);
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p_[i];
    p_ += bytes;
    return v;
  }
  Json integer(std::uint64_t v) {
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Json(static_cast<std::int64_t>(v));
    }
    return Json(v);
  }
  Json read_str(std::size_t n, const unsigned char* at);
  void open(bool is_map, std::size_t count, const unsigned char* at);
  Json close(Frame& f);
  std::string key_text(Json&& key, const unsigned char* at);

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  json::ParseLimits limits_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
};

Json Decoder::read_str(std::size_t n, const unsigned char* at) {
  need(n, at);
  const std::string_view s(reinterpret_cast<const char*>(p_), n);
  if (!text::is_valid_utf8(s)) fail("invalid UTF-8 in str", at, UnpackError::Kind::bad_utf8);
  p_ += n;
  return Json(std::string(s));
}

void Decoder::open(bool is_map, std::size_t count, const unsigned char* at) {
  if (depth_ >= limits_.max_depth) {
    fail(fmt::format("nesting deeper than {} levels", limits_.max_depth), at,
         UnpackError::Kind::too_deep);
  }
  // Every item takes at least one byte, so a count beyond what is left is
  // refused before anything is reserved for it.
  if (count > left() || (is_map && count > left() / 2)) fail("incomplete input", at);
  if (depth_ == frames_.size()) frames_.emplace_back();
  Frame& f = frames_[depth_++];
  f.is_map = is_map;
  f.remaining = count;
  f.want_key = true;
  if (is_map) f.members.reserve(count);
  else f.items.reserve(count);
}

Json Decoder::close(Frame& f) {
  if (f.is_map) return json::detail::object_from_members(f.members);
  Json out(Json::value_t::array);
  auto& arr = out.get_ref<Json::array_t&>();
  arr.reserve(f.items.size());
  for (auto& v : f.items) arr.push_back(std::move(v));
  f.items.clear();
  return out;
}

std::string Decoder::key_text(Json&& key, const unsigned char* at) {
  using T = Json::value_t;
  switch (key.type()) {
    case T::string:
      return std::move(key.get_ref<std::string&>());
    case T::number_integer:
      return std::to_string(key.get<std::int64_t>());
    case T::number_unsigned:
      return std::to_string(key.get<std::uint64_t>());
    case T::number_float: {
      const double d = key.get<double>();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
      return text::float_to_text(d);
    }
    case T::boolean:
      return key.get<bool>() ? "true" : "false";
    case T::null:
      return "null";
    default:
      break;
  }
  fail("map key must be a str, a number, a boolean or nil", at);
}

Json Decoder::run() {
  if (static_cast<std::size_t>(end_ - begin_) > limits_.max_bytes) {
    throw UnpackError(UnpackError::Kind::too_large,
                      fmt::format("MessagePack: message larger than {} bytes", limits_.max_bytes),
                      limits_.max_bytes);
  }
  for (;;) {
    const unsigned char* at = p_;
    need(1, at);
    const unsigned char tag = *p_++;
    if (depth_ > 0 && frames_[depth_ - 1].is_map && frames_[depth_ - 1].want_key &&
        ((tag >= 0xA0 && tag <= 0xBF) || (tag >= 0xD9 && tag <= 0xDB))) {
      // A text key, the common case: read straight into the member.
      const std::size_t n = tag <= 0xBF ? (tag & 0x1F)
                                        : static_cast<std::size_t>(read_be(1 << (tag - 0xD9), at));
      need(n, at);
      const std::string_view s(reinterpret_cast<const char*>(p_), n);
      if (!text::is_valid_utf8(s)) fail("invalid UTF-8 in str", at, UnpackError::Kind::bad_utf8);
      p_ += n;
      Frame& f = frames_[depth_ - 1];
      f.members.emplace_back(std::string(s), Json());
      f.want_key = false;
      continue;
    }
    Json v;
    bool opened = false;
    if (tag <= 0x7F) {
      v = Json(static_cast<std::int64_t>(tag));
    } else if (tag >= 0xE0) {
      v = Json(static_cast<std::int64_t>(static_cast<std::int8_t>(tag)));
    } else if (tag <= 0x8F) {
      open(true, tag & 0x0F, at);
      opened = true;
    } else if (tag <= 0x9F) {
      open(false, tag & 0x0F, at);
      opened = true;
    } else if (tag <= 0xBF) {
      v = read_str(tag & 0x1F, at);
    } else {
      switch (tag) {
        case 0xC0: v = Json(nullptr); break;
        case 0xC2: v = Json(false); break;
        case 0xC3: v = Json(true); break;
        case 0xC4: case 0xC5: case 0xC6: {
          const auto n = static_cast<std::size_t>(read_be(1 << (tag - 0xC4), at));
          need(n, at);
          v = Json::binary(Json::binary_t::container_type(p_, p_ + n));
          p_ += n;
          break;
        }
        case 0xCA: {
          const auto bits = static_cast<std::uint32_t>(read_be(4, at));
          v = Json(static_cast<double>(std::bit_cast<float>(bits)));
          break;
        }
        case 0xCB:
          v = Json(std::bit_cast<double>(read_be(8, at)));
          break;
        case 0xCC: v = integer(read_be(1, at)); break;
        case 0xCD: v = integer(read_be(2, at)); break;
        case 0xCE: v = integer(read_be(4, at)); break;
        case 0xCF: v = integer(read_be(8, at)); break;
        case 0xD0: v = Json(static_cast<std::int64_t>(static_cast<std::int8_t>(read_be(1, at)))); break;
        case 0xD1: v = Json(static_cast<std::int64_t>(static_cast<std::int16_t>(read_be(2, at)))); break;
        case 0xD2: v = Json(static_cast<std::int64_t>(static_cast<std::int32_t>(read_be(4, at)))); break;
        case 0xD3: v = Json(static_cast<std::int64_t>(read_be(8, at))); break;
        case 0xD9: case 0xDA: case 0xDB: {
          const auto n = static_cast<std::size_t>(read_be(1 << (tag - 0xD9), at));
          v = read_str(n, at);
          break;
        }
        case 0xDC: open(false, static_cast<std::size_t>(read_be(2, at)), at); opened = true; break;
        case 0xDD: open(false, static_cast<std::size_t>(read_be(4, at)), at); opened = true; break;
        case 0xDE: open(true, static_cast<std::size_t>(read_be(2, at)), at); opened = true; break;
        case 0xDF: open(true, static_cast<std::size_t>(read_be(4, at)), at); opened = true; break;
        case 0xC1:
          fail("reserved byte 0xc1", at);
        default:  // 0xC7..0xC9, 0xD4..0xD8
          fail(fmt::format("extension type 0x{:02x} not supported", tag), at);
      }
    }
    if (opened) {
      Frame& f = frames_[depth_ - 1];
      if (f.remaining > 0) {
        if (f.is_map) {
          // The key of the first entry comes next; containers are refused
          // as keys before they are read.
          refuse_container_key();
        }
        continue;
      }
      v = close(f);
      --depth_;
    }
    // Hand the finished value to its container; close the containers it fills.
    for (;;) {
      if (depth_ == 0) {
        if (p_ != end_) fail("extra data", p_);
        return v;
      }
      Frame& f = frames_[depth_ - 1];
      if (f.is_map && f.want_key) {
        f.members.emplace_back(key_text(std::move(v), at), Json());
        f.want_key = false;
        break;
      }
      if (f.is_map) {
        f.members.back().second = std::move(v);
        f.want_key = true;
      } else {
        f.items.push_back(std::move(v));
      }
      if (--f.remaining > 0) {
        if (f.is_map) refuse_container_key();
        break;
      }
      v = close(f);
      --depth_;
    }
  }
}

}  // namespace

void pack_into(std::string& out, const Json& value) {
  struct Level {
    const Json* container;
    std::size_t next;
    std::size_t size;
  };
  std::vector<Level> stack;
  auto enter = [&](const Json& v) {
    if (v.is_object()) {
      put_length(out, v.size(), 0x80, 15, 0, 0xDE, 0xDF, "mapa");
      if (!v.empty()) stack.push_back({&v, 0, v.size()});
    } else if (v.is_array()) {
      put_length(out, v.size(), 0x90, 15, 0, 0xDC, 0xDD, "lista");
      if (!v.empty()) stack.push_back({&v, 0, v.size()});
    } else {
      put_scalar(out, v);
    }
  };
  enter(value);
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.size) {
      stack.pop_back();
      continue;
    }
    const std::size_t i = top.next++;
    const Json* c = top.container;
    if (c->is_object()) {
      const auto& member =
          *(c->get_ref<const Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(i));
      put_string(out, member.first);
      enter(member.second);  // may grow `stack`: `top` is not used after this
    } else {
      enter(c->get_ref<const Json::array_t&>()[i]);
    }
  }
}

std::string pack(const Json& value) {
  std::string out;
  pack_into(out, value);
  return out;
}

Json unpack(std::string_view bytes, const json::ParseLimits& limits) {
  Decoder d(bytes, limits);
  return d.run();
}

}  // namespace ox::msgpack
