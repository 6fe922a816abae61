// The expression compiler: lexing, precedence and operators, the primary
// forms and what they ask of the getter, compile errors with their
// positions, nesting bounds and the compile cache.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <stdexcept>
#include <thread>

#include "orvantix/tags/expr.hpp"
#include "tests/tags/expr_test_util.hpp"

namespace ox::tags::expr {
namespace {

using namespace test;

struct EvalCase {
  std::string_view text;
  Value want;
};

void expect_cases(std::span<const EvalCase> cases, TableGetter& g) {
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

TEST(ExprCompile, OperatorsAndPrecedence) {
  TableGetter g{{"x", F(1)}, {"zero", F(0)}, {"five", F(5)}, {"i", I(7)}};
  const EvalCase cases[] = {
      // arithmetic in floating point
      {"0.1 + 0.2", F(0.30000000000000004)},
      {"10 - 4 - 3", F(3)},
      {"10 - 2 * 3", F(4)},
      {"(10 - 2) * 3", F(24)},
      {"2 * 3 % 4", F(2)},
      {"7 / 2", F(3.5)},
      {"1 / -0", F(-kInf)},
      {"-1 % 1", F(-0.0)},
      {"5 % -3", F(2)},
      {"{i} + 1", F(8)},
      {"'3' - 1", F(2)},
      {"'3' * '2'", F(6)},
      {"'a' - 1", F(kNaN)},
      {"'1,5' * 1", F(kNaN)},
      {"null + null", F(0)},
      {"true + true", F(2)},
      {"1e308 * 10", F(kInf)},
      {"(1/0) * 0", F(kNaN)},
      {"(-1/0) * -2", F(kInf)},
      {"(1/0) - (1/0)", F(kNaN)},
      // power: right-associative, binds tighter than the prefix operators
      {"2 ^ 3 ^ 2", F(512)},
      {"-2 ^ 2", F(-4)},
      {"2 ^ -1", F(0.5)},
      {"!1 ^ 2", B(false)},
      {"2 ^ 60", F(1152921504606846976.0)},
      // text joining
      {"'a' + null", T("a")},
      {"null + 'a'", T("a")},
      {"1 + 'a'", T("1a")},
      {"'a' + true + 2.5", T("atrue2.5")},
      {"'a' + 'b' + 'c'", T("abc")},
      // prefix operators
      {"!0", B(true)},
      {"!'0'", B(false)},
      {"!!null", B(false)},
      {"-'3'", F(-3)},
      {"-null", F(-0.0)},
      {"--1", F(1)},
      // comparison and equality
      {"'10' < '9'", B(true)},
      {"'10' < 9", B(false)},
      {"'b' >= 'a'", B(true)},
      {"'a' <= 'a'", B(true)},
      {"3 > 2 > 1", B(false)},
      {"1 < 2 == true", B(true)},
      {"null == 0", B(false)},
      {"null != 0", B(true)},
      {"'0x10' == 16", B(true)},
      {"{x} = 1", B(true)},
      {"1 == 1 != false", B(true)},
      // bitwise on 32-bit forms
      {"1 | 2 == 3", I(1)},
      {"5 & 3", I(1)},
      {"-1 | 0", I(-1)},
      {"4294967296 | 0", I(0)},
      {"null | 0", I(0)},
      {"'3,7' | 0", I(3)},
      {"2147483648 | 0", I(-2147483648)},
      {"1 + 2 > 2 & 1", I(1)},
      // logic gives an operand, not a boolean
      {"{zero} && {five}", F(0)},
      {"{zero} || {five}", F(5)},
      {"'a' || 'b'", T("a")},
      {"1 && 'b'", T("b")},
      {"0 || null", N},
      // conditional
      {"1 ? 2 : 3", F(2)},
      {"0 ? 2 : 3", F(3)},
      {"1 ? 0 ? 'a' : 'b' : 'c'", T("b")},
      {"0 ? 1 : 0 ? 2 : 3", F(3)},
      {"'' ? 1 : 2", F(2)},
      // numbers whose type is known when compiling take a faster road with
      // the same results
      {"-0 + -0", F(-0.0)},
      {"-0 - 0", F(-0.0)},
      {"'a' * 2 + 1", F(kNaN)},
      {"'4' / 2 + len('abc')", F(5)},
      {"len('abc')", I(3)},
      {"abs(-3) + 'x'", T("3x")},
      {"abs(-3) + {x}", F(4)},
      {"1 + 2 == 3", B(true)},
      {"0/0 == 0/0", B(false)},
      {"0/0 != 0/0", B(true)},
      {"0/0 < 1", B(false)},
      {"-0 == 0", B(true)},
      {"2 ^ 2 * 3 % 5 - 1", F(1)},
      {"min(1, 2) * 4 >= round(3.5)", B(true)},
      // literals
      {"1e21", F(1e21)},
      {"1E3", F(1000)},
      {".5", F(0.5)},
      {"1\u0662", F(12)},
      {"true", B(true)},
      {"false", B(false)},
      {"null", N},
      {"\"it's\"", T("it's")},
      {"'say \"x\"'", T("say \"x\"")},
      {"'a\nb'", T("a\nb")},
      {"''", T("")},
      {"1 // comment", F(1)},
      {"1 // comment\n + 2", F(3)},
      {"\u00a0 1\t+\r\n2 ", F(3)},
  };
  expect_cases(cases, g);
}

TEST(ExprCompile, LiteralsAreEvaluatedAtEveryRun) {
  // Nothing is folded at compile time: a failing operation of literals
  // fails at run time, not when compiling.
  const CompiledPtr c = compile_uncached("toInt('x')");
  TableGetter g;
  EXPECT_THROW(c->run(g), ExprError);
  EXPECT_THROW(c->run(g), ExprError);
}

struct ErrorCase {
  std::string_view text;
  std::string_view msg;
  std::int64_t pos;
};

TEST(ExprCompile, ErrorsCarryMessageAndPosition) {
  const ErrorCase cases[] = {
      {"", "expressão vazia", 0},
      {"   ", "expressão vazia", 0},
      {"// só comentário", "expressão vazia", 0},
      {"1 +", "expressão incompleta", 3},
      {"( 1", "falta \")\"", 3},
      {"1 ? 2", "falta \":\"", 5},
      {"1 ? 2 3", "esperado \":\" antes de \"3\"", 6},
      {"(1 2.50)", "esperado \")\" antes de \"2.5\"", 3},
      {"1 2", "sobrou: 2", 2},
      {"1)", "sobrou: )", 1},
      {"{a} 'x'", "sobrou: x", 4},
      {"'it''s'", "sobrou: s", 4},
      {"{a} {b}", "sobrou: b", 4},
      {"1.", "número inválido", 1},
      {". 5", "número inválido", 0},
      {"1e", "sobrou: e", 1},
      {"1.e5", "número inválido", 1},
      {"'abc", "falta fechar aspas", 0},
      {"1 + ) 'x", "falta fechar aspas", 6},
      {"\"abc'", "falta fechar aspas", 0},
      {"{a", "falta fechar }", 0},
      {"a # b", "caractere inesperado: #", 2},
      {"[default]x", "caractere inesperado: [", 0},
      {"1;", "caractere inesperado: ;", 1},
      {"1 }", "caractere inesperado: }", 2},
      {"'ção' + \u00e9", "caractere inesperado: \u00e9", 8},
      {"\U0001F600 + 1", "caractere inesperado: \U0001F600", 0},
      {"\u0662", "caractere inesperado: \u0662", 0},
      {"{x} === 1", "inesperado: ==", 6},
      {"4 / / 2", "inesperado: /", 4},
      {")", "inesperado: )", 0},
      {"+1", "inesperado: +", 0},
      {"{}", "tag vazia: {}", 0},
      {"1 + { // }", "tag vazia: {}", 4},
      {"{screen.Speed}",
       "{screen.Speed} só existe nas telas (o Server não tem Screen nem componentes)", 0},
      {"{[Session]User}",
       "{[Session]User}: Session Tags só existem nas telas (cada navegador tem o seu valor)", 0},
      {"foo(1)", "função desconhecida: foo", 0},
      {"TRUE", "função desconhecida: TRUE", 0},
      {"NaN", "função desconhecida: NaN", 0},
      {"Infinity", "função desconhecida: Infinity", 0},
      {"tag", "função desconhecida: tag", 0},
      {"tag()", "inesperado: )", 4},
      {"tag('a', 'b')", "esperado \")\" antes de \",\"", 7},
      {"tag(", "expressão incompleta", 4},
      {"abs", "falta \"(\" depois de abs", 3},
      {"abs 1", "falta \"(\" depois de abs", 4},
      {"abs(,1)", "inesperado: ,", 4},
      {"abs(1,)", "inesperado: )", 6},
      {"abs(1", "falta \")\"", 5},
      {"abs(1 2)", "esperado \")\" antes de \"2\"", 6},
      {"1 + max(1, abs())", "abs espera 1 argumento: abs(x)", 11},
      {"alarmPriority(1)",
       "alarmPriority: o primeiro argumento é uma tag entre chaves, ex.: "
       "alarmPriority({Bomba101/Falha})",
       0},
      {"alarmPriority()",
       "alarmPriority: o primeiro argumento é uma tag entre chaves, ex.: "
       "alarmPriority({Bomba101/Falha})",
       0},
      {"alarmPriority({A}, active)",
       "alarmPriority: o modo é 'active', 'unacked' ou 'acked' (entre aspas)", 19},
      {"alarmPriority({A}, 'high')",
       "alarmPriority: o modo é 'active', 'unacked' ou 'acked' (entre aspas)", 19},
      {"alarmPriority({A},", "alarmPriority: o modo é 'active', 'unacked' ou 'acked' (entre aspas)",
       0},
      {"alarmPriority({A}, 'active', 1)", "esperado \")\" antes de \",\"", 27},
      {"alarmPriority({A} + 1)", "esperado \")\" antes de \"+\"", 18},
      {"alarmPriority({screen.x})",
       "{screen.x} só existe nas telas (o Server não tem Screen nem componentes)", 14},
      {"isGood({template.x})",
       "{template.x} só existe nas telas (o Server não tem Screen nem componentes)", 7},
      {"isGood({[client]x})",
       "{[client]x}: Session Tags só existem nas telas (cada navegador tem o seu valor)", 7},
      {"isGood({a}, {b})", "isGood espera 1 argumento: isGood({tag})", 0},
  };
  for (const auto& c : cases) {
    const auto [msg, pos] = expr_error_of([&] { compile_uncached(c.text); });
    EXPECT_EQ(msg, c.msg) << c.text;
    EXPECT_EQ(pos, std::optional<std::int64_t>(c.pos)) << c.text;
  }
}

TEST(ExprCompile, ArgumentCountMessages) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abs()", "abs espera 1 argumento: abs(x)"},
      {"pow(1)", "pow espera 2 argumentos: pow(x, y)"},
      {"substring('a')", "substring espera pelo menos 2 argumentos: substring(texto, início, fim)"},
      {"format(1, 2, 3)", "format espera no máximo 2 argumentos: format(x, casas)"},
      {"now(1)", "now espera 0 argumentos: now()"},
      {"coalesce()", "coalesce espera pelo menos 1 argumento: coalesce(valor1, valor2, \u2026)"},
      {"round(1, 2, 3)", "round espera no máximo 2 argumentos: round(x, casas)"},
      {"toInt()", "toInt espera pelo menos 1 argumento: toInt(valor, seInválido)"},
      {"if(1, 2)", "if espera 3 argumentos: if(condição, seVerdadeiro, seFalso)"},
      {"try(1)", "try espera 2 argumentos: try(expressão, seErro)"},
      {"split('a')", "split espera pelo menos 2 argumentos: split(texto, separador, posição)"},
      {"numberFormat(1)", "numberFormat espera 2 argumentos: numberFormat(x, 'modelo')"},
      {"tagQuality()", "tagQuality espera 1 argumento: tagQuality({tag})"},
      {"switch(1, 2, 3)",
       "switch espera pelo menos 4 argumentos: switch(valor, caso1, caso2\u2026, resultado1, "
       "resultado2\u2026, senão)"},
      {"switch(1, 2, 3, 4, 5)",
       "switch: a quantidade de casos e de resultados tem que ser igual \u2013 switch(valor, "
       "caso1, caso2\u2026, resultado1, resultado2\u2026, senão)"},
  };
  for (const auto& [text, msg] : cases) {
    const auto [got, pos] = expr_error_of([&] { compile_uncached(text); });
    EXPECT_EQ(got, msg) << text;
    EXPECT_EQ(pos, std::optional<std::int64_t>(0)) << text;
  }
  EXPECT_NO_THROW(compile_uncached("switch(1, 2, 3, 4)"));
  EXPECT_NO_THROW(compile_uncached("switch(1, 2, 3, 4, 5, 6)"));
  EXPECT_NO_THROW(compile_uncached("max(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)"));
}

TEST(ExprCompile, PathsAndDynamicFlag) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"{a} + {b} + {a}", {"a", "b"}},
      {"{ //Pump/Speed// }", {"Pump/Speed"}},
      {"{// A //}", {" A "}},
      {"{Pump/Speed.Quality}", {"Pump/Speed.Quality"}},
      {"{[plant]Area/Motor}", {"[plant]Area/Motor"}},
      {"{Screen.Speed} + {screen.a.b}", {"Screen.Speed", "screen.a.b"}},
      {"isGood({Pump/Speed}) || isBad({Pump/Speed.Value})", {"Pump/Speed.Quality"}},
      {"isGood({Pump/Speed.MyProp})", {"Pump/Speed.MyProp.Quality"}},
      {"tagQuality({A.Quality})", {"A.Quality"}},
      {"isGood({A} + 1)", {"A"}},
      {"alarmPriority({Pump/Fault})", {"Pump/Fault.AlarmPriority"}},
      {"alarmPriority({Pump/Fault}, 'unacked')", {"Pump/Fault.AlarmUnackedPriority"}},
      {"alarmPriority({Pump/Fault}, ' ACKED ')", {"Pump/Fault.AlarmAckedPriority"}},
      {"alarmPriority({Pump/Fault}, '')", {"Pump/Fault.AlarmPriority"}},
      {"alarmPriority({Pump.AlarmAckedPriority})", {"Pump.AlarmPriority"}},
      {"tag('Pump/Speed')", {}},
      {"tag({Sel}) + {B}", {"Sel", "B"}},
      {"1 + 2", {}},
  };
  for (const auto& [text, paths] : cases) {
    const CompiledPtr c = compile_uncached(text);
    EXPECT_EQ(c->paths(), paths) << text;
    EXPECT_EQ(c->dynamic(), std::string_view(text).find("tag(") != std::string_view::npos) << text;
    EXPECT_EQ(c->text(), text);
  }
}

