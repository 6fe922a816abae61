#include "orvantix/base/msgpack.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using ox::Json;
using ox::msgpack::UnpackError;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string header_then(std::string head, std::size_t n, char fill) {
  return head + std::string(n, fill);
}

Json sample_document() {
  return Json{{"t", "ev"},
              {"ev", "tags"},
              {"d", Json::array({Json{{"path", "[default]Tanque/Nível"},
                                      {"value", 12.5},
                                      {"q", 192},
                                      {"ts", 1718000000123LL},
                                      {"ok", true},
                                      {"err", nullptr}},
                                 Json::array({-1, -200, 70000, -5000000000LL}),
                                 Json::binary({0, 1, 2, 255}),
                                 Json::object(),
                                 Json::array()})},
              {"big", std::numeric_limits<std::uint64_t>::max()}};
}

TEST(MsgpackTest, EncodesTheSmallestForms) {
  struct Case {
    const char* name;
    Json value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nil", nullptr, bytes({0xc0})},
      {"false", false, bytes({0xc2})},
      {"true", true, bytes({0xc3})},
      {"0", 0, bytes({0x00})},
      {"127", 127, bytes({0x7f})},
      {"128", 128, bytes({0xcc, 0x80})},
      {"255", 255, bytes({0xcc, 0xff})},
      {"256", 256, bytes({0xcd, 0x01, 0x00})},
      {"65536", 65536, bytes({0xce, 0x00, 0x01, 0x00, 0x00})},
      {"2^32", 4294967296LL, bytes({0xcf, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(),
       bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {"-1", -1, bytes({0xff})},
      {"-32", -32, bytes({0xe0})},
      {"-33", -33, bytes({0xd0, 0xdf})},
      {"-128", -128, bytes({0xd0, 0x80})},
      {"-129", -129, bytes({0xd1, 0xff, 0x7f})},
      {"-32769", -32769, bytes({0xd2, 0xff, 0xff, 0x7f, 0xff})},
      {"-2^31-1", -2147483649LL, bytes({0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff})},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"1.0 stays a 64-bit real", 1.0, bytes({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0})},
      {"1.5", 1.5, bytes({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0})},
      {"-0.0", -0.0, bytes({0xcb, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"empty text", "", bytes({0xa0})},
      {"ç", "ç", bytes({0xa2, 0xc3, 0xa7})},
      {"31 bytes", std::string(31, 'x'), header_then(bytes({0xbf}), 31, 'x')},
      {"32 bytes", std::string(32, 'x'), header_then(bytes({0xd9, 0x20}), 32, 'x')},
      {"256 bytes", std::string(256, 'x'), header_then(bytes({0xda, 0x01, 0x00}), 256, 'x')},
      {"65536 bytes", std::string(65536, 'x'),
       header_then(bytes({0xdb, 0x00, 0x01, 0x00, 0x00}), 65536, 'x')},
      {"bin", Json::binary({1, 2}), bytes({0xc4, 0x02, 0x01, 0x02})},
      {"bin 256", Json::binary(std::vector<std::uint8_t>(256, 7)),
       header_then(bytes({0xc5, 0x01, 0x00}), 256, 7)},
      {"empty array", Json::array(), bytes({0x90})},
      {"nested array", Json::array({1, Json::array({2})}), bytes({0x92, 0x01, 0x91, 0x02})},
      {"16 items", Json(std::vector<int>(16, 0)), header_then(bytes({0xdc, 0x00, 0x10}), 16, 0)},
      {"empty map", Json::object(), bytes({0x80})},
      {"map keeps order", Json{{"b", 1}, {"a", 2}}, bytes({0x82, 0xa1, 'b', 0x01, 0xa1, 'a', 0x02})},
  };
  for (const auto& c : cases) {
    const std::string got = ox::msgpack::pack(c.value);
    EXPECT_EQ(hex(got), hex(c.want)) << c.name;
  }
  Json sixteen = Json::object();
  for (int i = 0; i < 16; ++i) sixteen[std::string(1, static_cast<char>('a' + i))] = i;
  EXPECT_EQ(hex(ox::msgpack::pack(sixteen).substr(0, 5)), "de 00 10 a1 61");
  Json big_array = Json(std::vector<int>(65536, 1));
  EXPECT_EQ(hex(ox::msgpack::pack(big_array).substr(0, 5)), "dd 00 01 00 00");
}

TEST(MsgpackTest, RefusesTextThatIsNotUtf8) {
  EXPECT_THROW(ox::msgpack::pack(Json("a\xFF")), ox::Error);
  EXPECT_THROW(ox::msgpack::pack(Json{{"\xC3", 1}}), ox::Error);
}

TEST(MsgpackTest, RoundTrips) {
  const Json doc = sample_document();
  const Json back = ox::msgpack::unpack(ox::msgpack::pack(doc));
  EXPECT_EQ(back, doc);
  EXPECT_EQ(back.dump(), doc.dump());  // same member order
  EXPECT_TRUE(back["big"].is_number_unsigned());
  EXPECT_TRUE(back["d"][0]["q"].is_number_integer() && !back["d"][0]["q"].is_number_unsigned());
  EXPECT_TRUE(back["d"][2].is_binary());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Json n = ox::msgpack::unpack(ox::msgpack::pack(Json::array({nan, -0.0})));
  EXPECT_TRUE(std::isnan(n[0].get<double>()));
  EXPECT_TRUE(std::signbit(n[1].get<double>()));
}

TEST(MsgpackTest, DecodesForeignForms) {
  // Forms other encoders choose: float32, unsigned forms of small values,
  // wide headers for short data, non-text keys, repeated keys.
  struct Case {
    const char* name;
    std::string in;
    Json want;
  };
  const std::vector<Case> cases = {
      {"float32", bytes({0xca, 0x3f, 0xc0, 0, 0}), 1.5},
      {"uint8 of a small value", bytes({0xcc, 0x05}), 5},
      {"int64 of a small value", bytes({0xd3, 0, 0, 0, 0, 0, 0, 0, 0x05}), 5},
      {"str16 of a short text", bytes({0xda, 0x00, 0x01, 'a'}), "a"},
      {"map32", bytes({0xdf, 0, 0, 0, 1, 0xa1, 'k', 0xc0}), Json{{"k", nullptr}}},
      {"array32", bytes({0xdd, 0, 0, 0, 1, 0x07}), Json::array({7})},
      {"keys of other types",
       bytes({0x85, 0x01, 0xa1, 'a', 0xfe, 0xa1, 'b', 0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0, 0xa1,
              'c', 0xc3, 0xa1, 'd', 0xc0, 0xa1, 'e'}),
       Json{{"1", "a"}, {"-2", "b"}, {"1.5", "c"}, {"true", "d"}, {"null", "e"}}},
      {"repeated key", bytes({0x83, 0xa1, 'a', 0x01, 0xa1, 'b', 0x02, 0xa1, 'a', 0x03}),
       Json{{"a", 3}, {"b", 2}}},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(ox::msgpack::unpack(c.in), c.want) << c.name;
    } catch (const UnpackError& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST(MsgpackTest, RefusesMalformedInput) {
  using Kind = UnpackError::Kind;
  struct Case {
    const char* name;
    std::string in;
    std::size_t offset;
    Kind kind = Kind::syntax;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"reserved byte", bytes({0xc1}), 0},
      {"ext8", bytes({0xc7, 0x01, 0x05, 0x00}), 0},
      {"fixext1", bytes({0xd4, 0x05, 0x00}), 0},
      {"trailing bytes", bytes({0xc0, 0xc0}), 1},
      {"invalid UTF-8 in str", bytes({0xa2, 0xc3, 0x28}), 0, Kind::bad_utf8},
      {"surrogate in str", bytes({0xa3, 0xed, 0xa0, 0x80}), 0, Kind::bad_utf8},
      {"bin key", bytes({0x81, 0xc4, 0x01, 'a', 0x01}), 1},
      {"array key", bytes({0x81, 0x90, 0x01}), 1},
      {"map key", bytes({0x82, 0xa1, 'a', 0x01, 0x80, 0x01}), 4},
      {"array count beyond input", bytes({0xdd, 0xff, 0xff, 0xff, 0xff, 0x00}), 0},
      {"map count beyond input", bytes({0xdf, 0x7f, 0xff, 0xff, 0xff, 0x00, 0x00}), 0},
      {"str length beyond input", bytes({0xdb, 0xff, 0xff, 0xff, 0xff, 'a'}), 0},
      {"bin length beyond input", bytes({0xc6, 0xff, 0xff, 0xff, 0xff, 'a'}), 0},
  };
  for (const auto& c : cases) {
    try {
      const Json v = ox::msgpack::unpack(c.in);
      ADD_FAILURE() << c.name << ": accepted as " << v.dump();
    } catch (const UnpackError& e) {
      EXPECT_EQ(e.offset(), c.offset) << c.name << ": " << e.what();
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      EXPECT_EQ(e.code(), "bad_value");
    }
  }
}

TEST(MsgpackTest, TruncatedInputIsRefusedAtEveryCut) {
  const std::string full = ox::msgpack::pack(sample_document());
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    EXPECT_THROW(ox::msgpack::unpack(std::string_view(full).substr(0, cut)), UnpackError)
        << "cut at " << cut;
  }
}

TEST(MsgpackTest, Limits) {
  const std::string bomb(100000, static_cast<char>(0x91));
  try {
    ox::msgpack::unpack(bomb);
    FAIL();
  } catch (const UnpackError& e) {
    EXPECT_EQ(e.offset(), 256u);
    EXPECT_EQ(e.kind(), UnpackError::Kind::too_deep);
  }
  std::string deepest(256, static_cast<char>(0x91));
  deepest.push_back(static_cast<char>(0xc0));
  EXPECT_NO_THROW(ox::msgpack::unpack(deepest));
  ox::json::ParseLimits small;
  small.max_bytes = 4;
  EXPECT_NO_THROW(ox::msgpack::unpack(bytes({0x93, 1, 2, 3}), small));
  try {
    ox::msgpack::unpack(bytes({0x94, 1, 2, 3, 4}), small);
    FAIL();
  } catch (const UnpackError& e) {
    EXPECT_EQ(e.kind(), UnpackError::Kind::too_large);
  }
}

}  // namespace
