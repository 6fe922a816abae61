#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "drivers/melsec/address.hpp"
#include "drivers/base.hpp"

namespace ox::test::melsec_address {

using namespace ox::drivers::melsec;
using ox::drivers::DriverError;
using J = nlohmann::ordered_json;

std::string address_error(const J& text, std::string_view family) {
  try {
    parse_address(text, family);
  } catch (const DriverError& e) {
    return e.what();
  }
  return "(accepted)";
}

struct Good {
  J text;
  std::string_view family;
  std::string device;
  std::uint32_t number;
  std::optional<int> bit;
  std::string normalised;
};

TEST(MelsecAddress, AcceptedAddressesAreNormalised) {
  const Good cases[] = {
      {" d 100 ", "iQ-R", "D", 100, std::nullopt, "D100"},
      {"D0100", "iQ-R", "D", 100, std::nullopt, "D100"},
      {"d100.a", "iQ-R", "D", 100, 10, "D100.A"},
      {"D100.", "iQ-R", "D", 100, std::nullopt, "D100"},
      {"X1F", "iQ-R", "X", 31, std::nullopt, "X1F"},
      {"X1F", "Q", "X", 31, std::nullopt, "X1F"},
      {"X1F", "whatever", "X", 31, std::nullopt, "X1F"},
      {"X17", "iQ-F", "X", 15, std::nullopt, "X17"},
      {"DX10", "iQ-R", "DX", 16, std::nullopt, "DX10"},
      {"DX10", "iQ-F", "DX", 10, std::nullopt, "DX10"},
      {"ZR16777215", "iQ-R", "ZR", 16777215, std::nullopt, "ZR16777215"},
      {"T5", "iQ-R", "TN", 5, std::nullopt, "TN5"},
      {"C5", "iQ-R", "CN", 5, std::nullopt, "CN5"},
      {"SS3", "iQ-R", "STS", 3, std::nullopt, "STS3"},
      {"SC3", "iQ-R", "STC", 3, std::nullopt, "STC3"},
      {"SN3", "iQ-R", "STN", 3, std::nullopt, "STN3"},
      {"STN10", "iQ-R", "STN", 10, std::nullopt, "STN10"},
      {"SD0", "iQ-R", "SD", 0, std::nullopt, "SD0"},
      {"D100.3", "FX3", "D", 100, 3, "D100.3"},
      {"T5", "FX3", "TN", 5, std::nullopt, "TN5"},
      {"CS5", "FX3", "CS", 5, std::nullopt, "CS5"},
      {"W1A", "iQ-F", "W", 26, std::nullopt, "W1A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.dump() + " " + std::string(c.family));
    const McAddress a = parse_address(c.text, c.family);
    EXPECT_EQ(a.device, c.device);
    EXPECT_EQ(a.number, c.number);
    EXPECT_EQ(a.bit, c.bit);
    EXPECT_EQ(a.text, c.normalised);
  }
}

TEST(MelsecAddress, RefusalsCarryTheUsersText) {
  const std::string fx_list = "(use B, CN, CS, D, F, M, R, S, TN, TS, W, X, Y)";
  const std::pair<J, std::string> cases[] = {
      {"D100.G", "endereço Mitsubishi inválido 'D100.G' (ex.: D100, M10, X1F, W1A, ZR1000, TN0, D100.3)"},
      {"D100.3.1", "endereço Mitsubishi inválido 'D100.3.1' (ex.: D100, M10, X1F, W1A, ZR1000, TN0, D100.3)"},
      {"S10", "endereço Mitsubishi inválido 'S10' (ex.: D100, M10, X1F, W1A, ZR1000, TN0, D100.3)"},
      {"Q5", "endereço Mitsubishi inválido 'Q5' (ex.: D100, M10, X1F, W1A, ZR1000, TN0, D100.3)"},
      {"D'1", "endereço Mitsubishi inválido \"D'1\" (ex.: D100, M10, X1F, W1A, ZR1000, TN0, D100.3)"},
      {100, "endereço Mitsubishi inválido '100' (ex.: D100, M10, X1F, W1A, ZR1000, TN0, D100.3)"},
      {"", "informe o endereço (ex.: D100, M10, X1F, ZR1000, D100.3)"},
      {"  \t", "informe o endereço (ex.: D100, M10, X1F, ZR1000, D100.3)"},
      {nullptr, "informe o endereço (ex.: D100, M10, X1F, ZR1000, D100.3)"},
      {0, "informe o endereço (ex.: D100, M10, X1F, ZR1000, D100.3)"},
      {"D1A", "endereço 'D1A': no iQ-R o número de D é decimal"},
      {"ZR16777216", "endereço 'ZR16777216': número acima do limite do protocolo"},
      {"W1000000", "endereço 'W1000000': número acima do limite do protocolo"},
      {"D999999999999999999999999999999",
       "endereço 'D999999999999999999999999999999': número acima do limite do protocolo"},
      {"M10.1",
       "endereço 'M10.1': bit de palavra (.n) só em dispositivo de palavra (D, W, R, ZR, SD...)"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text.dump());
    EXPECT_EQ(address_error(text, "iQ-R"), message);
  }
  EXPECT_EQ(address_error("X1F", "iQ-F"), "endereço 'X1F': no iQ-F o número de X é octal (0 a 7)");
  EXPECT_EQ(address_error("X1F", "FX3"), "endereço 'X1F': no FX3 o número de X é octal (0 a 7)");
  EXPECT_EQ(address_error("X8", "iQ-F"), "endereço 'X8': no iQ-F o número de X é octal (0 a 7)");
  EXPECT_EQ(address_error("D1A", "FX3"), "endereço 'D1A': no FX3 o número de D é decimal");
  const std::pair<const char*, const char*> no_1e[] = {{"SD0", "SD"}, {"ZR0", "ZR"}, {"L10", "L"}};
  for (const auto& [a, device] : no_1e)
    EXPECT_EQ(address_error(a, "FX3"), "endereço '" + std::string(a) +
                                           "': o frame 1E (FX3) não tem o dispositivo " + device + " " + fx_list);
}

TEST(MelsecAddress, TypesNormaliseAndCheck) {
  const std::tuple<J, bool, std::string> good[] = {
      {" real ", false, "Float"}, {"Int", false, "Int16"},   {"texto", false, "String"},
      {"INT16", false, "Int16"},  {"dword", false, "UInt32"}, {"Texto", false, "String"},
      {nullptr, true, "Bool"},    {"  ", false, "Int16"},     {"", true, "Bool"},
      {"lreal", false, "Double"},
  };
  for (const auto& [t, bit, want] : good) EXPECT_EQ(normalize_type(t, bit), want) << t.dump();
  try {
    normalize_type(" Int64 ", false);
    ADD_FAILURE() << "Int64 accepted";
  } catch (const DriverError& e) {
    EXPECT_STREQ(e.what(), "tipo ' Int64 ' inválido (Bool, Int16, UInt16, Int32, UInt32, Float, Double, String)");
  }
  try {
    normalize_type(64, false);
    ADD_FAILURE() << "64 accepted";
  } catch (const DriverError& e) {
    EXPECT_STREQ(e.what(), "tipo 64 inválido (Bool, Int16, UInt16, Int32, UInt32, Float, Double, String)");
  }

  struct Check {
    const char* address;
    const char* type;
    std::int64_t length;
    const char* error;  // nullptr: accepted
  };
  const Check checks[] = {
      {"M10", "Int16", 0, "M10: M é dispositivo de bit: use o tipo Bool (uma variável por bit)"},
      {"D100.3", "Int16", 0, "D100.3: bit de palavra é sempre Bool"},
      {"D100", "String", 0, "D100: String precisa do tamanho em caracteres (1 a 1920)"},
      {"D100", "String", 1921, "D100: String precisa do tamanho em caracteres (1 a 1920)"},
      {"D100", "Bool", 0, "D100: Bool num dispositivo de palavra precisa do bit (ex.: D100.0)"},
      {"D100", "String", 1920, nullptr},
      {"M10", "Bool", 0, nullptr},
      {"D100.3", "Bool", 0, nullptr},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(std::string(c.address) + " " + c.type);
    std::string got = "(accepted)";
    try {
      check_type(parse_address(c.address), c.type, c.length);
    } catch (const DriverError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error ? c.error : "(accepted)");
  }
}

TEST(MelsecAddress, SizesDatatypesAndNumberTexts) {
  const std::tuple<const char*, std::int64_t, int> sizes[] = {
      {"String", 1, 1}, {"String", 10, 5}, {"String", 11, 6}, {"String", 1920, 960},
      {"Bool", 0, 1},   {"Double", 0, 4},  {"Float", 0, 2},   {"Int16", 0, 1},
  };
  for (const auto& [t, len, words] : sizes) EXPECT_EQ(words_of(t, len), words) << t << " " << len;
  const std::pair<const char*, const char*> kinds[] = {
      {"Double", "Float"}, {"UInt32", "Int"}, {"Bool", "Bool"}, {"String", "String"}, {"Int16", "Int"}};
  for (const auto& [t, dt] : kinds) EXPECT_EQ(datatype_of(t), dt) << t;
  EXPECT_EQ(fmt_number("X", 15, "iQ-F"), "17");
  EXPECT_EQ(fmt_number("X", 31, "iQ-R"), "1F");
  EXPECT_EQ(fmt_number("D", 100, "FX3"), "100");
  EXPECT_EQ(fmt_number("W", 0, "iQ-F"), "0");
  EXPECT_EQ(parse_address("D100").code(), 0xA8);
  EXPECT_TRUE(parse_address("M0").bit_device());
  EXPECT_FALSE(parse_address("D100.1").bit_device());
}

}  // namespace ox::test::melsec_address