TEST(ExprCompile, GetterCallsFollowEvaluation) {
  using Calls = std::vector<std::pair<std::string, bool>>;
  {
    TableGetter g{{"A", F(1)}};
    EXPECT_TRUE(identical(eval("{A} + {A}", g), F(2)));
    EXPECT_EQ(g.calls, (Calls{{"A", false}, {"A", false}}));
  }
  {
    TableGetter g{{"Sel", T("Pump/Speed")}, {"Pump/Speed", F(42)}};
    EXPECT_TRUE(identical(eval("tag({Sel})", g), F(42)));
    EXPECT_EQ(g.calls, (Calls{{"Sel", false}, {"Pump/Speed", true}}));
  }
  for (const Value& sel : {N, T("")}) {
    TableGetter g{{"Sel", sel}};
    EXPECT_TRUE(identical(eval("tag({Sel})", g), N));
    EXPECT_EQ(g.calls, (Calls{{"Sel", false}}));
  }
  {
    TableGetter g{{"Sel", F(5)}};
    eval("tag({Sel})", g);
    EXPECT_EQ(g.calls, (Calls{{"Sel", false}, {"5", true}}));
  }
  {
    // A computed screen path is refused at run time, without a position.
    TableGetter g{{"Sel", T("screen.X")}};
    const auto [msg, pos] = expr_error_of([&] { eval("tag({Sel})", g); });
    EXPECT_EQ(msg, "{screen.X} só existe nas telas (o Server não tem Screen nem componentes)");
    EXPECT_EQ(pos, std::nullopt);
    EXPECT_TRUE(identical(eval("try(tag('[session]x'), 'fora')", g), T("fora")));
  }
  {
    TableGetter g{{"x", F(0)}, {"y", F(5)}};
    EXPECT_TRUE(identical(eval("{x} && {y}", g), F(0)));
    EXPECT_EQ(g.calls, (Calls{{"x", false}, {"y", false}}));
  }
  {
    TableGetter g{{"A", B(true)}, {"B", F(1)}, {"C", F(2)}};
    EXPECT_TRUE(identical(eval("if({A}, {B}, {C})", g), F(1)));
    EXPECT_EQ(g.calls, (Calls{{"A", false}, {"B", false}}));
  }
  {
    TableGetter g{{"c", F(0)}};
    eval("{c} ? {a} : {b}", g);
    EXPECT_EQ(g.calls, (Calls{{"c", false}, {"b", false}}));
  }
  {
    TableGetter g{{"Pump/Speed.Quality", T("Good")}};
    EXPECT_TRUE(identical(eval("isGood({Pump/Speed.Value})", g), B(true)));
    EXPECT_EQ(g.calls, (Calls{{"Pump/Speed.Quality", false}}));
  }
  {
    TableGetter g{{"Pump/Fault.AlarmUnackedPriority", I(4)}};
    EXPECT_TRUE(identical(eval("alarmPriority({Pump/Fault}, 'Unacked')", g), I(4)));
    EXPECT_EQ(g.calls, (Calls{{"Pump/Fault.AlarmUnackedPriority", false}}));
  }
  {
    TableGetter g;
    eval("true + false + null + 'x'", g);
    EXPECT_TRUE(g.calls.empty());
  }
  {
    // Both operands are read before either is converted, so a conversion
    // that fails still comes after the reads.
    TableGetter g{{"h", T("0x" + std::string(300, 'f'))}, {"x", F(1)}};
    EXPECT_THROW(eval("{h} - {x} * 2", g), ExprOverflow);
    EXPECT_EQ(g.calls, (Calls{{"h", false}, {"x", false}}));
  }
}

