// The design client's formula test: result shapes, conversion and the paths
// it reports for the read-right check.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "orvantix/tags/derived.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"

namespace ox::tags {
namespace {

class DerivedExpressionTest : public ::testing::Test {
 protected:
  DerivedExpressionTest() {
    engine.add_tag(json::parse(R"js({"path": "A", "value": 5})js"));
    engine.add_tag(json::parse(R"js({"path": "Pasta/Sel", "datatype": "String", "value": "A"})js"));
    engine.add_tag(json::parse(R"js({"path": "E", "kind": "expression", "expression": "{A} * 2"})js"));
  }
  TagEngine engine{json::parse(R"js({"Normal": 1000})js")};
  DerivedTags& dx = *engine.derived;
};

TEST_F(DerivedExpressionTest, AnswersInTheirShapesAndKeyOrder) {
  struct Case {
    const char* code;
    const char* path;
    const char* datatype;
    const char* answer;
  };
  const Case cases[] = {
      {"{A} * 2", "", "Float",
       R"js({"ok":true,"value":10.0,"quality":"Good","error":null,"paths":["A"],"dynamic":false})js"},
      {"2", "", "Int", R"js({"ok":true,"value":2,"quality":"Good","error":null,"paths":[],"dynamic":false})js"},
      {"{A} / 0", "", "Float",
       R"js({"ok":true,"value":null,"quality":"Bad","error":"a conta não deu um número (divisão por zero ou valor inválido)","paths":["A"],"dynamic":false})js"},
      {"'abc'", "", "Int",
       R"js({"ok":true,"value":"abc","quality":"Bad","error":"o resultado 'abc' não serve para Int","paths":[],"dynamic":false})js"},
      // An input without a Good value: the raw result, not converted.
      {"{Nao/Existe} + 'x'", "", "Float",
       R"js({"ok":true,"value":"x","quality":"Bad","error":"tag não encontrada: Nao/Existe","paths":["Nao/Existe"],"dynamic":false})js"},
      {"null", "", "Float", R"js({"ok":true,"value":null,"quality":"Good","error":null,"paths":[],"dynamic":false})js"},
      // The edited tag may not read itself; a new path is simply not found.
      {"{E} + 1", "E", "Float",
       R"js({"ok":true,"value":1.0,"quality":"Bad","error":"a expressão usa a própria tag","paths":["E"],"dynamic":false})js"},
      {"{Novo} + 1", "Novo", "Float",
       R"js({"ok":true,"value":1.0,"quality":"Bad","error":"tag não encontrada: Novo","paths":["Novo"],"dynamic":false})js"},
      {"{__teste__}", "", "Float",
       R"js({"ok":true,"value":null,"quality":"Bad","error":"tag não encontrada: __teste__","paths":["__teste__"],"dynamic":false})js"},
      {"tag({Pasta/Sel}) + 1", "", "Float",
       R"js({"ok":true,"value":6.0,"quality":"Good","error":null,"paths":["Pasta/Sel"],"dynamic":true})js"},
      {"1 +", "", "Float", R"js({"ok":false,"error":"expressão incompleta","pos":3})js"},
      {"format({A}, 101)", "", "String",
       R"js({"ok":false,"error":"format: casas decimais de 0 a 100","pos":null,"paths":["A"]})js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(dx.test_expression(c.code, c.path, c.datatype).result.dump(), json::parse(c.answer).dump());
  }
}

TEST_F(DerivedExpressionTest, ReportsEveryPathTheEvaluationRead) {
  const auto t = dx.test_expression("tag({Pasta/Sel}) + tag('Restrito/X') + {A.Quality}");
  EXPECT_EQ(t.read_paths,
            (std::vector<std::string>{"[default]Pasta/Sel", "[default]A", "[default]Restrito/X"}));
  EXPECT_EQ(t.result["paths"], json::parse(R"js(["Pasta/Sel", "A.Quality"])js"));
  // Failed evaluations report what they read before failing.
  const auto failed = dx.test_expression("format(tag({Pasta/Sel}), 101)");
  EXPECT_EQ(failed.read_paths, (std::vector<std::string>{"[default]Pasta/Sel", "[default]A"}));
}

TEST_F(DerivedExpressionTest, FailuresOutsideTheLanguageAreAnsweredNotThrown) {
  const std::string overflow = "'0x" + std::string(256, 'f') + "' * 1";
  EXPECT_EQ(dx.test_expression(overflow).result.dump(),
            json::parse(R"js({"ok":false,"error":"erro na expressão: OverflowError: número grande demais para um valor real","pos":null,"paths":[]})js")
                .dump());
  // A value that is not valid text cannot become an expression value.
  engine.get(std::string_view("A"))->value = Json::array({std::string("\xff")});
  const auto t = dx.test_expression("{A} + 1");
  EXPECT_EQ(t.result["ok"], false);
  EXPECT_EQ(t.result["paths"], json::parse(R"js(["A"])js"));
  EXPECT_EQ(t.read_paths, std::vector<std::string>{"[default]A"});
}

TEST_F(DerivedExpressionTest, NothingIsRegisteredOrCached) {
  const auto size = dx.code_cache_size();
  const auto tags = engine.tags_by_id().size();
  const auto version = engine.tags_by_id().derived_version();
  dx.test_expression("{A} + 12345", "E");
  EXPECT_EQ(dx.code_cache_size(), size);
  EXPECT_EQ(engine.tags_by_id().size(), tags);
  EXPECT_EQ(engine.tags_by_id().derived_version(), version);
  EXPECT_FALSE(engine.tags_by_path().contains("[default]__teste__"));
  EXPECT_EQ(*dx.recorded_inputs(engine.get(std::string_view("E"))->id), PathSet{"[default]A"});
}

}  // namespace
}  // namespace ox::tags
