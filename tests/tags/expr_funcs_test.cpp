// The built-in functions: logic, conversion, bit, quality, math, text and
// number formatting, with their domain errors and the bounds on the texts
// they build.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <span>
#include <string>

#include "orvantix/tags/expr.hpp"
#include "tests/tags/expr_test_util.hpp"

namespace ox::tags::expr {
namespace {

using namespace test;

struct Case {
  std::string_view text;
  Value want;
};

void expect_cases(std::span<const Case> cases, Getter& g) {
  for (const auto& c : cases) {
    try {
      const Value got = eval(c.text, g);
      EXPECT_TRUE(identical(got, c.want))
          << c.text << " gave " << describe(got) << ", expected " << describe(c.want);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.text << " failed: " << e.what();
    }
  }
}

void expect_cases(std::span<const Case> cases) {
  TableGetter g;
  expect_cases(cases, g);
}

TEST(ExprFuncs, Logic) {
  const Case cases[] = {
      {"if(true, 1, toInt('x'))", F(1)},
      {"if(null, 1, 2)", F(2)},
      {"if('0', 'a', 'b')", T("a")},
      {"try(toInt('x'), -1)", F(-1)},
      {"try(5, toInt('x'))", F(5)},
      {"try(format(5, 101), 'x')", T("x")},
      {"switch('b', 'a', 'b', 10, 20, 0)", F(20)},
      {"switch('z', 'a', 'b', 10, 20, 0)", F(0)},
      {"switch(1, '1.0', 1, 'first', 'second', 'none')", T("first")},
      {"switch(true, 'TRUE', 'x', 'y')", T("x")},
      {"switch(null, '', 0, 'a', 'b', 'c')", T("c")},
      {"switch(0/0, 'NaN', 'nan', 'outro')", T("nan")},
      {"switch(' ', 0, 'zero', 'outro')", T("outro")},
      {"coalesce(null, '', 5)", T("")},
      {"coalesce(null, null)", N},
      {"coalesce(null, 0/0)", F(kNaN)},
      {"coalesce(null, false, 1)", B(false)},
      {"isNull(null)", B(true)},
      {"isNull('')", B(false)},
      {"isNull(0)", B(false)},
      {"isNull(0/0)", B(false)},
  };
  expect_cases(cases);
}

TEST(ExprFuncs, TryCatchesOnlyExpressionErrors) {
  // A failure of the fallback itself is not caught.
  const auto [msg, pos] = expr_error_of([] { eval("try(toInt('x'), toInt('y'))"); });
  EXPECT_EQ(msg, "toInt: \"y\" não é um número");
  EXPECT_EQ(pos, std::nullopt);
  // An overflow is not an expression error.
  TableGetter g{{"h", T("0x" + std::string(300, 'f'))}};
  EXPECT_THROW(eval("try({h} * 1, 0)", g), ExprOverflow);
}

TEST(ExprFuncs, Conversions) {
  const Case cases[] = {
      {"toInt(12.9)", F(12)},
      {"toInt(-12.9)", F(-12)},
      {"toInt('3,7')", F(3)},
      {"toInt(' 42 ')", F(42)},
      {"toInt(true)", F(1)},
      {"toInt(-0.5)", F(0.0)},
      {"toInt(1/0)", F(kInf)},
      {"toInt('')", N},
      {"toInt(null)", N},
      {"toInt(null, 5)", F(5)},
      {"toInt('', 0)", F(0)},
      {"toInt('abc', -1)", F(-1)},
      {"toInt('abc', null)", N},
      {"toInt('abc', 'x')", T("x")},
      {"toFloat('2,5')", F(2.5)},
      {"toFloat(1/0)", F(kInf)},
      {"toFloat(false)", F(0)},
      {"toFloat('1e3')", F(1000)},
      {"toFloat('x', 'y')", T("y")},
      {"toBool('Sim')", B(true)},
      {"toBool(' yes ')", B(true)},
      {"toBool('TRUE')", B(true)},
      {"toBool('on')", B(true)},
      {"toBool('1')", B(true)},
      {"toBool('\u017Fim')", B(true)},
      {"toBool(2)", B(true)},
      {"toBool(0/0)", B(true)},
      {"toBool(true)", B(true)},
      {"toBool('false')", B(false)},
      {"toBool('0')", B(false)},
      {"toBool('não')", B(false)},
      {"toBool('1.0')", B(false)},
      {"toBool('')", B(false)},
      {"toBool(0)", B(false)},
      {"toBool(-0)", B(false)},
      {"toBool(null)", B(false)},
      {"toStr(null)", T("")},
      {"toStr(1.50)", T("1.5")},
      {"toStr(true)", T("true")},
  };
  expect_cases(cases);

  const std::pair<std::string_view, std::string_view> errors[] = {
      {"toInt('abc')", "toInt: \"abc\" não é um número"},
      {"toFloat('   ')", "toFloat: \"   \" não é um número"},
      {"toFloat('1.234,5')", "toFloat: \"1.234,5\" não é um número"},
      {"toInt(0/0)", "toInt: \"NaN\" não é um número"},
  };
  for (const auto& [text, msg] : errors) {
    const auto [got, pos] = expr_error_of([&] { eval(text); });
    EXPECT_EQ(got, msg) << text;
    EXPECT_EQ(pos, std::nullopt) << text;
  }
}

TEST(ExprFuncs, Bits) {
  const Case cases[] = {
      {"getBit(5, 0)", B(true)},
      {"getBit(5, 2)", B(true)},
      {"getBit(5, 1)", B(false)},
      {"getBit(-1, 31)", B(true)},
      {"getBit(1, 32)", B(true)},
      {"getBit(2.9, 1)", B(true)},
      {"getBit(-2147483648, -1)", B(true)},
      {"getBit('abc', 0)", B(false)},
      {"getBit('3,9', 1)", B(true)},
      {"bitsToIndex(0)", I(-1)},
      {"bitsToIndex(1)", I(0)},
      {"bitsToIndex(12)", I(2)},
      {"bitsToIndex(-2147483648)", I(31)},
      {"bitsToIndex(4294967296)", I(-1)},
      {"bitsToIndex(null)", I(-1)},
  };
  expect_cases(cases);
}

TEST(ExprFuncs, QualityAndAlarmPriority) {
  TableGetter g{
      {"G.Quality", T("Good")},          {"U.Quality", T("Uncertain")},
      {"Bd.Quality", T("Bad")},          {"F39.AlarmPriority", F(3.9)},
      {"Fm39.AlarmPriority", F(-3.9)},   {"T4.AlarmPriority", T("4")},
      {"T25.AlarmPriority", T("2.5")},   {"Nan.AlarmPriority", F(kNaN)},
      {"Tr.AlarmPriority", B(true)},     {"Fa.AlarmPriority", B(false)},
      {"Us.AlarmPriority", T(" 1_0 ")},  {"Uu.AlarmPriority", T("1__0")},
      {"Ar.AlarmPriority", T("\u0663")}, {"I5.AlarmPriority", I(5)},
      {"Em.AlarmPriority", T("")},       {"Abc.AlarmPriority", T("abc")},
      {"Inf.AlarmPriority", F(kInf)},    {"Big.AlarmPriority", T("99999999999999999999")},
  };
  const Case cases[] = {
      {"isGood({G})", B(true)},
      {"isGood({U})", B(false)},
      {"isBad({U})", B(false)},
      {"isBad({Bd})", B(true)},
      {"tagQuality({U})", T("Uncertain")},
      {"tagQuality({G.Value})", T("Good")},
      {"tagQuality({Missing})", T("Bad")},
      {"isGood({Missing})", B(false)},
      {"isBad({Missing})", B(false)},
      {"isGood('Good')", B(true)},
      {"isGood('good')", B(false)},
      {"alarmPriority({Missing})", I(0)},
      {"alarmPriority({F39})", I(3)},
      {"alarmPriority({Fm39})", I(-3)},
      {"alarmPriority({T4})", I(4)},
      {"alarmPriority({T25})", I(0)},
      {"alarmPriority({Nan})", I(0)},
      {"alarmPriority({Tr})", I(1)},
      {"alarmPriority({Fa})", I(0)},
      {"alarmPriority({Us})", I(10)},
      {"alarmPriority({Uu})", I(0)},
      {"alarmPriority({Ar})", I(3)},
      {"alarmPriority({I5})", I(5)},
      {"alarmPriority({Em})", I(0)},
      {"alarmPriority({Abc})", I(0)},
  };
  expect_cases(cases, g);
  EXPECT_THROW(eval("alarmPriority({Inf})", g), ExprOverflow);
  EXPECT_THROW(eval("alarmPriority({Big})", g), ExprOverflow);
}

TEST(ExprFuncs, NowGivesWholeMilliseconds) {
  const auto ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto before = ms();
  const Value v = eval("now()");
  const auto after = ms();
  ASSERT_TRUE(v.is_int());
  EXPECT_GE(v.as_int(), before);
  EXPECT_LE(v.as_int(), after);
}

TEST(ExprFuncs, Math) {
  const Case cases[] = {
      {"abs('-3')", F(3)},
      {"abs(null)", F(0)},
      {"abs(-0)", F(0.0)},
      {"abs(-1/0)", F(kInf)},
      {"abs(0/0)", F(kNaN)},
      {"pow(null, 2)", F(0)},
      {"pow('2', '3')", F(8)},
      {"pow(0, -1)", F(kNaN)},
      {"exp(1000)", F(kInf)},
      {"exp(710)", F(kInf)},
      {"exp(-1000)", F(0)},
      {"exp(null)", F(1)},
      {"exp('1')", F(2.718281828459045)},
      {"exp('abc')", F(kNaN)},
      {"clamp(15, 0, 10)", F(10)},
      {"clamp(-3, 0, 10)", F(0)},
      {"clamp(5, 10, 0)", F(0)},
      {"clamp(null, 1, 10)", F(1)},
      {"clamp('abc', 0, 10)", F(kNaN)},
      {"clamp(5, 0, 0/0)", F(kNaN)},
      {"log(0)", F(-kInf)},
      {"log(null)", F(-kInf)},
      {"log(-1)", F(kNaN)},
      {"log('abc')", F(kNaN)},
      {"log(1)", F(0)},
      {"log(1/0)", F(kInf)},
      {"log10('100')", F(2)},
      {"log10(-0)", F(-kInf)},
      {"sqrt(-4)", F(kNaN)},
      {"sqrt('')", F(0)},
      {"sqrt(true)", F(1)},
      {"sqrt(1/0)", F(kInf)},
      {"floor(-0.5)", F(-1)},
      {"floor(-0)", F(0.0)},
      {"ceil(-0.5)", F(0.0)},
      {"floor('abc')", F(kNaN)},
      {"floor(1/0)", F(kInf)},
      {"ceil(-1/0)", F(-kInf)},
      {"ceil('2.1')", F(3)},
      {"round(2.5)", F(3)},
      {"round(-2.5)", F(-2)},
      {"round(-0.5)", F(0.0)},
      {"round(-0.4)", F(0.0)},
      {"round(0.49999999999999994)", F(1)},
      {"round(1.005, 2)", F(1)},
      {"round(2.675, 2)", F(2.68)},
      {"round(1234.5678, -2)", F(1200)},
      {"round(3.14159, '2')", F(3.14)},
      {"round(null, 2)", F(0)},
      {"round(2.5, null)", F(3)},
      {"round(5, 400)", F(kNaN)},
      {"round(5, -400)", F(kNaN)},
      {"round(5, 'abc')", F(kNaN)},
      {"round(1/0)", F(kInf)},
      {"min(3, '1', true)", F(1)},
      {"min(2, 'abc')", F(kNaN)},
      {"max(null, -5)", F(0)},
      {"min('7')", F(7)},
      {"min(0, -0)", F(0.0)},
      {"max(-0, 0)", F(-0.0)},
      {"max(1, 1/0, 3)", F(kInf)},
      {"sin(0)", F(0)},
      {"cos(1/0)", F(kNaN)},
      {"tan('abc')", F(kNaN)},
      {"sin(true)", F(std::sin(1.0))},
      {"cos(0)", F(1)},
  };
  expect_cases(cases);
}

TEST(ExprFuncs, Text) {
  const Case cases[] = {
      {"concat('a', null, 1.5, true)", T("a1.5true")},
      {"concat(1)", T("1")},
      {"len(null)", I(0)},
      {"len(123)", I(3)},
      {"len('\U0001F600')", I(1)},
      {"len('ção')", I(3)},
      {"upper('straße')", T("STRASSE")},
      {"upper(null)", T("")},
      {"lower('ÀÉ')", T("àé")},
      {"lower('ΣΑΣ')", T("σας")},
      {"trim('\u00a0\tx\n')", T("x")},
      {"trim('\u001cx\u001f\u3000')", T("x")},
      {"trim('\ufeffx ')", T("\ufeffx")},
      {"trim(' \u200bx')", T("\u200bx")},
      {"trim(5)", T("5")},
      {"left('abcdef', 2)", T("ab")},
      {"right('abcdef', 2)", T("ef")},
      {"left('abcdef', 10)", T("abcdef")},
      {"right('abcdef', 1/0)", T("abcdef")},
      {"left('abcdef', -1)", T("")},
      {"right('abcdef', 0)", T("")},
      {"left('abcdef', null)", T("")},
      {"right('abcdef', 'abc')", T("")},
      {"left('abcdef', 2.9)", T("ab")},
      {"left(12345, 2)", T("12")},
      {"left('çã\U0001F600x', 3)", T("çã\U0001F600")},
      {"right('çã\U0001F600x', 2)", T("\U0001F600x")},
      {"substring('abcdef', 1, 3)", T("bc")},
      {"substring('abcdef', 3, 1)", T("bc")},
      {"substring('abcdef', 2)", T("cdef")},
      {"substring('abcdef', 2, null)", T("cdef")},
      {"substring('abcdef', 2, '')", T("ab")},
      {"substring('abcdef', -2, 2)", T("ab")},
      {"substring('abcdef', 4, 100)", T("ef")},
      {"substring('abcdef', 1.7, 3.9)", T("bc")},
      {"substring('aç\U0001F600b', 1, 3)", T("ç\U0001F600")},
      {"replace('a-b-a', 'a', 'x')", T("x-b-x")},
      {"replace('aaa', 'aa', 'b')", T("ba")},
      {"replace('abc', '', 'x')", T("abc")},
      {"replace('abc', 'b', null)", T("ac")},
      {"replace('a$b', '$', '$&')", T("a$&b")},
      {"replace(1.5, '.', ',')", T("1,5")},
      {"split('a,b,c', ',', 1)", T("b")},
      {"split('a,b,c', ',')", T("a")},
      {"split('a,b,c', ',', '2')", T("c")},
      {"split('a,b,c', ',', 3)", T("")},
      {"split('a,b,c', ',', -1)", T("")},
      {"split('a,b,c', ',', 1.5)", T("")},
      {"split('a,b,c', ',', 0/0)", T("")},
      {"split('a,,c', ',', 1)", T("")},
      {"split('a,,c', ',', 2)", T("c")},
      {"split('abc', '', 1)", T("b")},
      {"split('ç\U0001F600', '', 1)", T("\U0001F600")},
      {"split('', ',', 0)", T("")},
      {"split('a::b', '::', 1)", T("b")},
      {"split('a,b', ',', null)", T("a")},
      {"indexOf('abcabc', 'c')", I(2)},
      {"indexOf('abc', 'x')", I(-1)},
      {"indexOf('abc', '')", I(0)},
      {"indexOf('aBc', 'b')", I(-1)},
      {"indexOf('ção', 'o')", I(2)},
  };
  expect_cases(cases);
}

TEST(ExprFuncs, Format) {
  const Case cases[] = {
      {"format(1.005, 2)", T("1.00")},
      {"format(0.125, 2)", T("0.13")},
      {"format(1.45, 1)", T("1.4")},
      {"format(2.5)", T("3")},
      {"format(-2.5)", T("-3")},
      {"format(0.5)", T("1")},
      {"format(1234.5678, 2)", T("1234.57")},
      {"format(0.1, 20)", T("0.10000000000000000555")},
      {"format(1.5, 30)", T("1.5" + std::string(29, '0'))},
      {"format(1e20, 2)", T("100000000000000000000.00")},
      {"format(1e21, 2)", T("1e+21")},
      {"format(-1/0, 2)", T("-Infinity")},
      {"format(999.995, 2)", T("1000.00")},
      {"format(9.5)", T("10")},
      {"format(99.96, 1)", T("100.0")},
      {"format(-0.001, 2)", T("-0.00")},
      {"format(-0, 2)", T("0.00")},
      {"format(5e-324, 2)", T("0.00")},
      {"format('', 2)", T("0.00")},
      {"format(null, 2)", T("")},
      {"format('abc', 2)", T("")},
      {"format('3,5', 1)", T("")},
      {"format(true)", T("1")},
      {"format(5, 2.9)", T("5.00")},
      {"format(5, 'x')", T("5")},
      {"format(5, null)", T("5")},
      {"format(null, 500)", T("")},
      {"format('abc', 500)", T("")},
  };
  expect_cases(cases);
  const Value hundred = eval("format(1/3, 100)");
  ASSERT_TRUE(hundred.is_text());
  EXPECT_EQ(hundred.as_text().size(), 102u);
  EXPECT_TRUE(hundred.as_text().starts_with("0.333333333333333314829616256247"));
  for (std::string_view text : {"format(5, 101)", "format(5, -1)", "format(5, 1/0)"}) {
    const auto [msg, pos] = expr_error_of([&] { eval(text); });
    EXPECT_EQ(msg, "format: casas decimais de 0 a 100") << text;
    EXPECT_EQ(pos, std::nullopt);
  }
}

TEST(ExprFuncs, NumberFormat) {
  const Case cases[] = {
      {"numberFormat(3.14159, '0.##')", T("3,14")},
      {"numberFormat(2, '0.##')", T("2")},
      {"numberFormat(1.5, '0.##')", T("1,5")},
      {"numberFormat(1234.5, '#,##0.00')", T("1.234,50")},
      {"numberFormat(1234567.891, '#,##0.00')", T("1.234.567,89")},
      {"numberFormat(-1234.5, '#,##0')", T("-1.235")},
      {"numberFormat(0.256, '0.0%')", T("25,6%")},
      {"numberFormat(0.5, ' 0% ')", T("50%")},
      {"numberFormat(0.5, '%0')", T("1")},
      {"numberFormat(12.3456, '0.0#')", T("12,35")},
      {"numberFormat(12, '0.0#')", T("12,0")},
      {"numberFormat(5, '000.0')", T("005,0")},
      {"numberFormat(5, '0,000')", T("0.005")},
      {"numberFormat(0.5, '#.##')", T("0,5")},
      {"numberFormat(5, '0.00 kg')", T("5,00")},
      {"numberFormat(1234, '#.##,##')", T("1234")},
      {"numberFormat(3.7, '')", T("4")},
      {"numberFormat(3.7, null)", T("4")},
      {"numberFormat('3,5', '0.00')", T("3,50")},
      {"numberFormat(-0.001, '0.00')", T("0,00")},
      {"numberFormat(-0.006, '0.00')", T("-0,01")},
      {"numberFormat(null, '0')", T("")},
      {"numberFormat('', '0')", T("")},
      {"numberFormat('abc', '0')", T("")},
      {"numberFormat(1/0, '0.0%')", T("\u221E%")},
      {"numberFormat(-1/0, '0')", T("-\u221E")},
      {"numberFormat(7, '0000000000000000000000000')", T("000000000000000000007")},
      {"numberFormat(1.005, '0.00')", T("1,01")},
      {"numberFormat(2.675, '0.00')", T("2,68")},
      {"numberFormat(999.996, '#,##0.00')", T("1.000,00")},
      {"numberFormat(1e21, '#,##0')", T("1.000.000.000.000.000.000.000")},
      {"numberFormat(1.5e-7, '0.########')", T("0,00000015")},
      {"numberFormat(0, '0.00')", T("0,00")},
  };
  expect_cases(cases);
}

TEST(ExprFuncs, ThreeWaysOfRounding) {
  const std::tuple<std::string_view, Value, std::string_view, std::string_view> rows[] = {
      {"1.005", F(1), "1.00", "1,01"},
      {"2.675", F(2.68), "2.67", "2,68"},
      {"-0.001", F(0.0), "-0.00", "0,00"},
  };
  for (const auto& [x, r, f, nf] : rows) {
    EXPECT_TRUE(identical(eval(fmt::format("round({}, 2)", x)), r)) << x;
    EXPECT_TRUE(identical(eval(fmt::format("format({}, 2)", x)), T(std::string(f)))) << x;
    EXPECT_TRUE(identical(eval(fmt::format("numberFormat({}, '0.00')", x)), T(std::string(nf))))
        << x;
  }
}

TEST(ExprFuncs, TextsAreBounded) {
  const std::string big(600 * 1024, 'a');
  TableGetter g{{"big", T(big)}, {"pattern", T("0." + std::string(MAX_TEXT_BYTES + 1, '0'))}};
  // ŉ takes two bytes and upper-cases to three.
  std::string napos;
  for (int i = 0; i < 400 * 1024; ++i) napos += "\u0149";
  g.set("napos", T(napos));
  const char* amplify =
      "replace(replace(replace(replace(replace(replace(replace('aaaaaaaaaa', 'a', 'aaaaaaaaaa'), "
      "'a', 'aaaaaaaaaa'), 'a', 'aaaaaaaaaa'), 'a', 'aaaaaaaaaa'), 'a', 'aaaaaaaaaa'), 'a', "
      "'aaaaaaaaaa'), 'a', 'aaaaaaaaaa')";
  for (std::string_view text :
       {std::string_view(amplify), std::string_view("{big} + {big}"),
        std::string_view("'x' + {big} + 1 + {big}"), std::string_view("concat({big}, {big})"),
        std::string_view("upper({napos})"), std::string_view("numberFormat(1, {pattern})")}) {
    const auto [msg, pos] = expr_error_of([&] { eval(text, g); });
    EXPECT_EQ(msg, TEXT_TOO_LONG) << text;
    EXPECT_EQ(pos, std::nullopt);
  }
  // The limit is an expression error, so try turns it into its fallback.
  EXPECT_TRUE(identical(eval("try({big} + {big}, 'curto')", g), T("curto")));
  // Texts up to the limit are fine.
  const Value joined = eval("{big} + left({big}, 1000)", g);
  ASSERT_TRUE(joined.is_text());
  EXPECT_EQ(joined.as_text().size(), big.size() + 1000);
  const Value five = eval(
      "replace(replace(replace(replace(replace('a', 'a', 'aaaaaaaaaa'), 'a', "
      "'aaaaaaaaaa'), 'a', 'aaaaaaaaaa'), 'a', 'aaaaaaaaaa'), 'a', 'aaaaaaaaaa')");
  ASSERT_TRUE(five.is_text());
  EXPECT_EQ(five.as_text().size(), 100000u);
}

}  // namespace
}  // namespace ox::tags::expr