TEST(ExprCompile, GetterFailuresReachTheCaller) {
  auto get = GetterFn([](std::string_view path, bool) -> Value {
    if (path == "boom") throw std::runtime_error("leitura falhou");
    if (path == "bad") throw ExprError("caminho ruim");
    return Value(1.0);
  });
  const CompiledPtr c = compile_uncached("{ok} + {boom}");
  EXPECT_THROW(c->run(get), std::runtime_error);
  // try catches only ExprError.
  EXPECT_THROW(compile_uncached("try({boom}, 0)")->run(get), std::runtime_error);
  EXPECT_TRUE(identical(compile_uncached("try({bad}, 0)")->run(get), F(0)));
  // Both operands of "||" are evaluated, so a failing right side fails.
  EXPECT_THROW(compile_uncached("1 || {boom}")->run(get), std::runtime_error);
}

TEST(ExprCompile, NestingIsBounded) {
  const auto nested = [](std::string open, std::string close, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += "1";
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  // Usual depths compile and run.
  EXPECT_TRUE(identical(eval(nested("(", ")", 60)), F(1)));
  EXPECT_TRUE(identical(eval(nested("abs(", ")", 60)), F(1)));
  EXPECT_TRUE(identical(eval(nested("-", "", 100)), F(1)));
  // Deep input fails with a clear error instead of exhausting the stack.
  for (const std::string& text :
       {nested("(", ")", 50000), nested("-", "", 50000), nested("!", "", 300),
        nested("abs(", ")", 20000), nested("if(1,", ",0)", 20000), nested("1 ? ", " : 0", 20000),
        nested("tag(", ")", 20000)}) {
    const auto [msg, pos] = expr_error_of([&] { compile_uncached(text); });
    EXPECT_EQ(msg, NESTING_TOO_DEEP) << text.substr(0, 20);
    EXPECT_TRUE(pos.has_value());
  }
  std::string pow = "2";
  for (int i = 0; i < 50000; ++i) pow += "^2";
  EXPECT_EQ(expr_error_of([&] { compile_uncached(pow); }).first, NESTING_TOO_DEEP);
  // The error points at the token where the limit was passed.
  const std::string deep = nested("(", ")", 1000);
  const auto [msg, pos] = expr_error_of([&] { compile_uncached(deep); });
  ASSERT_TRUE(pos.has_value());
  EXPECT_GT(*pos, 0);
  EXPECT_LT(*pos, 1000);
  EXPECT_EQ(deep[static_cast<std::size_t>(*pos)], '(');
}

TEST(ExprCompile, LongLeftChainsEvaluateWithoutDeepRecursion) {
  std::string sum = "1";
  std::string text = "'x'";
  for (int i = 0; i < 100000; ++i) {
    sum += "+1";
    text += " + 'x'";
  }
  EXPECT_TRUE(identical(eval(sum), F(100001)));
  const Value joined = eval(text);
  ASSERT_TRUE(joined.is_text());
  EXPECT_EQ(joined.as_text().size(), 100001u);
  std::string logic = "0";
  for (int i = 0; i < 10000; ++i) logic += " || 0 && 1 | 2 == 2 < 3 - 1 * 4";
  EXPECT_NO_THROW(eval(logic));
}

TEST(ExprCompile, PositionsCountCodePoints) {
  const auto [msg, pos] = expr_error_of([] { compile_uncached("'\U0001F600\u00e7' + {}"); });
  EXPECT_EQ(msg, "tag vazia: {}");
  EXPECT_EQ(pos, std::optional<std::int64_t>(7));
  // Bytes that are not UTF-8 count one position each and never stop the lexer.
  const auto [msg2, pos2] = expr_error_of([] { compile_uncached("'\xff\xfe' + #"); });
  EXPECT_EQ(msg2, "caractere inesperado: #");
  EXPECT_EQ(pos2, std::optional<std::int64_t>(7));
}

class ExprCache : public ::testing::Test {
 protected:
  void SetUp() override { clear_cache(); }
  void TearDown() override {
    set_cache_limits(COMPILED_MAX, COMPILED_MAX_BYTES);
    clear_cache();
  }
};

TEST_F(ExprCache, SameTextGivesTheSameObject) {
  const CompiledPtr a = compile_expr("{a} * 2");
  const CompiledPtr b = compile_expr("{a} * 2");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(compile_expr("{a} * 2 ").get(), a.get());
  EXPECT_NE(compile_uncached("{a} * 2").get(), a.get());
}

TEST_F(ExprCache, FailuresAreNotCached) {
  compile_expr("1");
  const CacheStats before = cache_stats();
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(compile_expr("1 +"), ExprError);
    EXPECT_THROW(compile_expr(""), ExprError);
  }
  EXPECT_EQ(cache_stats().entries, before.entries);
  EXPECT_EQ(cache_stats().clears, before.clears);
}

