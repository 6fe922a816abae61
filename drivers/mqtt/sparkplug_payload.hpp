#pragma once
// The Sparkplug B payload (the protobuf message Payload of the Sparkplug B
// schema), read and written by our own code on the protobuf wire format: no
// protobuf library and no generated code.
//
// Outside input is bounded by construction: every length is checked against
// what is left of its buffer before anything is taken, nested messages are
// views into the outer buffer (nothing is copied until a value is kept), and
// the schema's nesting is walked by fixed code (payload, metric, property
// set, property value), so a crafted message cannot make the decoder recurse.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ox::drivers::mqtt::sparkplug {

// A Sparkplug message that cannot be read, or a value that cannot be written.
// It is an invalid-value error: whoever handles those handles it too.
class SparkplugError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A Float value too large for single precision.
class SparkplugOverflow : public std::overflow_error {
 public:
  using std::overflow_error::overflow_error;
};

// DataType codes of the Sparkplug B enumeration.
inline constexpr int INT8 = 1;
inline constexpr int INT16 = 2;
inline constexpr int INT32 = 3;
inline constexpr int INT64 = 4;
inline constexpr int UINT8 = 5;
inline constexpr int UINT16 = 6;
inline constexpr int UINT32 = 7;
inline constexpr int UINT64 = 8;
inline constexpr int FLOAT = 9;
inline constexpr int DOUBLE = 10;
inline constexpr int BOOLEAN = 11;
inline constexpr int STRING = 12;
inline constexpr int DATETIME = 13;
inline constexpr int TEXT = 14;
inline constexpr int UUID = 15;
inline constexpr int DATASET = 16;
inline constexpr int BYTES = 17;
inline constexpr int FILE = 18;
inline constexpr int TEMPLATE = 19;
inline constexpr int PROPERTYSET = 20;
inline constexpr int PROPERTYSETLIST = 21;

// The name of every code 0 to 34 ("Unknown", "Int8", ..., "DateTimeArray");
// nullopt for a code outside the enumeration.
std::optional<std::string_view> TYPE_NAMES(std::int64_t code) noexcept;
// Width of the signed (Int8..Int64) and unsigned (UInt8..UInt64) integer
// types; nullopt for other codes.
std::optional<int> _SIGNED_BITS(std::int64_t code) noexcept;
std::optional<int> _UNSIGNED_BITS(std::int64_t code) noexcept;
// Codes 1 to 8.
bool INT_TYPES(std::int64_t code) noexcept;
// The datatypes whose metric values the codec decodes: codes 1 to 15.
bool SUPPORTED(std::int64_t code) noexcept;

// A byte string, kept apart from text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A decoded value. Integers span -2^63 (Int64) to 2^64-1 (UInt64): a value
// read as sent, or reduced to an unsigned width, is uint64; a value read as
// two's complement is int64. Text is UTF-8.
using Value =
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes>;

// A PropertySet: keys in the order of their first appearance.
using Properties = std::vector<std::pair<std::string, Value>>;

struct DecodedMetric {
  std::optional<std::string> name;
  std::optional<std::uint64_t> alias;
  std::optional<std::uint64_t> timestamp;  // epoch milliseconds as sent
  std::uint64_t datatype = 0;              // 0 when absent
  bool is_null = false;
  bool is_historical = false;
  bool is_transient = false;
  Value value;
  // Why the value is not usable: "DataSet", "Template", a type name,
  // "vetor", or "tipo " and the code.
  std::optional<std::string> unsupported;
  std::optional<Properties> properties;
};

struct DecodedPayload {
  std::optional<std::uint64_t> timestamp;
  std::optional<std::uint64_t> seq;
  std::optional<std::string> uuid;
  std::vector<DecodedMetric> metrics;
};

// ---- wire primitives -------------------------------------------------------

// The varint of n; a negative n is written as its 64-bit two's complement.
std::string _varint(std::int64_t n);
std::string _varint(std::uint64_t n);
std::string _key(std::uint64_t field, int wt);
std::string _ld(std::uint64_t field, std::string_view data);

// Reads the varint at buf[pos]; returns the value (bits past the 64th are
// dropped) and the next position.
std::pair<std::uint64_t, std::size_t> _read_varint(std::string_view buf, std::size_t pos);

// One field as the field reader hands it out: wire type 0 fills `number`,
// the others `block` (a view into the reader's buffer).
struct Field {
  std::uint64_t field = 0;
  int wire_type = 0;
  std::uint64_t number = 0;
  std::string_view block;
};

// The lazy field reader: each call of next() reads one field, so the first
// fault in reading order is the one reported.
class _fields {
 public:
  explicit _fields(std::string_view buf) noexcept : buf_(buf) {}
  // False at the end of the buffer; throws SparkplugError on a fault.
  bool next(Field& out);

 private:
  std::string_view buf_;
  std::size_t pos_ = 0;
};

// v reduced to `bits` bits and read as two's complement.
std::int64_t _signed(std::uint64_t v, int bits) noexcept;
// A single-precision value widened to double, cleaned of the widening's
// noise: the shortest decimal that reads back to the same 32-bit value.
double _f32(double v);

// UTF-8 with every ill-formed sequence (each maximal subpart) replaced by
// U+FFFD; never fails.
std::string _text(std::string_view bytes);

// ---- decoding --------------------------------------------------------------

DecodedPayload decode_payload(std::string_view data);
DecodedMetric _decode_metric(std::string_view buf);
Properties _decode_properties(std::string_view buf);
Value _decode_property_value(std::string_view buf);

// ---- encoding --------------------------------------------------------------

// A metric to encode (a command's metric).
struct MetricToEncode {
  std::optional<std::string> name;
  std::optional<std::uint64_t> alias;
  std::optional<std::uint64_t> timestamp;
  std::int64_t datatype = 0;
  Value value;
  bool is_null = false;
  Properties properties;  // empty: no PropertySet written
};

std::string encode_payload(const std::vector<MetricToEncode>& metrics,
                           std::optional<std::uint64_t> timestamp = std::nullopt,
                           std::optional<std::uint64_t> seq = std::nullopt);
std::string encode_metric(const MetricToEncode& metric);
// The value field of a metric (key and value). Throws SparkplugError for a
// value out of the type's range or a type without an encoding,
// std::invalid_argument for a value that does not convert, and
// SparkplugOverflow for a Float beyond single precision.
std::string _encode_value(std::int64_t dt, const Value& value);
std::string _encode_properties(const Properties& props);

}  // namespace ox::drivers::mqtt::sparkplug
