#include "drivers/modbus/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace ox::drivers::modbus {
namespace {

using T = DataType;
using O = ByteOrder;

std::string refusal(const Value& v, T t) {
  try {
    const Registers r = encode(v, t);
    return "accepted with " + std::to_string(r.size()) + " registers";
  } catch (const DriverError& e) {
    return e.message();
  }
}

TEST(ModbusCodec, TypesAndOrders) {
  struct Case {
    T t;
    const char* text;
    int count;
  };
  const Case cases[] = {
      {T::BOOL, "bool", 1},   {T::INT16, "int16", 1},   {T::UINT16, "uint16", 1},
      {T::INT32, "int32", 2}, {T::UINT32, "uint32", 2}, {T::FLOAT32, "float32", 2},
      {T::INT64, "int64", 4}, {T::UINT64, "uint64", 4}, {T::FLOAT64, "float64", 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.t), c.text);
    EXPECT_EQ(register_count(c.t), c.count) << c.text;
    EXPECT_EQ(data_type_from_text(c.text), c.t);
  }
  EXPECT_EQ(data_type_from_text("FLOAT32"), std::nullopt);
  struct OrderCase {
    O o;
    const char* text;
    bool word;
    bool byte;
  };
  const OrderCase orders[] = {{O::ABCD, "ABCD", false, false},
                              {O::CDAB, "CDAB", true, false},
                              {O::BADC, "BADC", false, true},
                              {O::DCBA, "DCBA", true, true}};
  for (const auto& c : orders) {
    EXPECT_EQ(to_string(c.o), c.text);
    EXPECT_EQ(byte_order_from_text(c.text), c.o);
    EXPECT_EQ(word_swap(c.o), c.word) << c.text;
    EXPECT_EQ(byte_swap(c.o), c.byte) << c.text;
  }
}

