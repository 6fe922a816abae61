#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cmath>
#include <string>

#include "drivers/melsec/protocol.hpp"

namespace ox::test::melsec_codec {

using namespace ox::drivers::melsec;
using ox::drivers::Value;

Bytes bytes_of(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

std::string shown(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  if (const auto* s = std::get_if<std::string>(&v)) return "'" + *s + "'";
  return "None";
}

std::string decoded(const Bytes& b, const char* address, const char* type, std::int64_t length = 0) {
  try {
    return shown(decode(b, parse_address(address), type, length));
  } catch (const CodecError& e) {
    return std::string("refused: ") + e.what();
  }
}

std::string encoded(const Value& v, const char* type, std::int64_t length = 0) {
  try {
    std::string out;
    for (auto b : encode(v, parse_address("D100"), type, length)) out += fmt::format("{:02X} ", b);
    return out;
  } catch (const CodecError& e) {
    return std::string("refused: ") + e.what();
  }
}

TEST(MelsecCodec, Decode) {
  struct Case {
    Bytes bytes;
    const char* address;
    const char* type;
    std::int64_t length;
    std::string want;
  };
  const Case cases[] = {
      {bytes_of({0xFE, 0xFF}), "D100", "Int16", 0, "-2"},
      {bytes_of({0xFE, 0xFF}), "D100", "UInt16", 0, "65534"},
      {bytes_of({0x78, 0x56, 0x34, 0x12}), "D100", "UInt32", 0, "305419896"},
      {bytes_of({0xFE, 0xFF, 0xFF, 0xFF}), "D100", "Int32", 0, "-2"},
      {bytes_of({0xCD, 0xCC, 0x44, 0x41}), "D100", "Float", 0, "12.3"},
      {bytes_of({0x00, 0x00, 0xC0, 0x7F}), "D100", "Float", 0,
       "refused: D100: valor não é um número real válido (NaN/infinito)"},
      {bytes_of({0x00, 0x00, 0x80, 0x7F}), "D7", "Float", 0,
       "refused: D7: valor não é um número real válido (NaN/infinito)"},
      {bytes_of({0x00, 0x00, 0xC0, 0x7F}), "D100", "UInt32", 0, "2143289344"},
      {bytes_of({0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}), "D100", "Double", 0, "0.1"},
      {bytes_of({0, 0, 0, 0, 0, 0, 0xF0, 0x7F}), "D100", "Double", 0,
       "refused: D100: valor não é um número real válido (NaN/infinito)"},
      {bytes_of({0x08, 0x00}), "D100.3", "Bool", 0, "true"},
      {bytes_of({0x08, 0x00}), "D100.0", "Bool", 0, "false"},
      {bytes_of({0x08, 0x00}), "M0", "Bool", 0, "false"},
      {bytes_of({0x00, 0x80}), "D1.F", "Bool", 0, "true"},
      {bytes_of({0x41, 0x42, 0x00, 0x43, 0x44, 0x00}), "D100", "String", 5, "'AB'"},
      {bytes_of({0x41, 0x42, 0x43, 0x44, 0x45, 0x00}), "D100", "String", 5, "'ABCDE'"},
      {bytes_of({0xE9, 0x00}), "D100", "String", 2, "'é'"},
      {bytes_of({0x41}), "D100", "Int16", 0, "refused: Int16 precisa de 2 bytes e a resposta tem 1"},
      {bytes_of({0x41, 0x42}), "D100", "Int64", 0, "refused: tipo Int64 desconhecido"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.bytes, c.address, c.type, c.length), c.want) << c.type;
}

TEST(MelsecCodec, Encode) {
  struct Case {
    Value value;
    const char* type;
    std::int64_t length;
    std::string want;
  };
  const Case cases[] = {
      {std::int64_t{305419896}, "UInt32", 0, "78 56 34 12 "},
      {12.3, "Float", 0, "CD CC 44 41 "},
      {2.5, "Int16", 0, "02 00 "},
      {3.5, "Int16", 0, "04 00 "},
      {-2.5, "Int16", 0, "FE FF "},
      {-0.5, "Int16", 0, "00 00 "},
      {32767.4, "Int16", 0, "FF 7F "},
      {32767.5, "Int16", 0, "refused: 32768 fora da faixa de Int16 (-32768 a 32767)"},
      {true, "UInt16", 0, "01 00 "},
      {std::string("12"), "UInt16", 0, "0C 00 "},
      {std::int64_t{70000}, "UInt16", 0, "refused: 70000 fora da faixa de UInt16 (0 a 65535)"},
      {std::int64_t{-1}, "UInt32", 0, "refused: -1 fora da faixa de UInt32 (0 a 4294967295)"},
      {std::int64_t{-2147483648LL}, "Int32", 0, "00 00 00 80 "},
      {1e300, "Int32", 0, "refused: 1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160 fora da faixa de Int32 (-2147483648 a 2147483647)"},
      {std::string("abc"), "Int16", 0, "refused: texto 'abc' não é um número"},
      {std::monostate{}, "Int16", 0, "refused: valor None inválido para Int16: não é um número"},
      {3.4028235677973366e38, "Float", 0, "refused: 3.4028235677973366e+38 fora da faixa de Float"},
      {3.4028235677973362e38, "Float", 0, "FF FF 7F 7F "},
      {0.1, "Double", 0, "9A 99 99 99 99 99 B9 3F "},
      {std::string("ABC"), "String", 4, "41 42 43 00 "},
      {std::string("ABC"), "String", 3, "41 42 43 00 "},
      {std::string("ABC"), "String", 5, "41 42 43 00 00 00 "},
      {std::string("ABC"), "String", 2, "refused: texto com 3 caracteres: a variável aceita até 2"},
      {std::string(""), "String", 1, "00 00 "},
      {std::string("é"), "String", 2, "E9 00 "},
      {std::string("€"), "String", 0, "refused: texto com caractere fora do Latin-1"},
      {true, "Bool", 0, "refused: tipo Bool não se escreve como palavra"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.value, c.type, c.length), c.want) << c.type << " " << shown(c.value);
  // Not-a-number and infinities never reach device memory, whatever the type.
  for (const char* type : {"Float", "Double", "Int16", "UInt32"}) {
    EXPECT_EQ(encoded(std::numeric_limits<double>::infinity(), type), "refused: valor inf não é um número finito")
        << type;
    EXPECT_EQ(encoded(-std::numeric_limits<double>::infinity(), type), "refused: valor -inf não é um número finito")
        << type;
    EXPECT_EQ(encoded(std::numeric_limits<double>::quiet_NaN(), type), "refused: valor nan não é um número finito")
        << type;
    EXPECT_EQ(encoded(std::string("nan"), type), "refused: valor 'nan' não é um número finito") << type;
  }
}

}  // namespace ox::test::melsec_codec
