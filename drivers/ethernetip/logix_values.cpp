// The names, values and requests of Logix reads and writes, without the
// network: resolving a name against the tag list, decoding a Read Tag answer,
// composing Write Tag and Read Modify Write requests.
#include <fmt/format.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "drivers/ethernetip/logix_client.hpp"

namespace ox::drivers::ethernetip {

namespace {

constexpr int MAX_STRUCT_DEPTH = 8;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint32_t> to_u32(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The indices of "Name[1,2]".
std::vector<std::uint32_t> indices_of(std::string_view seg) {
  std::vector<std::uint32_t> out;
  const auto open = seg.find('[');
  if (open == std::string_view::npos || seg.back() != ']') return out;
  std::string_view in = seg.substr(open + 1, seg.size() - open - 2);
  for (std::size_t k = 0;;) {
    const auto comma = in.find(',', k);
    auto n = to_u32(in.substr(k, comma == std::string_view::npos ? in.npos : comma - k));
    if (!n) return {};
    out.push_back(*n);
    if (comma == std::string_view::npos) break;
    k = comma + 1;
  }
  return out;
}

Json decode_atomic(std::uint16_t code, Reader& r) {
  switch (code) {
    case types::BOOL:
      return r.u8() != 0;
    case types::SINT:
      return static_cast<std::int8_t>(r.u8());
    case types::INT:
      return static_cast<std::int16_t>(r.u16());
    case types::DINT:
      return static_cast<std::int32_t>(r.u32());
    case types::LINT:
      return static_cast<std::int64_t>(r.u64());
    case types::USINT:
    case types::BYTE:
      return r.u8();
    case types::UINT:
    case types::WORD:
      return r.u16();
    case types::UDINT:
    case types::DWORD:
      return r.u32();
    case types::ULINT:
    case types::LWORD:
      return r.u64();
    case types::REAL:
      return static_cast<double>(std::bit_cast<float>(r.u32()));
    case types::LREAL:
      return std::bit_cast<double>(r.u64());
    default:
      throw CipError(fmt::format("data type 0x{:04x} not supported", code));
  }
}

// Logix strings are Latin-1 bytes; our texts are UTF-8.
std::string latin1_to_utf8(ByteView b) {
  std::string out;
  out.reserve(b.size());
  for (auto c : b) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The Latin-1 bytes of a UTF-8 text; nullopt when it holds invalid UTF-8 or
// a character beyond U+00FF.
std::optional<Bytes> utf8_to_latin1(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      out.push_back(static_cast<std::uint8_t>(((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F)));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

Json decode_struct(const StructDef& s, ByteView value, int depth);

Json decode_member(const MemberDef& m, ByteView value, int depth) {
  if (m.offset > value.size()) throw CipError("not enough data for the structure");
  ByteView at = value.subspan(m.offset);
  auto one = [&](std::size_t i) -> Json {
    if (m.is_struct()) {
      const std::size_t size = m.structure->size;
      if (size == 0 || i * size + size > at.size()) throw CipError("not enough data for the structure");
      return decode_struct(*m.structure, at.subspan(i * size, size), depth + 1);
    }
    const std::size_t size = atomic_size(m.type_code);
    if (size == 0 || i * size + size > at.size()) throw CipError("not enough data for the structure");
    Reader r(at.subspan(i * size, size));
    if (m.type_code == types::BOOL && m.bit >= 0) return ((r.u8() >> (m.bit & 7)) & 1) != 0;
    return decode_atomic(m.type_code, r);
  };
  if (m.array == 0) return one(0);
  Json list = Json::array();
  for (std::size_t i = 0; i < m.array; ++i) list.push_back(one(i));
  return list;
}

Json decode_struct(const StructDef& s, ByteView value, int depth) {
  if (depth > MAX_STRUCT_DEPTH) throw CipError("structure nesting too deep");
  if (s.string != 0) {
    const MemberDef* len = s.member("LEN");
    const MemberDef* data = s.member("DATA");
    if (!len || !data || len->offset + 4 > value.size() || data->offset > value.size())
      throw CipError("not enough data for the string");
    Reader r(value.subspan(len->offset, 4));
    const std::uint32_t n = r.u32();
    const std::size_t room = std::min<std::size_t>(s.string, value.size() - data->offset);
    if (n > room) throw CipError(fmt::format("string length {} beyond its {} characters", n, room));
    return latin1_to_utf8(value.subspan(data->offset, n));
  }
  Json out = Json::object();
  for (const std::string& name : s.attributes)
    if (const MemberDef* m = s.member(name)) out[name] = decode_member(*m, value, depth);
  return out;
}

template <class T>
bool whole_in(const Json& v, T& out) {
  if (v.is_boolean()) {
    out = v.get<bool>() ? 1 : 0;
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) return false;
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
    }
    out = static_cast<T>(i);
    return true;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return false;
    if (d < static_cast<double>(std::numeric_limits<T>::min()) ||
        d >= std::ldexp(1.0, std::numeric_limits<T>::digits + (std::is_signed_v<T> ? 0 : 0)))
      return false;
    out = static_cast<T>(d);
    return true;
  }
  return false;
}

template <class T>
bool put_whole(Bytes& b, const Json& v) {
  T x{};
  if (!whole_in(v, x)) return false;
  using U = std::make_unsigned_t<T>;
  const auto u = static_cast<U>(x);
  for (std::size_t i = 0; i < sizeof(T); ++i) b.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  return true;
}

}  // namespace

Bytes ReadRequest::message() const {
  Bytes m;
  m.reserve(2 + body.size());
  put_u16(m, sequence.value_or(0));
  put_bytes(m, body);
  return m;
}

ParsedTag parse_tag_request(const TagList& tags, std::string_view name, RequestKind kind) {
  ParsedTag p;
  p.name = std::string(name);
  std::string n(name);
  auto fail = [&p](std::string why) {
    p.error = std::move(why);
    return p;
  };
  std::optional<std::uint32_t> range;
  if (!n.empty() && n.back() == '}') {
    const auto brace = n.rfind('{');
    auto count = brace == std::string::npos ? std::nullopt : to_u32(std::string_view(n).substr(brace + 1, n.size() - brace - 2));
    if (!count || *count == 0 || *count > 65535) return fail("invalid tag request: element count");
    if (kind == RequestKind::WRITE) return fail("invalid tag request: a range cannot be written");
    range = count;
    n.resize(brace);
    if (n.empty() || n.back() != ']') return fail("invalid tag request: a range needs a first element");
  }
  auto [base, members] = split_tag(n);
  int bit = -1;
  if (!members.empty() && all_digits(members.back()) && members.back().size() <= 2) {
    bit = std::stoi(members.back());
    members.pop_back();
    n.resize(n.rfind('.'));
  }
  const TagDef* t = tags.find(strip_index(base));
  if (t == nullptr) return fail("tag doesn't exist (not in the tag list)");
  p.type_code = t->type_code;
  p.structure = t->structure;
  p.type_name = t->data_type_name;
  const bool indexed = base.find('[') != std::string::npos;
  const auto idx = indices_of(base);
  if (indexed && idx.empty()) return fail("invalid tag request: index");
  std::uint64_t whole = indexed ? 0 : (t->dim > 0 ? t->elements() : 0);
  for (const std::string& m : members) {
    if (!p.structure || whole != 0) return fail(fmt::format("tag doesn't exist (no member '{}')", m));
    const MemberDef* md = p.structure->member(strip_index(m));
    if (md == nullptr) return fail(fmt::format("tag doesn't exist (no member '{}')", m));
    p.type_code = md->type_code;
    p.structure = md->structure;
    p.type_name = md->data_type_name;
    const bool m_indexed = m.find('[') != std::string::npos;
    if (m_indexed && indices_of(m).empty()) return fail("invalid tag request: index");
    whole = md->array != 0 && !m_indexed ? md->array : 0;
  }
  // BOOL arrays are kept in 32-bit words: element i is bit i % 32 of word
  // i / 32, read and written as that bit, never as the whole word.
  const bool bool_array = members.empty() && !t->is_struct() && t->type_code == types::DWORD && t->dim > 0;
  std::string wire = n;
  if (bool_array && indexed) {
    if (idx.size() != 1) return fail("invalid tag request: a BOOL array has one dimension");
    if (bit >= 0) return fail("invalid tag request: an element of a BOOL array has no bits");
    if (range) return fail("invalid tag request: ranges of a BOOL array are not supported");
    wire = fmt::format("{}[{}]", strip_index(base), idx[0] / 32);
    bit = static_cast<int>(idx[0] % 32);
    p.type_name = "BOOL";
  } else if (bit >= 0) {
    if (p.structure || !integer_type(p.type_code))
      return fail(fmt::format("invalid tag request: bit {} of a {} value", bit, p.type_name));
    const std::size_t width = 8 * atomic_size(p.type_code);
    if (static_cast<std::size_t>(bit) >= width)
      return fail(fmt::format("invalid tag request: bit {} beyond the {} bits of {}", bit, width, p.type_name));
  }
  p.bit = bit;
  try {
    p.path = tag_path(wire);
  } catch (const CipError& e) {
    return fail(e.what());
  }
  std::uint64_t count = 1;
  if (range) {
    count = *range;
    p.list = true;
  } else if (whole != 0 && bit < 0) {
    count = whole;
    p.list = true;
  }
  if (count > 65535) return fail("invalid tag request: too many elements");
  p.count = static_cast<std::uint16_t>(count);
  const std::size_t one = p.structure ? p.structure->size : atomic_size(p.type_code);
  if (one == 0) return fail(fmt::format("data type {} not supported", p.type_name));
  p.value_size = one * count;
  return p;
}

Json decode_value(const ParsedTag& p, ByteView data) {
  Reader r(data);
  const std::uint16_t type = r.u16();
  if (type == types::STRUCT) {
    const std::uint16_t handle = r.u16();
    if (!p.structure) throw CipError("reply holds a structure where a value was asked");
    if (handle != p.structure->handle) throw CipError(fmt::format("structure handle 0x{:04x} does not match", handle));
  } else if (p.structure || type != p.type_code) {
    throw CipError(fmt::format("reply type 0x{:04x} does not match {}", type, p.type_name));
  }
  const std::size_t one = p.structure ? p.structure->size : atomic_size(p.type_code);
  if (one == 0 || r.left() / one < p.count) throw CipError("not enough data in the reply");
  auto element = [&](std::size_t i) -> Json {
    ByteView v = data.subspan(r.pos() + i * one, one);
    if (p.structure) return decode_struct(*p.structure, v, 0);
    Reader er(v);
    Json x = decode_atomic(p.type_code, er);
    if (p.bit >= 0) {
      std::uint64_t raw = 0;
      for (std::size_t k = 0; k < one; ++k) raw |= static_cast<std::uint64_t>(v[k]) << (8 * k);
      return ((raw >> p.bit) & 1) != 0;
    }
    return x;
  };
  if (!p.list) return element(0);
  Json list = Json::array();
  for (std::size_t i = 0; i < p.count; ++i) list.push_back(element(i));
  return list;
}

std::optional<Bytes> write_request(const ParsedTag& p, const Json& value, std::string& error) {
  if (p.list || p.count != 1) {
    error = "invalid tag request: write one element at a time";
    return std::nullopt;
  }
  Bytes data;
  if (p.structure) {
    if (p.structure->string == 0) {
      error = fmt::format("writing a whole {} structure is not supported", p.type_name);
      return std::nullopt;
    }
    // One value must fit one request; a larger size is no string we know.
    if (p.structure->size > 0xFFFF) {
      error = fmt::format("{} is too large to be written", p.type_name);
      return std::nullopt;
    }
    if (!value.is_string()) {
      error = fmt::format("a {} takes a text", p.type_name);
      return std::nullopt;
    }
    const std::string& s = value.get_ref<const std::string&>();
    auto latin = utf8_to_latin1(s);
    if (!latin) {
      error = "text holds a character beyond Latin-1";
      return std::nullopt;
    }
    const Bytes& chars = *latin;
    const MemberDef* len = p.structure->member("LEN");
    const MemberDef* dat = p.structure->member("DATA");
    if (chars.size() > p.structure->string || !len || !dat ||
        len->offset + 4 > p.structure->size || dat->offset + p.structure->string > p.structure->size) {
      error = fmt::format("text of {} characters does not fit {} ({})", chars.size(), p.type_name, p.structure->string);
      return std::nullopt;
    }
    put_u16(data, types::STRUCT);
    put_u16(data, p.structure->handle);
    put_u16(data, 1);
    Bytes v(p.structure->size, 0);
    const auto n = static_cast<std::uint32_t>(chars.size());
    for (int i = 0; i < 4; ++i) v[len->offset + i] = static_cast<std::uint8_t>(n >> (8 * i));
    std::memcpy(v.data() + dat->offset, chars.data(), chars.size());
    put_bytes(data, v);
    return mr_request(service::WRITE_TAG, p.path, data);
  }
  put_u16(data, p.type_code);
  put_u16(data, 1);
  bool ok = false;
  switch (p.type_code) {
    case types::BOOL: {
      bool on = false;
      ok = value.is_boolean() || value.is_number();
      on = value.is_boolean() ? value.get<bool>() : (value.is_number() && value.get<double>() != 0);
      data.push_back(on ? 0xFF : 0x00);
      break;
    }
    case types::SINT:
      ok = put_whole<std::int8_t>(data, value);
      break;
    case types::INT:
      ok = put_whole<std::int16_t>(data, value);
      break;
    case types::DINT:
      ok = put_whole<std::int32_t>(data, value);
      break;
    case types::LINT:
      ok = put_whole<std::int64_t>(data, value);
      break;
    case types::USINT:
    case types::BYTE:
      ok = put_whole<std::uint8_t>(data, value);
      break;
    case types::UINT:
    case types::WORD:
      ok = put_whole<std::uint16_t>(data, value);
      break;
    case types::UDINT:
    case types::DWORD:
      ok = put_whole<std::uint32_t>(data, value);
      break;
    case types::ULINT:
      ok = put_whole<std::uint64_t>(data, value);
      break;
    case types::REAL:
    case types::LREAL: {
      if (!value.is_number() && !value.is_boolean()) break;
      const double d = value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
      if (p.type_code == types::REAL) {
        // A finite value beyond the 32-bit range would reach the controller
        // as infinity.
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX) break;
        put_u32(data, std::bit_cast<std::uint32_t>(static_cast<float>(d)));
      } else {
        put_u64(data, std::bit_cast<std::uint64_t>(d));
      }
      ok = true;
      break;
    }
    default:
      error = fmt::format("data type {} cannot be written", p.type_name);
      return std::nullopt;
  }
  if (!ok) {
    error = fmt::format("value {} out of range for {}", value.dump(), p.type_name);
    return std::nullopt;
  }
  return mr_request(service::WRITE_TAG, p.path, data);
}

std::optional<Bytes> bit_write_request(ByteView path, std::size_t size, int bit, bool on, std::string& error) {
  if (size == 0 || size > 8 || bit < 0 || static_cast<std::size_t>(bit) >= 8 * size) {
    error = fmt::format("invalid tag request: bit {} beyond the {} bits of the value", bit, 8 * size);
    return std::nullopt;
  }
  const std::uint64_t mask = size == 8 ? ~0ull : (1ull << (8 * size)) - 1;
  const std::uint64_t b = 1ull << bit;
  const std::uint64_t or_mask = (on ? b : 0) & mask;
  const std::uint64_t and_mask = (on ? ~0ull : ~b) & mask;
  Bytes data;
  put_u16(data, static_cast<std::uint16_t>(size));
  for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<std::uint8_t>(or_mask >> (8 * i)));
  for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<std::uint8_t>(and_mask >> (8 * i)));
  return mr_request(service::READ_MODIFY_WRITE, path, data);
}

}  // namespace ox::drivers::ethernetip
