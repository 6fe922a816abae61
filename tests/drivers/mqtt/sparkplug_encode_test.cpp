// The Sparkplug B payload encoder: value fields by datatype, range checks,
// field order, property sets, and the round trip through our decoder.
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "drivers/mqtt/sparkplug_payload.hpp"
#include "tests/drivers/mqtt/sparkplug_support.hpp"

namespace ox::drivers::mqtt::sparkplug {
namespace {

using test::describe;
using test::hex;
using test::unhex;

constexpr std::uint64_t SPB_U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t SPB_I64_MIN = std::numeric_limits<std::int64_t>::min();

struct SpbValueCase {
  std::int64_t dt;
  Value value;
  const char* expected;
};

TEST(SparkplugEncode, ValueFieldsByDatatype) {
  const SpbValueCase cases[] = {
      {INT8, std::int64_t{-1}, "50 FF 01"},
      {INT8, std::int64_t{127}, "50 7F"},
      {INT8, std::int64_t{-128}, "50 80 01"},
      {INT16, std::int64_t{-1}, "50 FF FF 03"},
      {INT32, std::int64_t{-1}, "50 FF FF FF FF 0F"},
      {INT32, std::int64_t{-2147483648}, "50 80 80 80 80 08"},
      {INT64, std::int64_t{-1}, "58 FF FF FF FF FF FF FF FF FF 01"},
      {INT64, SPB_I64_MIN, "58 80 80 80 80 80 80 80 80 80 01"},
      {UINT8, std::int64_t{255}, "50 FF 01"},
      {UINT16, std::uint64_t{65535}, "50 FF FF 03"},
      {UINT32, std::uint64_t{4294967295}, "50 FF FF FF FF 0F"},
      {UINT64, SPB_U64_MAX, "58 FF FF FF FF FF FF FF FF FF 01"},
      {DATETIME, std::int64_t{0}, "58 00"},
      {DATETIME, std::uint64_t{1700000000000}, "58 80 D0 95 FF BC 31"},
      // Conversions to an integer: cut toward zero, booleans, decimal text.
      {INT8, 3.9, "50 03"},
      {INT8, -3.9, "50 FD 01"},
      {INT8, true, "50 01"},
      {INT16, std::string(" 1_0 "), "50 0A"},
      {UINT64, std::string("18446744073709551615"), "58 FF FF FF FF FF FF FF FF FF 01"},
      {INT64, 9007199254740993.0, "58 80 80 80 80 80 80 80 10"},  // the double holds 2^53
      {FLOAT, 1.5, "65 00 00 C0 3F"},
      {FLOAT, std::int64_t{2}, "65 00 00 00 40"},
      {FLOAT, std::string("1.5"), "65 00 00 C0 3F"},
      {FLOAT, std::numeric_limits<double>::infinity(), "65 00 00 80 7F"},
      {FLOAT, 3.4028235e38, "65 FF FF 7F 7F"},
      {DOUBLE, 1.5, "69 00 00 00 00 00 00 F8 3F"},
      {DOUBLE, -std::numeric_limits<double>::infinity(), "69 00 00 00 00 00 00 F0 FF"},
      {BOOLEAN, true, "70 01"},
      {BOOLEAN, std::int64_t{0}, "70 00"},
      {BOOLEAN, std::int64_t{2}, "70 01"},
      {BOOLEAN, std::string(""), "70 00"},
      {BOOLEAN, 0.0, "70 00"},
      {STRING, std::string("ab"), "7A 02 61 62"},
      {TEXT, std::string("\xC3\xA7"), "7A 02 C3 A7"},
      {UUID, std::string("u"), "7A 01 75"},
      {STRING, true, "7A 04 54 72 75 65"},
      {STRING, 1.0, "7A 03 31 2E 30"},
      {STRING, std::int64_t{-7}, "7A 02 2D 37"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(_encode_value(c.dt, c.value)), c.expected)
        << *TYPE_NAMES(c.dt) << " " << describe(c.value);
  }
  const auto nan = _encode_value(FLOAT, std::numeric_limits<double>::quiet_NaN());
  ASSERT_EQ(nan.size(), 5u);
  float f;
  std::memcpy(&f, nan.data() + 1, 4);
  EXPECT_TRUE(std::isnan(f));
}

enum class SpbFault { range, no_encoding, conversion, overflow };

struct SpbRefusalCase {
  std::int64_t dt;
  Value value;
  SpbFault fault;
  const char* message;  // checked for the codec's own refusals
};

TEST(SparkplugEncode, RefusedValues) {
  const SpbRefusalCase cases[] = {
      {INT8, std::int64_t{300}, SpbFault::range, "300 fora da faixa de Int8 (-128 a 127)"},
      {INT8, std::int64_t{-129}, SpbFault::range, "-129 fora da faixa de Int8 (-128 a 127)"},
      {UINT8, std::int64_t{256}, SpbFault::range, "256 fora da faixa de UInt8 (0 a 255)"},
      {INT16, std::int64_t{32768}, SpbFault::range, "32768 fora da faixa de Int16 (-32768 a 32767)"},
      {UINT32, std::int64_t{-1}, SpbFault::range, "-1 fora da faixa de UInt32 (0 a 4294967295)"},
      {INT32, std::uint64_t{2147483648}, SpbFault::range,
       "2147483648 fora da faixa de Int32 (-2147483648 a 2147483647)"},
      {DATETIME, std::int64_t{-1}, SpbFault::range,
       "-1 fora da faixa de DateTime (0 a 18446744073709551615)"},
      {INT64, SPB_U64_MAX, SpbFault::range,
       "18446744073709551615 fora da faixa de Int64 (-9223372036854775808 a 9223372036854775807)"},
      {UINT64, std::string("18446744073709551616"), SpbFault::range,
       "18446744073709551616 fora da faixa de UInt64 (0 a 18446744073709551615)"},
      {UINT64, std::string("-0000123456789012345678901234567890123456789"), SpbFault::range,
       "-123456789012345678901234567890123456789 fora da faixa de UInt64 (0 a "
       "18446744073709551615)"},
      {INT64, 1e30, SpbFault::range,
       "1000000000000000019884624838656 fora da faixa de Int64 (-9223372036854775808 a "
       "9223372036854775807)"},
      {DATASET, std::int64_t{1}, SpbFault::no_encoding,
       "tipo Sparkplug DataSet não suportado para escrita"},
      {BYTES, std::string("x"), SpbFault::no_encoding,
       "tipo Sparkplug Bytes não suportado para escrita"},
      {0, std::int64_t{1}, SpbFault::no_encoding, "tipo Sparkplug Unknown não suportado para escrita"},
      {24, std::int64_t{1}, SpbFault::no_encoding,
       "tipo Sparkplug Int32Array não suportado para escrita"},
      {99, std::int64_t{1}, SpbFault::no_encoding, "tipo Sparkplug 99 não suportado para escrita"},
      {INT32, std::string("abc"), SpbFault::conversion, ""},
      {INT32, std::string("1__0"), SpbFault::conversion, ""},
      {INT32, std::string("1.5"), SpbFault::conversion, ""},
      {INT32, std::numeric_limits<double>::infinity(), SpbFault::conversion, ""},
      {INT32, Value{}, SpbFault::conversion, ""},
      {DOUBLE, std::string("x"), SpbFault::conversion, ""},
      {FLOAT, Bytes{"\x01"}, SpbFault::conversion, ""},
      {FLOAT, 1e39, SpbFault::overflow, ""},
      {FLOAT, -3.5e38, SpbFault::overflow, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dt) + " " + describe(c.value));
    try {
      _encode_value(c.dt, c.value);
      ADD_FAILURE() << "accepted";
    } catch (const SparkplugError& e) {
      EXPECT_TRUE(c.fault == SpbFault::range || c.fault == SpbFault::no_encoding);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const SparkplugOverflow&) {
      EXPECT_EQ(c.fault, SpbFault::overflow);
    } catch (const std::invalid_argument&) {
      EXPECT_EQ(c.fault, SpbFault::conversion);
    }
  }
}

struct SpbMetricCase {
  const char* what;
  MetricToEncode metric;
  const char* expected;
};

TEST(SparkplugEncode, MetricsWriteTheirFieldsInOrder) {
  const SpbMetricCase cases[] = {
      {"null value", {.name = "m", .datatype = INT32}, "0A 01 6D 20 03 38 01"},
      {"null flag beats the value",
       {.name = "m", .datatype = INT32, .value = std::int64_t{5}, .is_null = true},
       "0A 01 6D 20 03 38 01"},
      {"alias only", {.alias = 7, .datatype = FLOAT, .value = 1.5}, "10 07 20 09 65 00 00 C0 3F"},
      {"properties before the value",
       {.name = "p", .timestamp = 1000, .datatype = INT32, .value = std::int64_t{1},
        .properties = {{"k", std::int64_t{1}}}},
       "0A 01 70 18 E8 07 20 03 4A 09 0A 01 6B 12 04 08 03 18 01 50 01"},
      {"datatype outside the enumeration, null",
       {.datatype = -1},
       "20 FF FF FF FF FF FF FF FF FF 01 38 01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(encode_metric(c.metric)), c.expected) << c.what;
  }
}

TEST(SparkplugEncode, Payloads) {
  EXPECT_EQ(encode_payload({}), "");
  EXPECT_EQ(hex(encode_payload({}, std::nullopt, 0)), "18 00");
  // The rebirth request of a Host Application.
  const std::uint64_t ts = 1700000000000;
  const std::string rebirth = encode_payload(
      {{.name = "Node Control/Rebirth", .timestamp = ts, .datatype = BOOLEAN, .value = true}}, ts);
  EXPECT_EQ(hex(rebirth),
            "08 80 D0 95 FF BC 31 12 21 0A 14 " + hex("Node Control/Rebirth") +
                " 18 80 D0 95 FF BC 31 20 0B 70 01");
  EXPECT_EQ(hex(encode_payload({{.datatype = INT8, .value = std::int64_t{1}},
                                {.datatype = STRING, .value = std::string("x")}},
                               5, 9)),
            "08 05 12 04 20 01 50 01 12 05 20 0C 7A 01 78 18 09");
}

TEST(SparkplugEncode, PropertiesKeysFirstThenValues) {
  const Properties props = {{"a", true},
                            {"b", std::int64_t{-1}},
                            {"c", 1.5},
                            {"d", Value{}},
                            {"e", std::string("x")}};
  EXPECT_EQ(hex(_encode_properties(props)),
            "0A 01 61 0A 01 62 0A 01 63 0A 01 64 0A 01 65 "
            "12 04 08 0B 38 01 "
            "12 08 08 03 18 FF FF FF FF 0F "
            "12 0B 08 0A 31 00 00 00 00 00 00 F8 3F "
            "12 04 08 0C 10 01 "
            "12 05 08 0C 42 01 78");
  // Integers always travel as Int32: upper bits are lost.
  EXPECT_EQ(hex(_encode_properties({{"k", std::int64_t{4294967301}}})),
            "0A 01 6B 12 04 08 03 18 05");
  EXPECT_EQ(hex(_encode_properties({{"k", std::uint64_t{4294967301}}})),
            "0A 01 6B 12 04 08 03 18 05");
}

// What the encoder writes for every datatype it can write, our decoder reads
// back, 64-bit integers to the last bit.
TEST(SparkplugEncode, EveryWritableDatatypeReadsBack) {
  const SpbValueCase cases[] = {
      {INT8, std::int64_t{-128}, "i:-128"},
      {INT16, std::int64_t{-32768}, "i:-32768"},
      {INT32, std::int64_t{-2147483648}, "i:-2147483648"},
      {INT64, SPB_I64_MIN, "i:-9223372036854775808"},
      {INT64, std::int64_t{9007199254740993}, "i:9007199254740993"},
      {UINT8, std::int64_t{255}, "u:255"},
      {UINT16, std::int64_t{65535}, "u:65535"},
      {UINT32, std::int64_t{4294967295}, "u:4294967295"},
      {UINT64, SPB_U64_MAX - 2, "u:18446744073709551613"},
      {DATETIME, std::uint64_t{1700000000123}, "u:1700000000123"},
      {FLOAT, 0.1, "d:0.1"},
      {FLOAT, 16777216.0, "d:16777216.0"},
      {FLOAT, -std::numeric_limits<double>::infinity(), "d:-inf"},
      {DOUBLE, 0.1, "d:0.1"},
      {DOUBLE, 1e300, "d:1e+300"},
      {BOOLEAN, false, "b:false"},
      {STRING, std::string("Motor \xC3\xA7"), "s:Motor \xC3\xA7"},
      {TEXT, std::string(""), "s:"},
      {UUID, std::string("0f8e"), "s:0f8e"},
  };
  for (const auto& c : cases) {
    const std::string bytes = encode_payload(
        {{.name = "n", .alias = 3, .timestamp = 42, .datatype = c.dt, .value = c.value}}, 1, 2);
    const DecodedPayload p = decode_payload(bytes);
    ASSERT_EQ(p.metrics.size(), 1u);
    EXPECT_EQ(describe(p.metrics[0]), "name=n alias=3 ts=42 dt=" + std::to_string(c.dt) +
                                          " value=" + c.expected)
        << hex(bytes);
    EXPECT_EQ(p.timestamp, 1u);
    EXPECT_EQ(p.seq, 2u);
  }
}

}  // namespace
}  // namespace ox::drivers::mqtt::sparkplug
