// The Sparkplug B payload decoder: wire primitives, conversion of values by
// datatype, property sets, and refusal of malformed input.
#include <gtest/gtest.h>

#include "drivers/mqtt/sparkplug_payload.hpp"
#include "tests/drivers/mqtt/sparkplug_support.hpp"

namespace ox::drivers::mqtt::sparkplug {
namespace {

using test::describe;
using test::hex;
using test::unhex;

struct SpbHexCase {
  const char* hex;
  const char* expected;
};

TEST(SparkplugWire, WritersGiveTheKnownBytes) {
  EXPECT_EQ(hex(_varint(std::uint64_t{0})), "00");
  EXPECT_EQ(hex(_varint(std::uint64_t{127})), "7F");
  EXPECT_EQ(hex(_varint(std::uint64_t{128})), "80 01");
  EXPECT_EQ(hex(_varint(std::uint64_t{300})), "AC 02");
  EXPECT_EQ(hex(_varint(std::int64_t{-1})), "FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(hex(_varint(~std::uint64_t{0})), "FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(hex(_key(2, 2)), "12");
  EXPECT_EQ(hex(_key(16, 2)), "82 01");
  EXPECT_EQ(hex(_ld(1, "ab")), "0A 02 61 62");
}

TEST(SparkplugWire, VarintReaderStopsAtItsLimits) {
  // Eleven bytes are read (the eleventh must end it); bits past the 64th are
  // dropped, so ten 0xFF and 0x01 read as 2^64-1.
  const std::string eleven = unhex("FF FF FF FF FF FF FF FF FF FF 01");
  auto [v, next] = _read_varint(eleven, 0);
  EXPECT_EQ(v, ~std::uint64_t{0});
  EXPECT_EQ(next, 11u);
  auto [w, after] = _read_varint(unhex("05 AC 02"), 1);
  EXPECT_EQ(w, 300u);
  EXPECT_EQ(after, 3u);
}

TEST(SparkplugWire, SignedReadsTheTypesWidth) {
  EXPECT_EQ(_signed(2147483648u, 32), -2147483648LL);
  EXPECT_EQ(_signed(127, 8), 127);
  EXPECT_EQ(_signed(255, 8), -1);
  EXPECT_EQ(_signed(0xFFFFFFFFu, 8), -1);  // a 32-bit form of an Int8
  EXPECT_EQ(_signed(0x18000, 16), -32768);
  EXPECT_EQ(_signed(~std::uint64_t{0}, 64), -1);
}

TEST(SparkplugWire, TablesOfDataTypes) {
  EXPECT_EQ(TYPE_NAMES(0), "Unknown");
  EXPECT_EQ(TYPE_NAMES(13), "DateTime");
  EXPECT_EQ(TYPE_NAMES(21), "PropertySetList");
  EXPECT_EQ(TYPE_NAMES(22), "Int8Array");
  EXPECT_EQ(TYPE_NAMES(34), "DateTimeArray");
  EXPECT_EQ(TYPE_NAMES(35), std::nullopt);
  EXPECT_EQ(TYPE_NAMES(-1), std::nullopt);
  for (std::int64_t code = -1; code <= 36; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(INT_TYPES(code), code >= 1 && code <= 8);
    EXPECT_EQ(SUPPORTED(code), code >= 1 && code <= 15);
    EXPECT_EQ(_SIGNED_BITS(code).has_value(), code >= 1 && code <= 4);
    EXPECT_EQ(_UNSIGNED_BITS(code).has_value(), code >= 5 && code <= 8);
  }
  EXPECT_EQ(_SIGNED_BITS(INT16), 16);
  EXPECT_EQ(_UNSIGNED_BITS(UINT64), 64);
}

TEST(SparkplugWire, TextReplacesEachIllFormedSubpart) {
  const SpbHexCase cases[] = {
      {"41 FF", "41 EF BF BD"},
      {"C3 A7", "C3 A7"},                          // ç
      {"E2 82", "EF BF BD"},                       // a cut sequence is one subpart
      {"E2 82 41", "EF BF BD 41"},
      {"C0 80", "EF BF BD EF BF BD"},              // overlong: two subparts
      {"ED A0 80", "EF BF BD EF BF BD EF BF BD"},  // a surrogate
      {"F4 90 80 80", "EF BF BD EF BF BD EF BF BD EF BF BD"},
      {"F0 9F 98 80", "F0 9F 98 80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(_text(unhex(c.hex))), c.expected) << c.hex;
  }
}

// One metric body -> the decoded metric.
TEST(SparkplugDecode, MetricsByDatatype) {
  const SpbHexCase cases[] = {
      {"", "dt=0 value=-"},
      {"0A 01 74 20 01 50 FF 01", "name=t dt=1 value=i:-1"},
      {"20 01 50 FF FF FF FF 0F", "dt=1 value=i:-1"},
      {"20 02 50 FF FF 03", "dt=2 value=i:-1"},
      {"20 03 50 FB FF FF FF 0F", "dt=3 value=i:-5"},
      {"20 03 50 FB FF FF FF FF FF FF FF FF 01", "dt=3 value=i:-5"},
      {"20 04 58 FF FF FF FF FF FF FF FF FF 01", "dt=4 value=i:-1"},
      {"20 04 58 FF FF FF FF FF FF FF FF 7F", "dt=4 value=i:9223372036854775807"},
      {"20 05 50 FF 03", "dt=5 value=u:255"},
      {"20 06 50 C5 C6 04", "dt=6 value=u:9029"},
      {"20 07 50 FF FF FF FF 0F", "dt=7 value=u:4294967295"},
      {"20 07 58 FF FF FF FF 1F", "dt=7 value=u:4294967295"},
      {"20 08 58 FF FF FF FF FF FF FF FF FF 01", "dt=8 value=u:18446744073709551615"},
      {"20 09 65 CD CC CC 3D", "dt=9 value=d:0.1"},
      {"20 09 65 00 00 80 4B", "dt=9 value=d:16777216.0"},
      {"20 09 65 4E 61 3C 4B", "dt=9 value=d:12345678.0"},
      {"20 09 65 00 00 80 7F", "dt=9 value=d:inf"},
      {"20 09 65 00 00 80 FF", "dt=9 value=d:-inf"},
      {"20 09 65 00 00 00 80", "dt=9 value=d:-0.0"},
      {"20 09 62 04 00 00 C0 3F", "dt=9 value=d:1.5"},
      {"20 0A 69 9A 99 99 99 99 99 B9 3F", "dt=10 value=d:0.1"},
      {"20 0B 70 01", "dt=11 value=b:true"},
      {"20 0B 70 00", "dt=11 value=b:false"},
      {"20 0B 50 02", "dt=11 value=b:true"},
      {"20 0C 7A 02 61 62", "dt=12 value=s:ab"},
      {"20 0C 7A 02 41 FF", "dt=12 value=s:A\xEF\xBF\xBD"},
      {"20 0D 58 80 D0 95 FF BC 31", "dt=13 value=u:1700000000000"},
      {"20 0E 7A 01 78", "dt=14 value=s:x"},
      {"20 0F 7A 01 75", "dt=15 value=s:u"},
      // Fixed-size fields in text fields decode as text.
      {"20 0C 7D 61 62 63 64", "dt=12 value=s:abcd"},
      // Without a datatype nothing is converted or marked.
      {"10 07 50 FB FF FF FF 0F", "alias=7 dt=0 value=u:4294967291"},
      {"18 E8 07 20 03 28 01 30 01 50 01",
       "ts=1000 dt=3 historical transient value=i:1"},
      // A null metric has no value whatever field came.
      {"20 03 38 01 50 04", "dt=3 null value=-"},
      {"20 03 50 04 38 01", "dt=3 null value=-"},
      // The last value field wins, whatever its kind.
      {"20 03 50 04 7A 01 78", "dt=3 value=s:x"},
      // Metadata (8) and fields past 18 are skipped, and so is field 0.
      {"42 02 08 01 20 03 50 01 A0 01 05 00 07", "dt=3 value=i:1"},
      // Bytes and File keep their bytes and are marked.
      {"20 11 82 01 02 01 02", "dt=17 value=x:0102 unsupported=Bytes"},
      {"20 12 82 01 01 00", "dt=18 value=x:00 unsupported=File"},
      // Array values travel as bytes: marked, not decoded.
      {"20 18 82 01 01 00", "dt=24 value=- unsupported=Int32Array"},
      {"20 63 82 01 01 00", "dt=99 value=- unsupported=vetor"},
      {"20 0C 82 01 01 00", "dt=12 value=- unsupported=String"},
      {"82 01 01 00", "dt=0 value=- unsupported=Unknown"},
      {"20 63 50 04", "dt=99 value=u:4 unsupported=tipo 99"},
      // DataSet and Template values are recognised and not decoded.
      {"20 10", "dt=16 value=- unsupported=DataSet"},
      {"20 10 8A 01 02 08 01", "dt=16 value=- unsupported=DataSet"},
      {"20 03 8A 01 00 50 04", "dt=3 value=i:4 unsupported=DataSet"},
      {"20 03 50 04 8A 01 00", "dt=3 value=i:4 unsupported=DataSet"},
      {"20 13 92 01 00", "dt=19 value=- unsupported=Template"},
      {"20 14", "dt=20 value=- unsupported=PropertySet"},
      {"20 15", "dt=21 value=- unsupported=PropertySetList"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(_decode_metric(unhex(c.hex))), c.expected) << c.hex;
  }
  auto nan = _decode_metric(unhex("20 09 65 00 00 C0 7F"));
  ASSERT_TRUE(std::holds_alternative<double>(nan.value));
  EXPECT_TRUE(std::isnan(std::get<double>(nan.value)));
}

TEST(SparkplugDecode, PropertySets) {
  const SpbHexCase cases[] = {
      // Keys a, b, c and two values: Int8 255 and UInt8 511; c has no value,
      // and an unsigned property keeps what was sent.
      {"0A 01 61 0A 01 62 0A 01 63 12 05 08 01 18 FF 01 12 05 08 05 18 FF 03", "a=i:-1,b=u:511"},
      // A repeated key keeps its place and takes its last value; a Boolean
      // sent in int_value stays an integer.
      {"0A 01 61 0A 01 61 12 04 08 0B 18 01 12 04 08 03 10 01", "a=-"},
      {"0A 01 61 12 04 08 0B 18 01", "a=u:1"},
      {"0A 01 61 0A 01 62 12 04 08 0B 38 01 12 04 08 0C 42 00", "a=b:true,b=s:"},
      {"0A 01 66 12 07 08 09 2D CD CC CC 3D", "f=d:0.1"},
      {"0A 01 64 12 0B 08 0A 31 00 00 00 00 00 00 F8 3F", "d=d:1.5"},
      {"0A 01 6C 12 05 08 04 20 FF 01", "l=i:255"},
      {"0A 01 6E 12 06 08 03 18 05 10 01", "n=-"},
      {"0A 01 70 12 00", "p=-"},
      // A nested PropertySet (9) and a PropertySetList (10) are not read.
      {"0A 01 71 12 07 08 14 4A 03 0A 01 61", "q=-"},
      {"12 02 08 03", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& [k, v] : _decode_properties(unhex(c.hex))) {
      got += (got.empty() ? "" : ",") + k + "=" + describe(v);
    }
    EXPECT_EQ(got, c.expected) << c.hex;
  }
  // Inside a metric, after the metric's own fields.
  EXPECT_EQ(describe(_decode_metric(unhex("20 03 4A 09 0A 01 6B 12 04 08 03 18 01 50 07"))),
            "dt=3 value=i:7 props={k=i:1}");
}

TEST(SparkplugDecode, Payloads) {
  const SpbHexCase cases[] = {
      {"", "ts=- seq=- uuid=-"},
      {"08 01 18 05", "ts=1 seq=5 uuid=-"},
      // Payload fields in another wire type, and body, are skipped.
      {"0A 01 41 18 02", "ts=- seq=2 uuid=-"},
      {"2A 02 41 42 18 02", "ts=- seq=2 uuid=-"},
      {"1D 00 00 00 00 21 00 00 00 00 00 00 00 00", "ts=- seq=- uuid=-"},
      {"10 01", "ts=- seq=- uuid=-"},
      {"00 05 18 02", "ts=- seq=2 uuid=-"},
      {"22 02 41 FF", "ts=- seq=- uuid=A\xEF\xBF\xBD"},
      {"08 FF FF FF FF FF FF FF FF FF 01", "ts=18446744073709551615 seq=- uuid=-"},
      {"08 FF FF FF FF FF FF FF FF FF FF 01", "ts=18446744073709551615 seq=- uuid=-"},
      // Metrics keep the order of the message; a later seq replaces.
      {"12 05 0A 01 61 20 03 18 01 12 02 20 0B 18 02",
       "ts=- seq=2 uuid=- [name=a dt=3 value=-] [dt=11 value=-]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(decode_payload(unhex(c.hex))), c.expected) << c.hex;
  }
}

// Malformed input at any level fails the whole call with the reader's text.
TEST(SparkplugDecode, MalformedInputIsRefused) {
  const std::string invalid = "mensagem Sparkplug inválida: ";
  const SpbHexCase cases[] = {
      {"08 80", "mensagem Sparkplug cortada (varint)"},
      {"08", "mensagem Sparkplug cortada (varint)"},
      {"08 FF FF FF FF FF FF FF FF FF FF", "mensagem Sparkplug cortada (varint)"},
      {"08 FF FF FF FF FF FF FF FF FF FF FF 01", "varint inválido"},
      {"12 05 0A 01", "mensagem Sparkplug cortada (bloco)"},
      {"12 FF FF FF FF FF FF FF FF FF 01", "mensagem Sparkplug cortada (bloco)"},
      {"09 00 00", "mensagem Sparkplug cortada (64 bits)"},
      {"0D 00", "mensagem Sparkplug cortada (32 bits)"},
      {"0B", "tipo de campo protobuf 3 não suportado"},
      {"0C", "tipo de campo protobuf 4 não suportado"},
      {"0E", "tipo de campo protobuf 6 não suportado"},
      {"0F", "tipo de campo protobuf 7 não suportado"},
      // A well-formed first metric does not save a cut second one.
      {"12 04 20 03 50 01 12 03 20 03 50", "mensagem Sparkplug cortada (varint)"},
      // Faults nested in a metric, a property set and a property value.
      {"12 02 50 80", "mensagem Sparkplug cortada (varint)"},
      {"12 04 4A 02 12 05", "mensagem Sparkplug cortada (bloco)"},
      {"12 05 4A 03 12 01 0B", "tipo de campo protobuf 3 não suportado"},
      {"12 03 20 03 0B", "tipo de campo protobuf 3 não suportado"},
  };
  for (const auto& c : cases) {
    try {
      decode_payload(unhex(c.hex));
      ADD_FAILURE() << c.hex << " was accepted";
    } catch (const SparkplugError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected) << c.hex;
    }
  }
  // Floats and doubles of the wrong size, in metrics and properties.
  const char* wrong_size[] = {
      "12 0B 20 09 61 00 00 00 00 00 00 C0 3F",
      "12 07 20 09 62 03 00 C0 3F",
      "12 08 20 0A 6A 04 00 00 C0 3F",
      "12 0D 4A 0B 0A 01 66 12 06 08 09 2A 02 00 00",
      "12 04 20 09 60 01",
  };
  for (const char* h : wrong_size) {
    try {
      decode_payload(unhex(h));
      ADD_FAILURE() << h << " was accepted";
    } catch (const SparkplugError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(invalid)) << h << ": " << e.what();
    }
  }
}

// Every cut and every single-byte change of a rich payload is either read or
// refused with SparkplugError: nothing else escapes and nothing reads past
// the buffer (the sanitizer build catches that).
TEST(SparkplugDecode, CutsAndChangedBytesNeverEscapeAsOtherErrors) {
  const std::string rich = unhex(
      "08 80 D0 95 FF BC 31 "
      "12 2C 0A 01 61 10 07 18 E8 07 20 09 28 01 30 01 65 CD CC CC 3D "
      "4A 17 0A 01 61 0A 01 62 0A 01 63 12 05 08 01 18 FF 01 12 05 08 05 18 FF 03 "
      "12 0B 20 0A 69 00 00 00 00 00 00 F8 3F "
      "12 06 20 0C 7A 02 41 FF "
      "12 05 20 10 8A 01 00 "
      "18 05 22 01 75");
  ASSERT_EQ(describe(decode_payload(rich)),
            "ts=1700000000000 seq=5 uuid=u "
            "[name=a alias=7 ts=1000 dt=9 historical transient value=d:0.1 props={a=i:-1,b=u:511}] "
            "[dt=10 value=d:1.5] [dt=12 value=s:A\xEF\xBF\xBD] [dt=16 value=- unsupported=DataSet]");
  auto outcome = [](const std::string& data) {
    try {
      decode_payload(data);
      return std::string("ok");
    } catch (const SparkplugError&) {
      return std::string("refused");
    } catch (const std::exception& e) {
      return std::string("escaped: ") + e.what();
    }
  };
  for (std::size_t n = 0; n < rich.size(); ++n) {
    const std::string cut = rich.substr(0, n);
    EXPECT_NE(outcome(cut).substr(0, 7), "escaped") << n;
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = rich;
      changed[n] = static_cast<char>(changed[n] ^ (1 << bit));
      EXPECT_NE(outcome(changed).substr(0, 7), "escaped") << n << "/" << bit;
    }
  }
}

}  // namespace
}  // namespace ox::drivers::mqtt::sparkplug
