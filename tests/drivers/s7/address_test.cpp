// S7 address parsing: every accepted form with its canonical text and
// fields, every refusal with its exact message, and the round trip.
#include "drivers/s7/address.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drivers/base.hpp"

namespace ox::drivers::s7 {
namespace {

struct Accepted {
  const char* in;
  const char* text;
  Area area;
  int db;
  int start;
  Size size;
  std::optional<int> bit;
  int str_len;
  int nbytes;
};

TEST(S7Address, AcceptedFormsGiveTheirFieldsAndCanonicalText) {
  const Accepted cases[] = {
      {"db1.dbx0.0", "DB1.DBX0.0", Area::DB, 1, 0, Size::X, 0, 0, 1},
      {"DB 1 . DBX 0 . 0", "DB1.DBX0.0", Area::DB, 1, 0, Size::X, 0, 0, 1},
      {"DB01.DBX000.0", "DB1.DBX0.0", Area::DB, 1, 0, Size::X, 0, 0, 1},
      {"DB1.X0.0", "DB1.DBX0.0", Area::DB, 1, 0, Size::X, 0, 0, 1},
      {"DB1.B2", "DB1.DBB2", Area::DB, 1, 2, Size::B, std::nullopt, 0, 1},
      {"DB1.DBW4", "DB1.DBW4", Area::DB, 1, 4, Size::W, std::nullopt, 0, 2},
      {"DB1.D8", "DB1.DBD8", Area::DB, 1, 8, Size::D, std::nullopt, 0, 4},
      {"DB1.S10.20", "DB1.STRING10.20", Area::DB, 1, 10, Size::STRING, std::nullopt, 20, 22},
      {"DB1.DBS10.20", "DB1.STRING10.20", Area::DB, 1, 10, Size::STRING, std::nullopt, 20, 22},
      {"DB1.DBSTRING10.20", "DB1.STRING10.20", Area::DB, 1, 10, Size::STRING, std::nullopt, 20, 22},
      {"DB1.STRING0.254", "DB1.STRING0.254", Area::DB, 1, 0, Size::STRING, std::nullopt, 254, 256},
      {"DB65535.DBW0", "DB65535.DBW0", Area::DB, 65535, 0, Size::W, std::nullopt, 0, 2},
      {"DB1.DBW65535", "DB1.DBW65535", Area::DB, 1, 65535, Size::W, std::nullopt, 0, 2},
      {"DB1.DBD65535", "DB1.DBD65535", Area::DB, 1, 65535, Size::D, std::nullopt, 0, 4},
      {"DB1.DBX0.7", "DB1.DBX0.7", Area::DB, 1, 0, Size::X, 7, 0, 1},
      {"MX0.1", "M0.1", Area::M, 0, 0, Size::X, 1, 0, 1},
      {"M0.1", "M0.1", Area::M, 0, 0, Size::X, 1, 0, 1},
      {"E0.0", "I0.0", Area::I, 0, 0, Size::X, 0, 0, 1},
      {"AB0", "QB0", Area::Q, 0, 0, Size::B, std::nullopt, 0, 1},
      {"mb5", "MB5", Area::M, 0, 5, Size::B, std::nullopt, 0, 1},
      {"IW0", "IW0", Area::I, 0, 0, Size::W, std::nullopt, 0, 2},
      {"QD0", "QD0", Area::Q, 0, 0, Size::D, std::nullopt, 0, 4},
      {"V10", "VB10", Area::DB, 1, 10, Size::B, std::nullopt, 0, 1},
      {"VM10", "VB10", Area::DB, 1, 10, Size::B, std::nullopt, 0, 1},
      {"V10.3", "V10.3", Area::DB, 1, 10, Size::X, 3, 0, 1},
      {"VMX10.3", "V10.3", Area::DB, 1, 10, Size::X, 3, 0, 1},
      {"VW10", "VW10", Area::DB, 1, 10, Size::W, std::nullopt, 0, 2},
      {"VD10", "VD10", Area::DB, 1, 10, Size::D, std::nullopt, 0, 4},
      {"\xC2\xA0mw\xE2\x80\x83"
       "10",
       "MW10", Area::M, 0, 10, Size::W, std::nullopt, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const S7Address a = parse_address(std::string_view(c.in));
    EXPECT_EQ(a.text(), c.text);
    EXPECT_EQ(a.area, c.area);
    EXPECT_EQ(a.db, c.db);
    EXPECT_EQ(a.start, c.start);
    EXPECT_EQ(a.size, c.size);
    EXPECT_EQ(a.bit, c.bit);
    EXPECT_EQ(a.str_len, c.str_len);
    EXPECT_EQ(a.nbytes(), c.nbytes);
    // The canonical text reads back to an equal address.
    EXPECT_EQ(parse_address(std::string_view(a.text())), a);
  }
}

TEST(S7Address, VFormOnlyChangesTheText) {
  const S7Address v = parse_address(std::string_view("VB10"));
  const S7Address db = parse_address(std::string_view("DB1.DBB10"));
  EXPECT_NE(v, db);
  EXPECT_EQ(v.nbytes(), db.nbytes());
  EXPECT_EQ(v.start, db.start);
  EXPECT_EQ(v.db, db.db);
  EXPECT_EQ(v.text(), "VB10");
  EXPECT_EQ(db.text(), "DB1.DBB10");
}

TEST(S7Address, RefusalsCarryTheirMessage) {
  const std::string ex = "DB1.DBX0.0, DB1.DBW4, DB1.DBD8, DB1.STRING10.20, M0.1, MW10, I0.0, Q0.0";
  const std::pair<const char*, std::string> cases[] = {
      {"", "informe o endereço S7 (ex.: " + ex + ")"},
      {"   ", "informe o endereço S7 (ex.: " + ex + ")"},
      {"V70000", "endereço S7 inválido 'V70000': byte acima de 65535"},
      {"DB1.DBW65536", "endereço S7 inválido 'DB1.DBW65536': byte acima de 65535"},
      {"VX10", "endereço V inválido 'VX10': informe o bit de 0 a 7 (ex.: V10.0)"},
      {"V10.8", "endereço V inválido 'V10.8': informe o bit de 0 a 7 (ex.: V10.0)"},
      {"VW10.3", "endereço V inválido 'VW10.3': bit só em V10.n"},
      {"DB0.DBW0", "endereço S7 inválido 'DB0.DBW0': número do DB deve ser de 1 a 65535"},
      {"DB65536.DBW0", "endereço S7 inválido 'DB65536.DBW0': número do DB deve ser de 1 a 65535"},
      {"DB0.DBW70000", "endereço S7 inválido 'DB0.DBW70000': número do DB deve ser de 1 a 65535"},
      {"DB99999999999999999999.DBW0",
       "endereço S7 inválido 'DB99999999999999999999.DBW0': número do DB deve ser de 1 a 65535"},
      {"%MW10", "endereço S7 inválido '%MW10' (ex.: " + ex + ")"},
      {"MSTRING0.10", "endereço S7 inválido 'MSTRING0.10' (ex.: " + ex + ")"},
      {"DB1.DBB", "endereço S7 inválido 'DB1.DBB' (ex.: " + ex + ")"},
      {"DB1.DB2", "endereço S7 inválido 'DB1.DB2' (ex.: " + ex + ")"},
      {"DB1DBX0.0", "endereço S7 inválido 'DB1DBX0.0' (ex.: " + ex + ")"},
      {"M10",
       "endereço S7 inválido 'M10': falta o bit (ex.: M10.0) ou o tamanho (MB10, MW10, MD10)"},
      {"e10",
       "endereço S7 inválido 'e10': falta o bit (ex.: E10.0) ou o tamanho (EB10, EW10, ED10)"},
      {"M70000",
       "endereço S7 inválido 'M70000': falta o bit (ex.: M70000.0) ou o tamanho (MB70000, MW70000, "
       "MD70000)"},
      {"DB1.DBX4", "endereço S7 inválido 'DB1.DBX4': informe o bit (0 a 7), ex.: DB1.DBX4.0"},
      {"DB1.X4", "endereço S7 inválido 'DB1.X4': informe o bit (0 a 7), ex.: DB1.X4.0"},
      {"MX4", "endereço S7 inválido 'MX4': informe o bit (0 a 7), ex.: MX4.0"},
      {"DB1.DBX0.8", "endereço S7 inválido 'DB1.DBX0.8': o bit vai de 0 a 7"},
      {"DB5.STRING10",
       "endereço S7 inválido 'DB5.STRING10': informe o tamanho da String (ex.: DB1.STRING10.20)"},
      {"DB1.STRING0.0", "endereço S7 inválido 'DB1.STRING0.0': a String tem de 1 a 254 caracteres"},
      {"DB1.STRING0.255",
       "endereço S7 inválido 'DB1.STRING0.255': a String tem de 1 a 254 caracteres"},
      {"DB1.DBW4.1",
       "endereço S7 inválido 'DB1.DBW4.1': bit só em endereço de bit (X), ex.: DB1.DBX4.1"},
      {" mw10.3", "endereço S7 inválido ' mw10.3': bit só em endereço de bit (X), ex.: M10.3"},
      {"AW4.01", "endereço S7 inválido 'AW4.01': bit só em endereço de bit (X), ex.: Q4.01"},
      {"it's", "endereço S7 inválido \"it's\" (ex.: " + ex + ")"},
  };
  for (const auto& [in, msg] : cases) {
    SCOPED_TRACE(in);
    try {
      parse_address(std::string_view(in));
      ADD_FAILURE() << "accepted";
    } catch (const DriverError& e) {
      EXPECT_EQ(e.message(), msg);
    }
  }
}

TEST(S7Address, NoValueIsAnEmptyTextAndNumbersAreReadAsText) {
  try {
    parse_address_of(Json());
    ADD_FAILURE() << "accepted";
  } catch (const DriverError& e) {
    EXPECT_TRUE(e.message().starts_with("informe o endereço S7"));
  }
  EXPECT_THROW(parse_address_of(Json(10)), DriverError);
}

}  // namespace
}  // namespace ox::drivers::s7