TEST(ModbusCodec, EncodesExactRegisterWords) {
  struct Case {
    Value v;
    T t;
    O o;
    Registers want;
  };
  const Case cases[] = {
      {1.5, T::FLOAT32, O::ABCD, {0x3FC0, 0x0000}},
      {1.5, T::FLOAT32, O::CDAB, {0x0000, 0x3FC0}},
      {1.5, T::FLOAT32, O::BADC, {0xC03F, 0x0000}},
      {1.5, T::FLOAT32, O::DCBA, {0x0000, 0xC03F}},
      {std::string("12.5"), T::FLOAT32, O::ABCD, {0x4148, 0x0000}},
      {std::string(" -1_2.5e0 "), T::FLOAT32, O::ABCD, {0xC148, 0x0000}},
      {std::string("1_000"), T::UINT16, O::ABCD, {1000}},
      {std::string("+7"), T::INT16, O::ABCD, {7}},
      {std::int64_t{-1}, T::INT16, O::ABCD, {0xFFFF}},
      {std::int64_t{65535}, T::UINT16, O::ABCD, {0xFFFF}},
      {std::int64_t{0x0102}, T::UINT16, O::BADC, {0x0201}},
      {std::int64_t{0x0102}, T::UINT16, O::CDAB, {0x0102}},
      {std::int64_t{0x0102}, T::INT16, O::DCBA, {0x0201}},
      {2.5, T::INT16, O::ABCD, {2}},
      {3.5, T::INT16, O::ABCD, {4}},
      {-2.5, T::INT32, O::ABCD, {0xFFFF, 0xFFFE}},
      {std::string(" 12 "), T::INT16, O::ABCD, {12}},
      {std::string("-1"), T::INT32, O::CDAB, {0xFFFF, 0xFFFF}},
      {true, T::UINT16, O::ABCD, {1}},
      {std::int64_t{0x01020304}, T::UINT32, O::ABCD, {0x0102, 0x0304}},
      {std::int64_t{0x01020304}, T::UINT32, O::CDAB, {0x0304, 0x0102}},
      {std::int64_t{0x01020304}, T::UINT32, O::BADC, {0x0201, 0x0403}},
      {std::int64_t{0x01020304}, T::UINT32, O::DCBA, {0x0403, 0x0201}},
      {std::int64_t{1}, T::INT64, O::ABCD, {0, 0, 0, 1}},
      {std::int64_t{1}, T::INT64, O::CDAB, {1, 0, 0, 0}},
      {std::int64_t{1}, T::INT64, O::BADC, {0, 0, 0, 0x0100}},
      {std::int64_t{1}, T::INT64, O::DCBA, {0x0100, 0, 0, 0}},
      {std::int64_t{0x0102030405060708}, T::UINT64, O::CDAB, {0x0708, 0x0506, 0x0304, 0x0102}},
      {std::string("18446744073709551615"), T::UINT64, O::ABCD, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
      {1.5, T::FLOAT64, O::ABCD, {0x3FF8, 0, 0, 0}},
      {1.5, T::FLOAT64, O::DCBA, {0, 0, 0, 0xF83F}},
      {1e39, T::FLOAT64, O::ABCD, {0x4807, 0x8287, 0xF49C, 0x4A1D}},
      // Bools: the order is ignored and any truth gives 1.
      {std::string(" SIM "), T::BOOL, O::DCBA, {1}},
      {std::string("ligado"), T::BOOL, O::ABCD, {1}},
      {std::string("NÃO"), T::BOOL, O::ABCD, {0}},
      {std::string("Desligado"), T::BOOL, O::ABCD, {0}},
      {std::string(""), T::BOOL, O::ABCD, {0}},
      {std::int64_t{2}, T::BOOL, O::ABCD, {1}},
      {0.0, T::BOOL, O::ABCD, {0}},
      {Value{}, T::BOOL, O::ABCD, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(literal(c.v) + " " + std::string(to_string(c.t)) + " " +
                 std::string(to_string(c.o)));
    EXPECT_EQ(encode(c.v, c.t, c.o), c.want);
  }
}

TEST(ModbusCodec, RefusesValuesTheTypeCannotHold) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value v;
    T t;
    const char* message;
  };
  const Case cases[] = {
      {std::int64_t{-1}, T::UINT16, "Valor -1 inválido para uint16"},
      {std::int64_t{40000}, T::INT16, "Valor 40000 inválido para int16"},
      {std::int64_t{-32769}, T::INT16, "Valor -32769 inválido para int16"},
      {std::int64_t{4294967296}, T::UINT32, "Valor 4294967296 inválido para uint32"},
      {std::int64_t{-1}, T::UINT64, "Valor -1 inválido para uint64"},
      {std::string("18446744073709551616"), T::UINT64,
       "Valor '18446744073709551616' inválido para uint64"},
      {std::string("abc"), T::INT16, "Valor 'abc' inválido para int16"},
      {std::string("12.0"), T::INT16, "Valor '12.0' inválido para int16"},
      {std::string("1e3"), T::INT32, "Valor '1e3' inválido para int32"},
      {std::string("0x10"), T::FLOAT32, "Valor '0x10' inválido para float32"},
      {std::string(""), T::FLOAT64, "Valor '' inválido para float64"},
      {Value{}, T::UINT16, "Valor None inválido para uint16"},
      {Value{}, T::FLOAT32, "Valor None inválido para float32"},
      {65535.5, T::UINT16, "Valor 65535.5 inválido para uint16"},
      {1e39, T::FLOAT32, "Valor 1e+39 inválido para float32"},
      {nan, T::INT32, "Valor nan inválido para int32"},
      {inf, T::INT64, "Valor inf inválido para int64"},
      // Not-a-number and infinity are never written to a device.
      {nan, T::FLOAT32, "Valor nan inválido para float32"},
      {-inf, T::FLOAT32, "Valor -inf inválido para float32"},
      {inf, T::FLOAT64, "Valor inf inválido para float64"},
      {std::string("nan"), T::FLOAT64, "Valor 'nan' inválido para float64"},
      {std::string("Infinity"), T::FLOAT32, "Valor 'Infinity' inválido para float32"},
      {std::string("--1"), T::FLOAT32, "Valor '--1' inválido para float32"},
      {std::string("+-1"), T::FLOAT64, "Valor '+-1' inválido para float64"},
      {std::string("1e"), T::FLOAT64, "Valor '1e' inválido para float64"},
      {std::string("1__0"), T::INT16, "Valor '1__0' inválido para int16"},
      {std::string("talvez"), T::BOOL, "Valor 'talvez' inválido para bool"},
      {nan, T::BOOL, "Valor nan inválido para bool"},
      {inf, T::BOOL, "Valor inf inválido para bool"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.v, c.t), c.message);
}

