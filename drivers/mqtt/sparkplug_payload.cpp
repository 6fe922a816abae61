// The protobuf wire primitives, the DataType tables and the decoder of the
// Sparkplug B payload.
#include "drivers/mqtt/sparkplug_payload.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "drivers/base.hpp"

namespace ox::drivers::mqtt::sparkplug {

namespace {

constexpr std::array<std::string_view, 35> SPB_TYPE_NAMES = {
    "Unknown",       "Int8",          "Int16",         "Int32",         "Int64",
    "UInt8",         "UInt16",        "UInt32",        "UInt64",        "Float",
    "Double",        "Boolean",       "String",        "DateTime",      "Text",
    "UUID",          "DataSet",       "Bytes",         "File",          "Template",
    "PropertySet",   "PropertySetList", "Int8Array",   "Int16Array",    "Int32Array",
    "Int64Array",    "UInt8Array",    "UInt16Array",   "UInt32Array",   "UInt64Array",
    "FloatArray",    "DoubleArray",   "BooleanArray",  "StringArray",   "DateTimeArray"};

// Expected continuation range of the second byte of a UTF-8 sequence by its
// lead byte; later bytes are always 80..BF. Excluding overlongs, surrogates
// and code points past U+10FFFF here is what makes the replacement count
// follow the maximal-subpart rule.
bool spb_lead(unsigned char c, std::size_t& len, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  return true;
}

bool spb_truth(const Field& f) { return f.wire_type == 0 ? f.number != 0 : !f.block.empty(); }

// A value field of a metric or property value: what it holds and its kind.
enum class SpbKind { none, integer, floating, dbl, boolean, text, bytes };

double spb_float_of(const Field& f) {
  if (f.wire_type == 0 || f.block.size() != 4) {
    throw SparkplugError("mensagem Sparkplug inválida: float_value com " +
                         std::to_string(f.wire_type == 0 ? 0 : f.block.size()) +
                         " bytes (esperados 4)");
  }
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(f.block[i]);
  return _f32(static_cast<double>(std::bit_cast<float>(bits)));
}

double spb_double_of(const Field& f) {
  if (f.wire_type == 0 || f.block.size() != 8) {
    throw SparkplugError("mensagem Sparkplug inválida: double_value com " +
                         std::to_string(f.wire_type == 0 ? 0 : f.block.size()) +
                         " bytes (esperados 8)");
  }
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(f.block[i]);
  return std::bit_cast<double>(bits);
}

// An integer field carried as a block (a sender's mistake) reads as 0; a text
// or bytes field carried as a varint reads as empty.
std::uint64_t spb_uint_of(const Field& f) { return f.wire_type == 0 ? f.number : 0; }
std::string_view spb_block_of(const Field& f) {
  return f.wire_type == 0 ? std::string_view() : f.block;
}

std::uint64_t spb_mask(std::uint64_t v, int bits) {
  return bits >= 64 ? v : v & ((std::uint64_t{1} << bits) - 1);
}

}  // namespace

std::optional<std::string_view> TYPE_NAMES(std::int64_t code) noexcept {
  if (code < 0 || code >= static_cast<std::int64_t>(SPB_TYPE_NAMES.size())) return std::nullopt;
  return SPB_TYPE_NAMES[static_cast<std::size_t>(code)];
}

std::optional<int> _SIGNED_BITS(std::int64_t code) noexcept {
  switch (code) {
    case INT8: return 8;
    case INT16: return 16;
    case INT32: return 32;
    case INT64: return 64;
    default: return std::nullopt;
  }
}

std::optional<int> _UNSIGNED_BITS(std::int64_t code) noexcept {
  switch (code) {
    case UINT8: return 8;
    case UINT16: return 16;
    case UINT32: return 32;
    case UINT64: return 64;
    default: return std::nullopt;
  }
}

bool INT_TYPES(std::int64_t code) noexcept { return code >= INT8 && code <= UINT64; }
bool SUPPORTED(std::int64_t code) noexcept { return code >= INT8 && code <= UUID; }

// ---- wire primitives -------------------------------------------------------

std::string _varint(std::uint64_t n) {
  std::string out;
  do {
    auto b = static_cast<unsigned char>(n & 0x7F);
    n >>= 7;
    if (n != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n != 0);
  return out;
}

std::string _varint(std::int64_t n) { return _varint(static_cast<std::uint64_t>(n)); }

std::string _key(std::uint64_t field, int wt) {
  return _varint((field << 3) | static_cast<std::uint64_t>(wt));
}

std::string _ld(std::uint64_t field, std::string_view data) {
  std::string out = _key(field, 2);
  out += _varint(static_cast<std::uint64_t>(data.size()));
  out += data;
  return out;
}

std::pair<std::uint64_t, std::size_t> _read_varint(std::string_view buf, std::size_t pos) {
  std::uint64_t value = 0;
  int shift = 0;
  for (;;) {
    if (pos >= buf.size()) throw SparkplugError("mensagem Sparkplug cortada (varint)");
    const auto b = static_cast<unsigned char>(buf[pos++]);
    // Groups past the 64th bit are read and dropped (a shift that wide is
    // not defined for a 64-bit integer).
    if (shift < 64) value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return {value, pos};
    shift += 7;
    if (shift > 70) throw SparkplugError("varint inválido");
  }
}

bool _fields::next(Field& out) {
  if (pos_ >= buf_.size()) return false;
  auto [key, p] = _read_varint(buf_, pos_);
  out.field = key >> 3;
  out.wire_type = static_cast<int>(key & 7);
  out.number = 0;
  out.block = {};
  const std::size_t left = buf_.size() - p;
  switch (out.wire_type) {
    case 0: {
      auto [v, q] = _read_varint(buf_, p);
      out.number = v;
      pos_ = q;
      return true;
    }
    case 1:
      if (left < 8) throw SparkplugError("mensagem Sparkplug cortada (64 bits)");
      out.block = buf_.substr(p, 8);
      pos_ = p + 8;
      return true;
    case 2: {
      auto [n, q] = _read_varint(buf_, p);
      // Checked against what is left before anything is taken, so a length
      // from outside never sizes a copy or a read.
      if (n > buf_.size() - q) throw SparkplugError("mensagem Sparkplug cortada (bloco)");
      out.block = buf_.substr(q, static_cast<std::size_t>(n));
      pos_ = q + static_cast<std::size_t>(n);
      return true;
    }
    case 5:
      if (left < 4) throw SparkplugError("mensagem Sparkplug cortada (32 bits)");
      out.block = buf_.substr(p, 4);
      pos_ = p + 4;
      return true;
    default:
      throw SparkplugError("tipo de campo protobuf " + std::to_string(out.wire_type) +
                           " não suportado");
  }
}

std::int64_t _signed(std::uint64_t v, int bits) noexcept {
  const std::uint64_t r = spb_mask(v, bits);
  if (bits >= 64) return static_cast<std::int64_t>(r);
  if (r & (std::uint64_t{1} << (bits - 1))) {
    return static_cast<std::int64_t>(r) - (std::int64_t{1} << bits);
  }
  return static_cast<std::int64_t>(r);
}

// The project shows every 32-bit real with the shortest text that reads back
// to the same float: a fixed count of 7 digits would turn an exact 16777216
// or a totaliser's 12345678 into another number.
double _f32(double v) { return ox::drivers::f32(v); }

std::string _text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0, hi = 0;
    if (!spb_lead(c, len, lo, hi)) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t k = 1;
    while (k < len && i + k < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      const bool ok = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
  return out;
}

// ---- decoding --------------------------------------------------------------

Value _decode_property_value(std::string_view buf) {
  std::uint64_t type = 0;
  bool is_null = false;
  Value value;
  _fields rd(buf);
  Field f;
  while (rd.next(f)) {
    switch (f.field) {
      case 1: type = spb_uint_of(f); break;
      case 2: is_null = spb_truth(f); break;
      case 3:
      case 4: value = spb_uint_of(f); break;
      case 5: value = spb_float_of(f); break;
      case 6: value = spb_double_of(f); break;
      case 7: value = spb_truth(f); break;
      case 8: value = _text(spb_block_of(f)); break;
      default: break;  // nested property sets and later fields are not read
    }
  }
  if (is_null) return std::monostate{};
  // Only signed types are brought back to their width; unsigned ones and a
  // Boolean sent as an integer stay as sent.
  if (const auto* u = std::get_if<std::uint64_t>(&value)) {
    if (type <= static_cast<std::uint64_t>(INT64)) {
      if (auto bits = _SIGNED_BITS(static_cast<std::int64_t>(type))) return _signed(*u, *bits);
    }
  }
  return value;
}

Properties _decode_properties(std::string_view buf) {
  std::vector<std::string> keys;
  std::vector<Value> values;
  _fields rd(buf);
  Field f;
  while (rd.next(f)) {
    if (f.field == 1) {
      keys.push_back(_text(spb_block_of(f)));
    } else if (f.field == 2) {
      values.push_back(_decode_property_value(spb_block_of(f)));
    }
  }
  Properties out;
  const std::size_t n = std::min(keys.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const auto& kv) { return kv.first == keys[i]; });
    if (it != out.end()) {
      it->second = std::move(values[i]);
    } else {
      out.emplace_back(std::move(keys[i]), std::move(values[i]));
    }
  }
  return out;
}

