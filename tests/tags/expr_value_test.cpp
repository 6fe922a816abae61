// Value semantics of the expression language: conversions, text forms,
// truth, equality, comparison and the guarded arithmetic.
#include "orvantix/tags/expr_value.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <nlohmann/json.hpp>

#include "tests/tags/expr_test_util.hpp"

namespace ox::tags::expr {
namespace {

using namespace test;

bool same_number(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

struct NumCase {
  Value in;
  double want;
};

TEST(ExprValue, ToNumber) {
  const NumCase cases[] = {
      {T(" 12 "), 12},
      {T("\u00a0\t7\n"), 7},
      {T(""), 0},
      {T("   "), 0},
      {T("1e3"), 1000},
      {T("1E3"), 1000},
      {T(".5"), 0.5},
      {T("5."), 5},
      {T("+.5e-1"), 0.05},
      {T("00012"), 12},
      {T("0x1F"), 31},
      {T("0X1f"), 31},
      {T("-0x10"), kNaN},
      {T("0x"), kNaN},
      {T("1e"), kNaN},
      {T("e5"), kNaN},
      {T("+-1"), kNaN},
      {T("1,5"), kNaN},
      {T("1_000"), kNaN},
      {T("abc"), kNaN},
      {T("infinity"), kNaN},
      {T("0b101"), kNaN},
      {T("Infinity"), kInf},
      {T("+Infinity"), kInf},
      {T(" -Infinity "), -kInf},
      {T("1e400"), kInf},
      {T("-1e400"), -kInf},
      {T("1e-400"), 0.0},
      {T("-1e-400"), -0.0},
      {T("-0"), -0.0},
      {T("\u0661\u0662"), 12},  // Arabic-Indic digits one and two
      {T("0.1"), 0.1},
      {N, 0},
      {B(true), 1},
      {B(false), 0},
      {I(9007199254740993), 9007199254740992.0},
      {F(-0.0), -0.0},
  };
  for (const auto& c : cases) {
    EXPECT_PRED2(same_number, to_number(c.in), c.want) << describe(c.in);
    EXPECT_PRED2(same_number, nz(c.in), c.want) << describe(c.in);
  }
}

TEST(ExprValue, HexTextTooLargeForARealOverflows) {
  EXPECT_THROW(to_number(T("0x" + std::string(256, 'f'))), ExprOverflow);
  EXPECT_TRUE(std::isfinite(to_number(T("0x" + std::string(255, 'f')))));
  // Leading zeros do not count toward the size.
  EXPECT_EQ(to_number(T("0x" + std::string(400, '0') + "1")), 1.0);
  // Correct rounding of long hexadecimal numbers: 2^53 + 1 rounds to even.
  EXPECT_EQ(to_number(T("0x20000000000001")), 9007199254740992.0);
  EXPECT_EQ(to_number(T("0x20000000000003")), 9007199254740996.0);
}

TEST(ExprValue, NumOf) {
  const NumCase cases[] = {
      {N, kNaN},          {T(""), kNaN},        {T("   "), kNaN},     {T(" 2,5 "), 2.5},
      {T("1,5e3"), 1500}, {T("1.234,5"), kNaN}, {T("1,234,5"), kNaN}, {I(7), 7},
      {B(true), 1},       {T("abc"), kNaN},     {F(-1.5), -1.5},
  };
  for (const auto& c : cases) EXPECT_PRED2(same_number, num_of(c.in), c.want) << describe(c.in);
}

TEST(ExprValue, JsStr) {
  const std::pair<Value, std::string> cases[] = {
      {F(3.0), "3"},
      {F(-3.0), "-3"},
      {F(-0.0), "0"},
      {F(100.0), "100"},
      {F(1e20), "100000000000000000000"},
      {F(1e21), "1e+21"},
      {F(9.999e20), "999900000000000000000"},
      {F(1.2345678901234568e20), "123456789012345683968"},
      {F(1152921504606846976.0), "1152921504606846976"},
      {F(123.456), "123.456"},
      {F(0.1 + 0.2), "0.30000000000000004"},
      {F(3.0000000000000004e-5), "0.000030000000000000004"},
      {F(-1.2345e-5), "-0.000012345"},
      {F(0.00001), "0.00001"},
      {F(1.5e-6), "0.0000015"},
      {F(1e-6), "0.000001"},
      {F(1e-7), "1e-7"},
      {F(-2.5e-8), "-2.5e-8"},
      {F(1.2345e25), "1.2345e+25"},
      {F(1.7976931348623157e308), "1.7976931348623157e+308"},
      {F(5e-324), "5e-324"},
      {F(kNaN), "NaN"},
      {F(kInf), "Infinity"},
      {F(-kInf), "-Infinity"},
      {I(-9223372036854775807 - 1), "-9223372036854775808"},
      {I(42), "42"},
      {N, "null"},
      {B(true), "true"},
      {B(false), "false"},
      {T("abc"), "abc"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(js_str(v), want) << describe(v);
  EXPECT_EQ(txt(N), "");
  EXPECT_EQ(txt(F(2.5)), "2.5");
}

TEST(ExprValue, Truthy) {
  for (const Value& v : {T("0"), T("false"), T(" "), F(-kInf), F(0.5), I(-1), B(true)}) {
    EXPECT_TRUE(truthy(v)) << describe(v);
  }
  for (const Value& v : {T(""), F(0), F(-0.0), F(kNaN), N, I(0), B(false)}) {
    EXPECT_FALSE(truthy(v)) << describe(v);
  }
}

TEST(ExprValue, LooseEquality) {
  const std::tuple<Value, Value, bool> cases[] = {
      {N, N, true},
      {N, F(0), false},
      {N, B(false), false},
      {N, T(""), false},
      {B(true), F(1), true},
      {B(true), T("1"), true},
      {B(true), T("true"), false},
      {T("1.0"), F(1), true},
      {F(0), T(""), true},
      {F(0), T("   "), true},
      {B(false), T(""), true},
      {B(false), T("0"), true},
      {T("a"), T("A"), false},
      {F(kNaN), F(kNaN), false},
      {T("0x10"), F(16), true},
      {I(9007199254740992), I(9007199254740993), true},
      {F(-0.0), F(0), true},
      {I(3), F(3.0), true},
      {T("1"), T("1.0"), false},
  };
  for (const auto& [a, b, want] : cases) {
    EXPECT_EQ(loose_eq(a, b), want) << describe(a) << " == " << describe(b);
    EXPECT_EQ(loose_eq(b, a), want) << describe(b) << " == " << describe(a);
  }
}

TEST(ExprValue, RelationalComparison) {
  EXPECT_TRUE(cmp(CmpOp::Lt, T("10"), T("9")));
  EXPECT_FALSE(cmp(CmpOp::Lt, T("10"), F(9)));
  EXPECT_TRUE(cmp(CmpOp::Ge, B(true), F(1)));
  EXPECT_TRUE(cmp(CmpOp::Le, N, F(0)));
  EXPECT_TRUE(cmp(CmpOp::Lt, T(""), F(1)));
  // Code-point order, not UTF-16 order: U+FFFF sorts below U+10000.
  EXPECT_TRUE(cmp(CmpOp::Lt, T("\uffff"), T("\U00010000")));
  EXPECT_TRUE(cmp(CmpOp::Lt, T("ab"), T("abc")));
  for (CmpOp op : {CmpOp::Gt, CmpOp::Lt, CmpOp::Ge, CmpOp::Le}) {
    EXPECT_FALSE(cmp(op, F(kNaN), F(1)));
    EXPECT_FALSE(cmp(op, F(1), F(kNaN)));
    EXPECT_FALSE(cmp(op, T("abc"), F(1)));
  }
}

TEST(ExprValue, SameValue) {
  const std::tuple<Value, Value, bool> cases[] = {
      {F(1), F(1.0), true},        {I(1), F(1.0), true},
      {F(1), T("1.0"), true},      {T("1"), T(" 1 "), true},
      {T("1e3"), F(1000), true},   {T("0x10"), F(16), true},
      {B(true), T("TRUE"), true},  {B(true), T("true"), true},
      {B(true), T("1"), true},     {B(true), F(1), true},
      {B(true), T("yes"), false},  {B(false), T(""), true},
      {B(false), T("  "), true},   {B(false), T("FALSE"), true},
      {B(false), F(0), true},      {F(kNaN), F(kNaN), true},
      {F(kNaN), T("NaN"), true},   {F(kInf), T("Infinity"), true},
      {T(" "), F(0), false},       {N, N, true},
      {N, T(""), false},           {N, F(0), false},
      {T("abc"), T("ABC"), false}, {T("abc"), T("abc"), true},
  };
  for (const auto& [a, b, want] : cases) {
    EXPECT_EQ(same_value(a, b), want) << describe(a) << " ~ " << describe(b);
    EXPECT_EQ(same_value(b, a), want) << describe(b) << " ~ " << describe(a);
  }
}

TEST(ExprValue, IntegerConversions) {
  const std::pair<double, std::int32_t> i32[] = {
      {4294967296.0, 0},
      {2147483647.9, 2147483647},
      {2147483648.0, -2147483648},
      {-2147483649.0, 2147483647},
      {1e20, 1661992960},
      {kNaN, 0},
      {kInf, 0},
      {-kInf, 0},
      {-0.0, 0},
      {-1.5, -1},
  };
  for (const auto& [v, want] : i32) EXPECT_EQ(to_int32(v), want) << v;

  const std::pair<Value, double> i[] = {
      {T("3,7"), 3}, {T("1e10"), 1e10}, {B(true), 1},       {F(-2.9), -2},
      {N, 0},        {T("x"), 0},       {T("Infinity"), 0},
  };
  for (const auto& [v, want] : i) EXPECT_EQ(int32(v), want) << describe(v);

  EXPECT_EQ(int_arg(kInf), 1000000000000);
  EXPECT_EQ(int_arg(-kInf), -1000000000000);
  EXPECT_EQ(int_arg(kNaN), 0);
  EXPECT_EQ(int_arg(-2.7), -2);
  EXPECT_EQ(int_arg(1e13), 10000000000000);
  EXPECT_EQ(int_arg(1e300), std::numeric_limits<std::int64_t>::max());
}

TEST(ExprValue, GuardedArithmetic) {
  const std::tuple<char, double, double, double> cases[] = {
      {'%', 5, 0, kNaN},          {'%', 5, kInf, 5},
      {'%', kInf, 2, kNaN},       {'%', 0, kInf, 0},
      {'%', -1, 1, -0.0},         {'%', 5.5, 2, 1.5},
      {'%', -5.5, 2, -1.5},       {'%', 5, -3, 2},
      {'%', kNaN, 1, kNaN},       {'/', 1, 0, kInf},
      {'/', -1, 0, -kInf},        {'/', 1, -0.0, -kInf},
      {'/', -kInf, -0.0, kInf},   {'/', 0, 0, kNaN},
      {'/', kNaN, 0, kNaN},       {'/', kInf, 0, kInf},
      {'/', 1e308, 1e-308, kInf}, {'/', kInf, kInf, kNaN},
      {'/', 7, 2, 3.5},           {'^', 2, 10, 1024},
      {'^', kNaN, 0, 1},          {'^', kNaN, -0.0, 1},
      {'^', 1, kNaN, kNaN},       {'^', -8, 1.0 / 3, kNaN},
      {'^', 0, -1, kNaN},         {'^', -0.0, -1, kNaN},
      {'^', 0, -kInf, kInf},      {'^', 10, 400, kInf},
      {'^', -10, 401, -kInf},     {'^', -10, 400, kInf},
      {'^', 1, kInf, 1},          {'^', -1, kInf, 1},
      {'^', -1, -kInf, 1},        {'^', 2, -1100, 0},
      {'^', -kInf, -1, -0.0},     {'^', -2, 3, -8},
      {'^', 2, kInf, kInf},       {'^', 0.5, kInf, 0},
  };
  for (const auto& [op, a, b, want] : cases) {
    const double got = op == '%' ? mod_op(a, b) : op == '/' ? div_op(a, b) : pow_op(a, b);
    EXPECT_PRED2(same_number, got, want) << a << ' ' << op << ' ' << b;
  }
}

TEST(ExprValue, JsonRoundTrip) {
  for (const Value& v : {N, B(true), I(-5), F(2.5), T("ção")}) {
    EXPECT_TRUE(identical(from_json(to_json(v)), v)) << describe(v);
  }
  EXPECT_TRUE(identical(from_json(nlohmann::ordered_json::parse("18446744073709551615")),
                        F(18446744073709551615.0)));
  EXPECT_TRUE(identical(from_json(nlohmann::ordered_json::parse("[1,\"a\"]")), T("[1,\"a\"]")));
}

}  // namespace
}  // namespace ox::tags::expr