TEST(ModbusCodec, Decodes) {
  struct Case {
    Registers regs;
    T t;
    O o;
    std::optional<int> bit;
    Value want;
  };
  const Case cases[] = {
      {{0x0000, 0x3FC0}, T::FLOAT32, O::CDAB, {}, 1.5},
      {{0x4144, 0xCCCD}, T::FLOAT32, O::ABCD, {}, 12.3},
      {{0x3DCC, 0xCCCD}, T::FLOAT32, O::ABCD, {}, 0.1},
      {{0x4B80, 0x0000}, T::FLOAT32, O::ABCD, {}, 16777216.0},
      {{0x3FF8, 0, 0, 0}, T::FLOAT64, O::ABCD, {}, 1.5},
      {{0x3FB9, 0x9999, 0x9999, 0x999A}, T::FLOAT64, O::ABCD, {}, 0.1},
      {{0xFFFF}, T::INT16, O::ABCD, {}, std::int64_t{-1}},
      {{0xFFFF}, T::UINT16, O::ABCD, {}, std::int64_t{65535}},
      {{0x0201}, T::UINT16, O::BADC, {}, std::int64_t{0x0102}},
      {{0xFF7F}, T::INT16, O::DCBA, {}, std::int64_t{0x7FFF}},
      {{1, 2, 3}, T::UINT32, O::ABCD, {}, std::int64_t{65538}},
      {{0xFFFF, 0xFFFE}, T::INT32, O::ABCD, {}, std::int64_t{-2}},
      {{0x0403, 0x0201}, T::UINT32, O::DCBA, {}, std::int64_t{0x01020304}},
      {{0x0100, 0, 0, 0}, T::INT64, O::DCBA, {}, std::int64_t{1}},
      {{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, T::INT64, O::ABCD, {}, std::int64_t{-1}},
      {{0x7FFF, 0xFFFF, 0xFFFF, 0xFFFF}, T::UINT64, O::ABCD, {}, std::int64_t{0x7FFFFFFFFFFFFFFF}},
      {{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, T::UINT64, O::ABCD, {}, 18446744073709551615.0},
      {{0x0004}, T::BOOL, O::ABCD, 2, true},
      {{0x0004}, T::BOOL, O::ABCD, 1, false},
      {{0x8000}, T::BOOL, O::DCBA, 15, true},
      {{0x0004}, T::BOOL, O::ABCD, {}, true},
      {{0}, T::BOOL, O::ABCD, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.t)) + " " + std::string(to_string(c.o)));
    EXPECT_EQ(decode(c.regs, c.t, c.o, c.bit), c.want);
  }
}

TEST(ModbusCodec, DecodeRefusesTooFewRegisters) {
  struct Case {
    Registers regs;
    T t;
    const char* message;
  };
  const Case cases[] = {{{5}, T::INT32, "int32 precisa de 2 registradores"},
                        {{1, 2, 3}, T::FLOAT64, "float64 precisa de 4 registradores"},
                        {{}, T::UINT16, "uint16 precisa de 1 registradores"},
                        {{}, T::BOOL, "bool precisa de 1 registradores"}};
  for (const auto& c : cases) {
    try {
      decode(c.regs, c.t);
      ADD_FAILURE() << c.message;
    } catch (const DriverError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(ModbusCodec, EveryTypeAndOrderRoundTrips) {
  struct Case {
    T t;
    std::vector<Value> values;
  };
  const Case cases[] = {
      {T::INT16,
       {std::int64_t{-32768}, std::int64_t{-1}, std::int64_t{0}, std::int64_t{0x1234},
        std::int64_t{32767}}},
      {T::UINT16, {std::int64_t{0}, std::int64_t{0x00FF}, std::int64_t{65535}}},
      {T::INT32,
       {std::int64_t{-2147483648}, std::int64_t{-65536}, std::int64_t{0x12345678},
        std::int64_t{2147483647}}},
      {T::UINT32, {std::int64_t{0}, std::int64_t{65536}, std::int64_t{4294967295}}},
      {T::FLOAT32, {0.0, -0.5, 12.3, 0.1, 3.4028235e38, 1e-45, -16777216.0}},
      {T::INT64,
       {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1},
        std::int64_t{0x0102030405060708}, std::numeric_limits<std::int64_t>::max()}},
      {T::UINT64,
       {std::int64_t{0}, std::int64_t{0x0102030405060708},
        std::numeric_limits<std::int64_t>::max()}},
      {T::FLOAT64, {0.0, -1.5, 0.1, 1e39, 1.7976931348623157e308, 5e-324}},
  };
  for (const auto& c : cases) {
    for (O o : BYTE_ORDERS) {
      for (const auto& v : c.values) {
        SCOPED_TRACE(literal(v) + " " + std::string(to_string(c.t)) + " " +
                     std::string(to_string(o)));
        const Registers regs = encode(v, c.t, o);
        ASSERT_EQ(regs.size(), static_cast<std::size_t>(register_count(c.t)));
        EXPECT_EQ(decode(regs, c.t, o), v);
      }
    }
  }
}

TEST(ModbusCodec, LiteralForms) {
  EXPECT_EQ(literal(std::string("abc")), "'abc'");
  EXPECT_EQ(literal(std::int64_t{-7}), "-7");
  EXPECT_EQ(literal(2.0), "2.0");
  EXPECT_EQ(literal(1e39), "1e+39");
  EXPECT_EQ(literal(true), "True");
  EXPECT_EQ(literal(false), "False");
  EXPECT_EQ(literal(Value{}), "None");
}

}  // namespace
}  // namespace ox::drivers::modbus