TEST_F(ExprCache, EntryBoundEmptiesTheCache) {
  set_cache_limits(100, COMPILED_MAX_BYTES);
  const CompiledPtr first = compile_expr("0 + 0");
  for (int i = 1; i < 100; ++i) compile_expr(fmt::format("{} + 0", i));
  EXPECT_EQ(cache_stats().entries, 100u);
  const std::uint64_t clears = cache_stats().clears;
  compile_expr("{new}");
  EXPECT_EQ(cache_stats().entries, 1u);
  EXPECT_EQ(cache_stats().clears, clears + 1);
  EXPECT_EQ(cache_stats().dropped, 100u);
  // Objects handed out before the clear stay valid, and a new compile of
  // their text gives a new object.
  TableGetter g;
  EXPECT_TRUE(identical(first->run(g), F(0)));
  EXPECT_NE(compile_expr("0 + 0").get(), first.get());
}

TEST_F(ExprCache, SizeBoundCountsCompiledMemory) {
  // Few entries, but large ones: the byte bound empties the cache long
  // before the entry bound is reached.
  std::string big = "1";
  for (int i = 0; i < 2000; ++i) big += "+1";
  const std::size_t weight = compile_uncached(big)->memory_bytes();
  EXPECT_GT(weight, big.size());
  set_cache_limits(COMPILED_MAX, weight * 3);
  for (int i = 0; i < 3; ++i) compile_expr(big + fmt::format("+{}", i));
  EXPECT_LE(cache_stats().bytes, weight * 3);
  EXPECT_GE(cache_stats().clears, 1u);
  // A text whose compiled form alone passes the bound is returned, not kept.
  set_cache_limits(COMPILED_MAX, weight / 2);
  const CompiledPtr a = compile_expr(big);
  EXPECT_NE(compile_expr(big).get(), a.get());
  EXPECT_GE(cache_stats().not_stored, 2u);
}