DecodedMetric _decode_metric(std::string_view buf) {
  DecodedMetric m;
  SpbKind kind = SpbKind::none;
  std::uint64_t integer = 0;
  double real = 0;
  bool boolean = false;
  std::string_view block;
  _fields rd(buf);
  Field f;
  while (rd.next(f)) {
    switch (f.field) {
      case 1: m.name = _text(spb_block_of(f)); break;
      case 2: m.alias = spb_uint_of(f); break;
      case 3: m.timestamp = spb_uint_of(f); break;
      case 4: m.datatype = spb_uint_of(f); break;
      case 5: m.is_historical = spb_truth(f); break;
      case 6: m.is_transient = spb_truth(f); break;
      case 7: m.is_null = spb_truth(f); break;
      case 9: m.properties = _decode_properties(spb_block_of(f)); break;
      case 10:
      case 11:
        kind = SpbKind::integer;
        integer = spb_uint_of(f);
        break;
      case 12:
        kind = SpbKind::floating;
        real = spb_float_of(f);
        break;
      case 13:
        kind = SpbKind::dbl;
        real = spb_double_of(f);
        break;
      case 14:
        kind = SpbKind::boolean;
        boolean = spb_truth(f);
        break;
      case 15:
        kind = SpbKind::text;
        block = spb_block_of(f);
        break;
      case 16:
        kind = SpbKind::bytes;
        block = spb_block_of(f);
        break;
      case 17: m.unsupported = "DataSet"; break;
      case 18: m.unsupported = "Template"; break;
      default: break;  // metadata, extensions and unknown fields
    }
  }
  // A datatype past the int64 range names no type; it is only ever looked up.
  const std::int64_t dt = m.datatype > static_cast<std::uint64_t>(INT64_MAX)
                              ? -1
                              : static_cast<std::int64_t>(m.datatype);
  if (kind != SpbKind::none && !m.is_null) {
    switch (kind) {
      case SpbKind::integer:
        if (auto sb = _SIGNED_BITS(dt)) {
          m.value = _signed(integer, *sb);
        } else if (auto ub = _UNSIGNED_BITS(dt)) {
          m.value = spb_mask(integer, *ub);
        } else if (dt == BOOLEAN) {
          m.value = integer != 0;
        } else {
          m.value = integer;
        }
        break;
      case SpbKind::floating:
      case SpbKind::dbl: m.value = real; break;
      case SpbKind::boolean: m.value = boolean; break;
      case SpbKind::text: m.value = _text(block); break;
      case SpbKind::bytes:
        if (dt == BYTES || dt == FILE) {
          m.value = Bytes{std::string(block)};
        } else {
          // Array values travel as bytes: they are marked, not decoded.
          if (!m.unsupported) {
            auto name = TYPE_NAMES(dt);
            m.unsupported = name ? std::string(*name) : std::string("vetor");
          }
          m.value = std::monostate{};
        }
        break;
      case SpbKind::none: break;
    }
  }
  if (m.datatype != 0 && !SUPPORTED(dt) && (!m.unsupported || m.unsupported->empty())) {
    auto name = TYPE_NAMES(dt);
    m.unsupported = name ? std::string(*name) : "tipo " + std::to_string(m.datatype);
  }
  return m;
}

DecodedPayload decode_payload(std::string_view data) {
  DecodedPayload p;
  _fields rd(data);
  Field f;
  while (rd.next(f)) {
    switch (f.field) {
      case 1:
        if (f.wire_type == 0) p.timestamp = f.number;
        break;
      case 2:
        if (f.wire_type == 2) p.metrics.push_back(_decode_metric(f.block));
        break;
      case 3:
        if (f.wire_type == 0) p.seq = f.number;
        break;
      case 4:
        if (f.wire_type == 2) p.uuid = _text(f.block);
        break;
      default: break;  // body and later fields
    }
  }
  return p;
}

}  // namespace ox::drivers::mqtt::sparkplug
