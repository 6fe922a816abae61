#include "drivers/modbus/address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ox::drivers::modbus {
namespace {

constexpr Area C = Area::COIL;
constexpr Area DI = Area::DISCRETE_INPUT;
constexpr Area IR = Area::INPUT_REGISTER;
constexpr Area HR = Area::HOLDING_REGISTER;

TEST(ModbusArea, TextsAndKinds) {
  struct Case {
    Area area;
    const char* text;
    bool bit;
    bool writable;
  };
  const Case cases[] = {
      {C, "coil", true, true},
      {DI, "discrete_input", true, false},
      {IR, "input_register", false, false},
      {HR, "holding_register", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.area), c.text);
    EXPECT_EQ(is_bit(c.area), c.bit) << c.text;
    EXPECT_EQ(writable(c.area), c.writable) << c.text;
  }
}

TEST(ModbusAddress, ParsesBothFormsOfEveryArea) {
  struct Case {
    const char* text;
    bool zero_based;
    ModbusAddress want;
  };
  const Case cases[] = {
      {"HR1", false, {HR, 0, {}}},
      {" hr 1 ", false, {HR, 0, {}}},
      {"H R1", false, {HR, 0, {}}},
      {"HR0001", false, {HR, 0, {}}},
      {"c12", false, {C, 11, {}}},
      {"di 5", false, {DI, 4, {}}},
      {"IR7", false, {IR, 6, {}}},
      {"HR10.3", false, {HR, 9, 3}},
      {"HR5.03", false, {HR, 4, 3}},
      {"HR65536", false, {HR, 65535, {}}},
      {"HR0", true, {HR, 0, {}}},
      {"HR65535", true, {HR, 65535, {}}},
      {"C0", true, {C, 0, {}}},
      // Modicon: always counted from 1, also on a zero_based device.
      {"40001", false, {HR, 0, {}}},
      {"40001", true, {HR, 0, {}}},
      {"400001", false, {HR, 0, {}}},
      {"410000", false, {HR, 9999, {}}},
      {"465536", true, {HR, 65535, {}}},
      {"00001", false, {C, 0, {}}},
      {"10005", false, {DI, 4, {}}},
      {"30010", false, {IR, 9, {}}},
      {"40010.3", false, {HR, 9, 3}},
      {"310000.15", false, {IR, 9999, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.zero_based ? " zero_based" : ""));
    EXPECT_EQ(parse_address(c.text, c.zero_based), c.want);
  }
}