TEST_F(ExprCache, ConcurrentCallersShareOneObject) {
  std::vector<std::thread> threads;
  std::vector<CompiledPtr> got(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const CompiledPtr c = compile_expr(fmt::format("{{a}} + {}", i % 50));
        if (i == 199) got[static_cast<std::size_t>(t)] = c;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& c : got) EXPECT_EQ(c.get(), got[0].get());
}

TEST(ExprPaths, SplitProp) {
  using P = std::optional<std::pair<std::string, std::string>>;
  const std::pair<std::string_view, P> cases[] = {
      {"Pump/Speed.Quality", P{{"Pump/Speed", "Quality"}}},
      {"Area.Sub.Value", P{{"Area.Sub", "Value"}}},
      {"[plant]A/B.MyProp_2", P{{"[plant]A/B", "MyProp_2"}}},
      {"A.V\u00e1lue", P{{"A", "V\u00e1lue"}}},
      {"A.Value\n", P{{"A", "Value"}}},
      {"Pump/Speed", std::nullopt},
      {"Pump/.Value", std::nullopt},
      {".Value", std::nullopt},
      {"Pump.2", std::nullopt},
      {"Pump .Value", std::nullopt},
      {"Pump\u00a0.Value", std::nullopt},
      {"Pump.", std::nullopt},
      {"A\nB.Value", std::nullopt},
      {"A.\u00e1b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(split_prop(path), want) << path;
  EXPECT_EQ(alarm_prop_index("AlarmAckedPriority"), 2);
  EXPECT_EQ(alarm_prop_index("Value"), std::nullopt);
  EXPECT_TRUE(is_tag_prop("FormatString"));
  EXPECT_FALSE(is_tag_prop("quality"));
}

TEST(ExprPaths, ScreenOnly) {
  const std::string screen = " só existe nas telas (o Server não tem Screen nem componentes)";
  const std::string session =
      ": Session Tags só existem nas telas (cada navegador tem o seu valor)";
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"screen.Speed", "{screen.Speed}" + screen},
      {"  template.T1 ", "{template.T1}" + screen},
      {"comp.Gauge1.value", "{comp.Gauge1.value}" + screen},
      {"[Session]User", "{[Session]User}" + session},
      {"[CLIENT]x", "{[CLIENT]x}" + session},
      {"[\u017Fession]x", "{[\u017Fession]x}" + session},
      {"[sess\u0131on]x", "{[sess\u0131on]x}" + session},
      {"Screen.Speed", std::nullopt},
      {"screen.a.b", std::nullopt},
      {"screen.", std::nullopt},
      {"screen.a b", std::nullopt},
      {"comp.1x.value", std::nullopt},
      {"comp.G.a.b", std::nullopt},
      {"[sessions]x", std::nullopt},
      {"x[session]", std::nullopt},
      {"Pump/Speed", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(screen_only(path), want) << path;
}

}  // namespace
}  // namespace ox::tags::expr
