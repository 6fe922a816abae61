// Evaluation of expression and reference tags: the input reader, the
// conversion of results and what recalc stores and announces.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/derived.hpp"
#include "orvantix/tags/engine.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::tags {
namespace {

class DerivedEvalTest : public ::testing::Test {
 protected:
  DerivedEvalTest() {
    add(R"({"path": "M", "kind": "memory", "datatype": "Float", "value": 5})");
    add(R"({"path": "Pasta/Vazia", "kind": "memory", "datatype": "Float"})");
    auto bad = add(R"({"path": "Ruim", "kind": "memory", "datatype": "Float", "value": 3, "eng_unit": "bar"})");
    engine.update(bad, nullptr, Quality::BAD);
    auto bad2 = add(R"({"path": "Ruim2", "kind": "memory", "datatype": "Float", "value": 4})");
    bad2->error = "sem comunicação";
    engine.update(bad2, nullptr, Quality::BAD);
    auto unc = add(R"({"path": "Incerta", "kind": "memory", "datatype": "Float", "value": 1})");
    unc->error = "valor antigo";
    engine.update(unc, nullptr, Quality::UNCERTAIN);
    add(R"({"path": "C", "kind": "memory", "datatype": "Int", "value": 2,
            "custom": {"limite": {"type": "number", "value": 80}}})");
    engine.set_alarm_pri(engine.get(std::string_view("C")), {3, 2, 1});
  }

  TagPtr add(std::string_view def, bool notify = true) { return engine.add_tag(json::parse(def), notify); }
  TagPtr expr_tag(const std::string& path, const std::string& code, const std::string& datatype = "Float") {
    return engine.add_tag(Json{{"path", path}, {"kind", "expression"}, {"datatype", datatype}, {"expression", code}});
  }

  TagEngine engine{json::parse(R"({"Normal": 1000})")};
  DerivedTags& dx = *engine.derived;
};

struct EvalCase {
  const char* code;
  const char* datatype;
  const char* value;    // JSON of the stored value
  Quality quality;
  const char* error;    // nullptr: no error
};

