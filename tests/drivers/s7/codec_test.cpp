// The S7 types and the value codec: type choice and refusal per address
// size, decoding of every type from controller bytes, encoding with its
// range, whole-number, Real and String refusals.
#include "drivers/s7/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "drivers/base.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers::s7 {
namespace {

using B = std::vector<std::uint8_t>;

S7Address addr(std::string_view t) { return parse_address(t); }

template <class F>
std::string driver_error(F f) {
  try {
    f();
  } catch (const DriverError& e) {
    return e.message();
  }
  return "<accepted>";
}

TEST(S7Types, NormalizeTypeChoosesOrRefuses) {
  const std::tuple<Json, const char*, const char*> ok[] = {
      {Json(), "DB1.DBX0.0", "Bool"},        {Json(""), "MB5", "Byte"},
      {Json(false), "MW10", "Int"},          {Json(0), "MD12", "Real"},
      {Json(), "DB1.STRING10.20", "String"}, {Json("bool"), "M0.0", "Bool"},
      {Json(" DINT "), "MD0", "DInt"},       {Json("uDint"), "MD0", "UDInt"},
      {Json("real"), "DB1.DBD4", "Real"},    {Json("sint"), "MB0", "SInt"},
      {Json("word"), "MW0", "Word"},
  };
  for (const auto& [given, a, want] : ok) {
    SCOPED_TRACE(a);
    EXPECT_EQ(normalize_type(given, addr(a)), want);
  }
  const std::tuple<Json, const char*, const char*> bad[] = {
      {Json("float"), "DB1.DBD4",
       "tipo S7 inválido 'float' (use Bool, Byte, SInt, Int, UInt, Word, DInt, UDInt, DWord, Real, "
       "String)"},
      {Json("real"), "DB1.DBW4",
       "DB1.DBW4: o tipo Real não cabe em palavra (W) (use Int, UInt, Word, ou troque o endereço)"},
      {Json("Bool"), "MW10",
       "MW10: o tipo Bool não cabe em palavra (W) (use Int, UInt, Word, ou troque o endereço)"},
      {Json("Int"), "M0.0",
       "M0.0: o tipo Int não cabe em bit (X) (use Bool, ou troque o endereço)"},
      {Json("String"), "MD0",
       "MD0: o tipo String não cabe em palavra dupla (D) (use DInt, UDInt, DWord, Real, ou troque "
       "o endereço)"},
      {Json("Byte"), "DB1.STRING0.10",
       "DB1.STRING0.10: o tipo Byte não cabe em String (use String, ou troque o endereço)"},
  };
  for (const auto& [given, a, msg] : bad) {
    SCOPED_TRACE(a);
    EXPECT_EQ(driver_error([&] { normalize_type(given, addr(a)); }), msg);
  }
}

TEST(S7Types, OrvantixTypeIsExact) {
  EXPECT_EQ(orvantix_type("Bool"), "Bool");
  EXPECT_EQ(orvantix_type("Real"), "Float");
  EXPECT_EQ(orvantix_type("String"), "String");
  for (const char* t : {"real", "Byte", "SInt", "Int", "UInt", "Word", "DInt", "UDInt", "DWord"})
    EXPECT_EQ(orvantix_type(t), "Int") << t;
}

TEST(S7Codec, DecodesEveryType) {
  const std::tuple<B, const char*, const char*, Value> cases[] = {
      {{0x04}, "DB1.DBX0.2", "Bool", true},
      {{0x04}, "DB1.DBX0.3", "Bool", false},
      {{0xFF}, "MB0", "Byte", std::int64_t{255}},
      {{0xFF}, "MB0", "SInt", std::int64_t{-1}},
      {{0xFF, 0xFF}, "MW0", "Int", std::int64_t{-1}},
      {{0xFF, 0xFF}, "MW0", "UInt", std::int64_t{65535}},
      {{0xFF, 0xFF}, "MW0", "Word", std::int64_t{65535}},
      {{0x80, 0x00, 0x00, 0x00}, "MD0", "DInt", std::int64_t{-2147483648LL}},
      {{0x80, 0x00, 0x00, 0x00}, "MD0", "UDInt", std::int64_t{2147483648LL}},
      {{0x80, 0x00, 0x00, 0x00}, "MD0", "DWord", std::int64_t{2147483648LL}},
      {{0x01, 0x2C, 0x99}, "MW0", "Int", std::int64_t{300}},
      {{0x41, 0x44, 0xCC, 0xCD}, "MD0", "Real", 12.3},
      // 2^24 is exact in 32 bits and must not be rounded to 7 digits.
      {{0x4B, 0x80, 0x00, 0x00}, "MD0", "Real", 16777216.0},
      {{0x3D, 0xCC, 0xCC, 0xCD}, "MD0", "Real", 0.1},
      {{0x00, 0x00}, "DB1.STRING0.10", "String", std::string()},
      {{0x14, 0x00}, "DB1.STRING0.10", "String", std::string()},
      {{0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}, "DB1.STRING0.10", "String", std::string("hello")},
      {{0x14, 0x03, 'a', 0xE9, 'c', 'x'},
       "DB1.STRING0.10",
       "String",
       std::string("a\xC3\xA9"
                   "c")},
  };
  for (const auto& [bytes, a, type, want] : cases) {
    SCOPED_TRACE(std::string(a) + " " + type);
    // A String is read whole: header, characters, and what follows them.
    B data = bytes;
    if (std::string_view(type) == "String")
      data.resize(static_cast<std::size_t>(addr(a).nbytes()), 'x');
    EXPECT_EQ(decode(data, addr(a), type), want);
  }
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(decode(B{0x7F, 0x80, 0, 0}, addr("MD0"), "Real"), Value(static_cast<double>(inf)));
  EXPECT_TRUE(std::isnan(std::get<double>(decode(B{0x7F, 0xC0, 0, 0}, addr("MD0"), "Real"))));
}

TEST(S7Codec, DecodeRefusesShortDataAndBadStringHeaders) {
  const std::tuple<B, const char*, const char*, const char*> cases[] = {
      {{0x01}, "MW0", "Int", "resposta com 1 byte(s), esperado 2"},
      {{0x14, 0x03}, "DB1.STRING10.20", "String", "resposta com 2 byte(s), esperado 22"},
  };
  for (const auto& [bytes, a, type, msg] : cases) {
    SCOPED_TRACE(a);
    try {
      decode(bytes, addr(a), type);
      ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
      EXPECT_STREQ(e.what(), msg);
    }
  }
  const std::pair<B, const char*> headers[] = {
      {{20, 25},
       "String inválida no CLP (tamanho atual 25, máximo 20): confira o endereço e o tamanho "
       "(DB1.STRING10.20)"},
      {{30, 21},
       "String inválida no CLP (tamanho atual 21, máximo 30): confira o endereço e o tamanho "
       "(DB1.STRING10.20)"},
      {{0, 21},
       "String inválida no CLP (tamanho atual 21, máximo 0): confira o endereço e o tamanho "
       "(DB1.STRING10.20)"},
  };
  for (auto [head, msg] : headers) {
    head.resize(22, 'x');
    try {
      decode(head, addr("DB1.STRING10.20"), "String");
      ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
      EXPECT_STREQ(e.what(), msg);
    }
  }
}

TEST(S7Codec, EncodesEveryType) {
  const std::tuple<Value, const char*, const char*, B> cases[] = {
      {true, "DB1.DBX4.3", "Bool", {1}},
      {std::string(" Sim "), "M0.0", "Bool", {1}},
      {std::string("LIGADO"), "M0.0", "Bool", {1}},
      {std::string("on"), "M0.0", "Bool", {1}},
      {std::string("1"), "M0.0", "Bool", {1}},
      {std::string("não"), "M0.0", "Bool", {0}},
      {std::string("yes"), "M0.0", "Bool", {0}},
      {std::string("1.0"), "M0.0", "Bool", {0}},
      {std::int64_t{2}, "M0.0", "Bool", {1}},
      {0.5, "M0.0", "Bool", {1}},
      {std::int64_t{0}, "M0.0", "Bool", {0}},
      {Value(), "M0.0", "Bool", {0}},
      {3.0, "MW0", "Int", {0x00, 0x03}},
      {true, "MW0", "Int", {0x00, 0x01}},
      {std::string("-2"), "MW0", "Int", {0xFF, 0xFE}},
      {std::string(" 3.0 "), "MW0", "Int", {0x00, 0x03}},
      {std::int64_t{-128}, "MB0", "SInt", {0x80}},
      {std::int64_t{255}, "MB0", "Byte", {0xFF}},
      {std::int64_t{65535}, "MW0", "Word", {0xFF, 0xFF}},
      {std::int64_t{4294967295LL}, "MD0", "UDInt", {0xFF, 0xFF, 0xFF, 0xFF}},
      {std::int64_t{-2147483648LL}, "MD0", "DInt", {0x80, 0x00, 0x00, 0x00}},
      {std::string("1e3"), "MD0", "DWord", {0x00, 0x00, 0x03, 0xE8}},
      {12.3, "MD0", "Real", {0x41, 0x44, 0xCC, 0xCD}},
      {std::string("1e3"), "MD0", "Real", {0x44, 0x7A, 0x00, 0x00}},
      {std::numeric_limits<double>::infinity(), "MD0", "Real", {0x7F, 0x80, 0x00, 0x00}},
      {std::string("-inf"), "MD0", "Real", {0xFF, 0x80, 0x00, 0x00}},
      {true, "MD0", "Real", {0x3F, 0x80, 0x00, 0x00}},
      {Value(), "DB1.STRING0.10", "String", {0x00}},
      {std::int64_t{42}, "DB1.STRING0.10", "String", {0x02, '4', '2'}},
      {true, "DB1.STRING0.10", "String", {0x04, 'T', 'r', 'u', 'e'}},
      {std::string("a\xC3\xA9"), "DB1.STRING0.10", "String", {0x02, 'a', 0xE9}},
      {std::string("0123456789"),
       "DB1.STRING0.10",
       "String",
       {0x0A, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
  };
  for (const auto& [v, a, type, want] : cases) {
    SCOPED_TRACE(std::string(a) + " " + type + " " + literal(v));
    EXPECT_EQ(encode(v, addr(a), type), want);
  }
}

TEST(S7Codec, EncodeRefusals) {
  const std::tuple<Value, const char*, const char*, const char*> cases[] = {
      {std::int64_t{40000}, "MW0", "Int", "40000 fora da faixa do Int (-32768 a 32767)"},
      {std::int64_t{300}, "MB0", "Byte", "300 fora da faixa do Byte (0 a 255)"},
      {std::int64_t{-1}, "MD0", "UDInt", "-1 fora da faixa do UDInt (0 a 4294967295)"},
      {1e20, "MD0", "DInt",
       "100000000000000000000 fora da faixa do DInt (-2147483648 a 2147483647)"},
      {3.5, "MW0", "Int", "Int só aceita número inteiro (recebido 3.5)"},
      {std::string("3.5"), "MW0", "Int", "Int só aceita número inteiro (recebido '3.5')"},
      {std::numeric_limits<double>::infinity(), "MW0", "Int",
       "Int só aceita número inteiro (recebido inf)"},
      {std::string("abc"), "MW0", "Int", "valor inválido para Int: 'abc'"},
      {Value(), "MW0", "Int", "valor inválido para Int: None"},
      {3.5e38, "MD0", "Real", "valor inválido para Real: 3.5e+38"},
      {std::string("x"), "MD0", "Real", "valor inválido para Real: 'x'"},
      {Value(), "MD0", "Real", "valor inválido para Real: None"},
      {std::string("\xE2\x82\xAC"), "DB1.STRING0.10", "String",
       "a String S7 só aceita caracteres do alfabeto latino (Latin-1)"},
      {std::string("01234567890"), "DB1.STRING0.10", "String",
       "texto com 11 caracteres: a String DB1.STRING0.10 aceita até 10"},
  };
  for (const auto& [v, a, type, msg] : cases) {
    SCOPED_TRACE(msg);
    EXPECT_EQ(driver_error([&] { encode(v, addr(a), type); }), msg);
  }
}

TEST(S7Codec, EveryIntegerTypeRoundTripsItsLimits) {
  for (const auto& t : TYPES) {
    if (!t.min) continue;
    const char* a = t.size == Size::B ? "MB0" : t.size == Size::W ? "MW0" : "MD0";
    for (std::int64_t v : {*t.min, *t.max}) {
      SCOPED_TRACE(std::string(t.name) + " " + std::to_string(v));
      EXPECT_EQ(decode(encode(v, addr(a), t.name), addr(a), t.name), Value(v));
    }
  }
}

}  // namespace
}  // namespace ox::drivers::s7