TEST(ModbusAddress, RefusesWithTheUsersTextQuoted) {
  const std::string invalid_tail =
      "'. Use HR1, IR1, C1, DI1 ou 40001, 30001, 00001, 10001 (bit: HR1.0)";
  struct Case {
    std::string text;
    bool zero_based;
    std::string message;
  };
  const Case cases[] = {
      {"", false, "Endereço Modbus vazio"},
      {" \t ", false, "Endereço Modbus vazio"},
      {"HR\t1", false, "Endereço Modbus inválido: 'HR\t1" + invalid_tail},
      {"4001", false, "Endereço Modbus inválido: '4001" + invalid_tail},
      {"4000001", false, "Endereço Modbus inválido: '4000001" + invalid_tail},
      {"20001", false, "Endereço Modbus inválido: '20001" + invalid_tail},
      {"50001", false, "Endereço Modbus inválido: '50001" + invalid_tail},
      {"HR5.", false, "Endereço Modbus inválido: 'HR5." + invalid_tail},
      {"HR", false, "Endereço Modbus inválido: 'HR" + invalid_tail},
      {"HR-1", false, "Endereço Modbus inválido: 'HR-1" + invalid_tail},
      {"X1", false, "Endereço Modbus inválido: 'X1" + invalid_tail},
      {" hr x ", false, "Endereço Modbus inválido: ' hr x " + invalid_tail},
      {"HR0", false, "Endereço fora da faixa: 'HR0'"},
      {"HR65536", true, "Endereço fora da faixa: 'HR65536'"},
      {"HR99999999999999999999", false, "Endereço fora da faixa: 'HR99999999999999999999'"},
      {"40000", false, "Endereço fora da faixa: '40000'"},
      {"400000", true, "Endereço fora da faixa: '400000'"},
      {"465537", false, "Endereço fora da faixa: '465537'"},
      {"C0.1", false, "Endereço fora da faixa: 'C0.1'"},
      {"C5.1", false, "Coil/Discrete Input não aceita bit: 'C5.1'"},
      {"10005.0", false, "Coil/Discrete Input não aceita bit: '10005.0'"},
      {"HR5.16", false, "Bit deve estar entre 0 e 15: 'HR5.16'"},
      {"HR5.99999999999999999999", false,
       "Bit deve estar entre 0 e 15: 'HR5.99999999999999999999'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_address(c.text, c.zero_based);
      ADD_FAILURE() << "accepted";
    } catch (const DriverError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(ModbusAddress, ANonTextValueIsAnEmptyAddress) {
  for (const Value& v : {Value{std::int64_t{40001}}, Value{40001.0}, Value{true}, Value{}}) {
    try {
      parse_address(v);
      ADD_FAILURE() << "accepted";
    } catch (const DriverError& e) {
      EXPECT_EQ(e.message(), "Endereço Modbus vazio");
    }
  }
  EXPECT_EQ(parse_address(Value{std::string("HR2")}), (ModbusAddress{HR, 1, {}}));
}

TEST(ModbusAddress, PrintsBothForms) {
  struct Case {
    ModbusAddress a;
    const char* modicon;
    const char* prefixed;
    const char* zero_based;
  };
  const Case cases[] = {
      {{HR, 0, {}}, "40001", "HR1", "HR0"},
      {{HR, 9998, {}}, "49999", "HR9999", "HR9998"},
      {{HR, 9999, {}}, "410000", "HR10000", "HR9999"},
      {{HR, 65535, {}}, "465536", "HR65536", "HR65535"},
      {{C, 0, {}}, "00001", "C1", "C0"},
      {{C, 65535, {}}, "065536", "C65536", "C65535"},
      {{DI, 4, {}}, "10005", "DI5", "DI4"},
      {{HR, 9, 3}, "40010.3", "HR10.3", "HR9.3"},
      {{IR, 9, 3}, "30010.3", "IR10.3", "IR9.3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.modicon(), c.modicon);
    EXPECT_EQ(c.a.prefixed(), c.prefixed);
    EXPECT_EQ(c.a.prefixed(true), c.zero_based);
    EXPECT_EQ(to_string(c.a), c.prefixed);
  }
}

TEST(ModbusAddress, PrintedFormsParseBackOnEveryDevice) {
  for (Area area : {C, DI, IR, HR}) {
    for (int offset : {0, 1, 9998, 9999, 10000, 65535}) {
      std::vector<std::optional<int>> bits{std::nullopt};
      if (!is_bit(area)) bits.insert(bits.end(), {0, 7, 15});
      for (auto bit : bits) {
        const ModbusAddress a{area, offset, bit};
        SCOPED_TRACE(a.modicon());
        for (bool z : {false, true}) {
          EXPECT_EQ(parse_address(a.modicon(), z), a);
          EXPECT_EQ(parse_address(a.prefixed(z), z), a);
        }
      }
    }
  }
}

TEST(ModbusAddress, ServesAsAMapKey) {
  std::hash<ModbusAddress> h;
  EXPECT_EQ(h(parse_address("40001")), h(parse_address("HR1")));
  EXPECT_NE(parse_address("HR1.0"), parse_address("HR1"));
  EXPECT_NE(parse_address("IR1"), parse_address("HR1"));
}

}  // namespace
}  // namespace ox::drivers::modbus