TEST_F(DerivedEvalTest, ResultsQualitiesAndMessages) {
  const std::string overflow = "'0x" + std::string(256, 'f') + "' * 1";
  const EvalCase cases[] = {
      {"{M} * 2", "Float", "10.0", Quality::GOOD, nullptr},
      {"{M} * 2", "Int", "10", Quality::GOOD, nullptr},
      {"{M} > 4", "Bool", "true", Quality::GOOD, nullptr},
      {"{M.Quality}", "String", "\"Good\"", Quality::GOOD, nullptr},
      // A missing tag: its Quality is "Bad" and its alarm priorities 0, with
      // Good quality; any other read of it is Bad.
      {"{Nao/Existe.Quality}", "String", "\"Bad\"", Quality::GOOD, nullptr},
      {"{Nao/Existe.AlarmAckedPriority}", "Int", "0", Quality::GOOD, nullptr},
      {"{Nao/Existe} + 1", "Float", "null", Quality::BAD, "tag não encontrada: Nao/Existe"},
      {"{Nao/Existe.Timestamp}", "Float", "null", Quality::BAD, "tag não encontrada: Nao/Existe.Timestamp"},
      // Property reads never lower the quality, even of a Bad tag.
      {"{Ruim.Name} + {Ruim.EngUnit} + {Ruim.Kind}", "String", "\"Ruimbarmemory\"", Quality::GOOD, nullptr},
      {"{Pasta/Vazia.Name} + {Pasta/Vazia.Path}", "String", "\"Vazia[default]Pasta/Vazia\"", Quality::GOOD, nullptr},
      {"{C.AlarmPriority} * 100 + {C.AlarmUnackedPriority} * 10 + {C.AlarmAckedPriority}", "Int", "321",
       Quality::GOOD, nullptr},
      {"{C.limite} + {C.DataType}", "String", "\"80Int\"", Quality::GOOD, nullptr},
      {"{C.Collection} + {C.Writable} + {C.Enabled}", "String", "\"defaulttruetrue\"", Quality::GOOD, nullptr},
      // Inputs without a Good value: their quality and message, the value kept
      // unless the result is Bad.
      {"{Pasta/Vazia} + 1", "Float", "1.0", Quality::UNCERTAIN, "[default]Pasta/Vazia: sem valor ainda"},
      {"{Incerta} + 1", "Float", "2.0", Quality::UNCERTAIN, "[default]Incerta: valor antigo"},
      {"{Incerta} + {Ruim}", "Float", "null", Quality::BAD, "[default]Ruim: qualidade Bad"},
      {"{Ruim2} + {Ruim}", "Float", "null", Quality::BAD, "[default]Ruim2: sem comunicação"},
      // Failures of the formula and of the conversion.
      {"{M} / 0", "Float", "null", Quality::BAD, "a conta não deu um número (divisão por zero ou valor inválido)"},
      {"'abc'", "Int", "null", Quality::BAD, "o resultado 'abc' não serve para Int"},
      {"\"it's\"", "Float", "null", Quality::BAD, "o resultado \"it's\" não serve para Float"},
      {"'a\tb\u00a0'", "Bool", "null", Quality::BAD, "o resultado 'a\\tb\\xa0' não serve para Bool"},
      {"1 / 0", "Int", "null", Quality::BAD, "a conta não deu um número (divisão por zero ou valor inválido)"},
      {"null", "Float", "null", Quality::UNCERTAIN, "a expressão não deu valor (null)"},
      {"format({M}, 101)", "String", "null", Quality::BAD, "erro na expressão: format: casas decimais de 0 a 100"},
      {overflow.c_str(), "Float", "null", Quality::BAD,
       "erro na expressão: OverflowError: número grande demais para um valor real"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const TagPtr t = expr_tag("E" + std::to_string(n++), c.code, c.datatype);
    EXPECT_EQ(t->value, json::parse(c.value));
    EXPECT_EQ(t->quality, c.quality);
    if (c.error)
      EXPECT_EQ(t->error, std::optional<std::string>(c.error));
    else
      EXPECT_EQ(t->error, std::nullopt);
    if (c.quality == Quality::GOOD) EXPECT_GT(t->timestamp, 0);
  }
}

TEST_F(DerivedEvalTest, MissingInputsAreRecordedUnderTheirNormalisedPath) {
  const TagPtr e = expr_tag("E", "{ Nao/Existe } + {M.Timestamp} * 0 + {Ruim}");
  ASSERT_NE(dx.recorded_inputs(e->id), nullptr);
  EXPECT_EQ(*dx.recorded_inputs(e->id),
            (PathSet{"[default]M", "[default]Nao/Existe", "[default]Ruim"}));
  // Creating the missing tag recalculates the reader at once.
  add(R"({"path": "Nao/Existe", "kind": "memory", "datatype": "Float", "value": 1})");
  EXPECT_EQ(e->error, std::optional<std::string>("[default]Ruim: qualidade Bad"));
}

TEST_F(DerivedEvalTest, ABadResultKeepsThePreviousValue) {
  const TagPtr a = add(R"({"path": "A", "kind": "memory", "datatype": "Float", "value": 2})");
  const TagPtr e = expr_tag("E", "10 / {A}");
  EXPECT_EQ(e->value, Json(5.0));
  engine.update(a, 0.0);
  EXPECT_EQ(e->quality, Quality::BAD);
  EXPECT_EQ(e->value, Json(5.0));
  engine.update(a, 4.0);
  EXPECT_EQ(e->quality, Quality::GOOD);
  EXPECT_EQ(e->value, Json(2.5));
  EXPECT_EQ(e->error, std::nullopt);
}

TEST_F(DerivedEvalTest, ReadingItselfIsBadEvenThroughAComputedPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"Eu0", "tag('Eu0') + 1"}, {"Eu1", "tag('Eu1.Quality')"}, {"Eu2", "tag('[default]Eu2.Name')"}};
  for (const auto& [path, code] : cases) {
    SCOPED_TRACE(code);
    const TagPtr t = expr_tag(path, code, "String");
    EXPECT_EQ(t->quality, Quality::BAD);
    EXPECT_EQ(t->error, std::optional<std::string>("a expressão usa a própria tag"));
    // A later recalculation (after an index rebuild) says the same.
    dx.dx_reindex();
    dx.recalc(t);
    EXPECT_EQ(t->error, std::optional<std::string>("a expressão usa a própria tag"));
  }
}

TEST_F(DerivedEvalTest, AReferenceFollowsItsTargetDatatypeQualityAndTimestamp) {
  std::vector<std::string> events;
  engine.add_struct_listener([&](std::string_view ev, const TagPtr& t) { events.push_back(std::string(ev) + " " + t->path); });
  const TagPtr r = add(R"({"path": "R", "kind": "reference", "datatype": "Float", "reference": "Alvo"})");
  EXPECT_EQ(r->quality, Quality::BAD);
  EXPECT_EQ(r->error, std::optional<std::string>("tag original não encontrada: [default]Alvo"));
  EXPECT_EQ(dx.dx_static(*r)->front(), "[default]Alvo");

  events.clear();
  const TagPtr target = add(R"({"path": "Alvo", "kind": "memory", "datatype": "Int", "value": 7})");
  // The target's datatype is taken (announced as a structure change) before
  // the value.
  EXPECT_EQ(events, (std::vector<std::string>{"added [default]Alvo", "updated [default]R"}));
  EXPECT_EQ(r->datatype, "Int");
  EXPECT_EQ(r->value, Json(7));
  EXPECT_EQ(r->quality, Quality::GOOD);
  EXPECT_EQ(r->timestamp, target->timestamp);
  EXPECT_EQ(r->error, std::nullopt);
  EXPECT_EQ(r->_orig.lock(), target);

  target->error = "aguardando leitura";
  engine.update(target, nullptr, Quality::UNCERTAIN, 1234);
  EXPECT_EQ(r->quality, Quality::UNCERTAIN);
  EXPECT_EQ(r->value, Json(7));
  EXPECT_EQ(r->timestamp, 1234);
  EXPECT_EQ(r->error, std::optional<std::string>("aguardando leitura"));
}

TEST_F(DerivedEvalTest, AReferenceWaitingForItsTargetsFirstValueIsUncertain) {
  const TagPtr r = add(R"({"path": "R", "kind": "reference", "reference": "Pasta/Vazia"})");
  EXPECT_EQ(r->quality, Quality::UNCERTAIN);
  EXPECT_EQ(r->value, Json());
  EXPECT_EQ(r->error, std::nullopt);
}

TEST_F(DerivedEvalTest, RecalcStoresOnlyChangesAndAnnouncesAnErrorChangeOnce) {
  const TagPtr a = add(R"({"path": "A", "kind": "memory", "datatype": "Float", "value": 1})");
  const TagPtr e = engine.add_tag(json::parse(R"({"path": "E", "kind": "expression", "deadband": 0.5,
                                                    "expression": "{A} + 0"})"));
  int announced = 0;
  engine.add_listener([&](const TagPtr& t) {
    if (t == e) ++announced;
  });
  EXPECT_FALSE(dx.recalc(e));
  // Within the deadband: nothing stored.
  a->value = 1.4;
  EXPECT_FALSE(dx.recalc(e));
  EXPECT_EQ(e->value, Json(1.0));
  EXPECT_EQ(announced, 0);
  // Same value and quality with a new error text: one announcement.
  e->error = "antigo";
  EXPECT_FALSE(dx.recalc(e, false));
  EXPECT_EQ(e->error, std::nullopt);
  e->error = "antigo";
  EXPECT_TRUE(dx.recalc(e));
  EXPECT_EQ(announced, 1);
  a->value = 2.0;
  EXPECT_TRUE(dx.recalc(e));
  EXPECT_EQ(e->value, Json(2.0));
  EXPECT_EQ(announced, 2);
}

TEST_F(DerivedEvalTest, RecalcRefusesTagsItMustNotEvaluate) {
  const TagPtr m = engine.get(std::string_view("M"));
  EXPECT_FALSE(dx.recalc(m));
  const TagPtr off = add(R"({"path": "Off", "kind": "expression", "enabled": false, "expression": "{M}"})");
  EXPECT_FALSE(dx.recalc(off));
  EXPECT_EQ(off->error, std::optional<std::string>("tag desabilitada"));

  // During its own recalculation a tag is not recalculated again.
  const TagPtr e = expr_tag("E", "{M} + 1");
  std::vector<bool> nested;
  engine.add_listener([&](const TagPtr& t) {
    if (t == e) nested.push_back(dx.recalc(e));
  });
  engine.update(m, 6.0);
  EXPECT_EQ(e->value, Json(7.0));
  EXPECT_EQ(nested, std::vector<bool>{false});

  // Inside a bulk block it is only marked.
  {
    auto block = dx.bulk_changes();
    m->value = 10.0;
    EXPECT_FALSE(dx.recalc(e));
    EXPECT_EQ(e->value, Json(7.0));
  }
  EXPECT_EQ(e->value, Json(11.0));
}

TEST_F(DerivedEvalTest, ABadResultIsLoggedOnceWhileItsMessageStaysTheSame) {
  test::LogCapture logs;
  const TagPtr a = add(R"({"path": "A", "kind": "memory", "datatype": "String", "value": "x"})");
  const TagPtr e = expr_tag("X", "{A}", "Int");
  for (int i = 0; i < 3; ++i) dx.recalc(e);
  engine.update(a, "y");
  EXPECT_EQ(logs.messages(log::WARNING, "orvantix.tags"),
            (std::vector<std::string>{"[default]X: o resultado 'x' não serve para Int",
                                      "[default]X: o resultado 'y' não serve para Int"}));
}

TEST_F(DerivedEvalTest, CompiledFormsAndFailuresAreCachedUntilTheBound) {
  const auto& first = dx.dx_compiled("{M} + 1");
  ASSERT_TRUE(std::holds_alternative<expr::CompiledPtr>(first));
  const auto ptr = std::get<expr::CompiledPtr>(first);
  EXPECT_EQ(std::get<expr::CompiledPtr>(dx.dx_compiled("{M} + 1")), ptr);
  const auto& bad = dx.dx_compiled("1 +");
  ASSERT_TRUE(std::holds_alternative<expr::ExprError>(bad));
  EXPECT_EQ(std::get<expr::ExprError>(bad).msg(), "expressão incompleta");

  while (dx.code_cache_size() < DX_CODE_MAX + 1) dx.dx_compiled(std::to_string(dx.code_cache_size()) + " + 0");
  EXPECT_EQ(dx.code_cache_size(), DX_CODE_MAX + 1);
  dx.dx_compiled("'novo'");
  EXPECT_EQ(dx.code_cache_size(), 1u);
}

}  // namespace
}  // namespace ox::tags
