#include "orvantix/tags/engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvantix/error.hpp"

namespace ox::tags {
namespace {

Json parse(std::string_view text) { return json::parse(text); }

TEST(TagEngineTest, ScanClassesKeepTheirOrderAsWholeMilliseconds) {
  TagEngine engine(parse(R"({"Lenta": 10000, "Rapida": "250", "Meia": 99.9, "Sp": " 60 "})"));
  EXPECT_EQ(engine.scan_classes, (ScanClasses{{"Lenta", 10000}, {"Rapida", 250}, {"Meia", 99},
                                              {"Sp", 60}}));
}

TEST(TagEngineTest, ScanClassesThatCannotBeUsedAreRefused) {
  struct Case {
    const char* classes;
    const char* message;
  };
  for (const Case& c : {Case{"{}", "é preciso ao menos um Device Update Rate"},
                        Case{"null", "é preciso ao menos um Device Update Rate"},
                        Case{R"({"A": "1.5"})", "taxa deve ser um número inteiro em ms"},
                        Case{R"({"A": null})", "taxa deve ser um número inteiro em ms"},
                        Case{R"({"A": "x"})", "taxa deve ser um número inteiro em ms"}}) {
    SCOPED_TRACE(c.classes);
    try {
      TagEngine engine(parse(c.classes));
      ADD_FAILURE() << "built";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), "bad_value");
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(TagEngineTest, ExportListsTheLoadedDefinitionsByPathIgnoringCase) {
  TagEngine engine(parse(R"({"Normal": 1000})"));
  engine.load(parse(R"([
    {"path": "[default]b", "kind": "memory", "datatype": "Int"},
    {"kind": "memory"},
    {"path": "[default]Ação", "kind": "memory"},
    {"path": "[default]A", "z": 1, "a": 2},
    "not a record",
    {"path": "[default]a", "kind": "memory"}
  ])"));
  EXPECT_EQ(engine.tags_by_id.size(), 4u);
  EXPECT_EQ(engine.tags_by_id.version(), 4u);
  ASSERT_NE(engine.tags_by_id.find(1), nullptr);
  EXPECT_EQ((*engine.tags_by_id.find(1))->path, "[default]b");
  // Records that are not tags are kept, so that a save never drops them.
  EXPECT_EQ(engine.export_defs().dump(),
            parse(R"([{"kind": "memory"}, "not a record",
                      {"path": "[default]A", "z": 1, "a": 2},
                      {"path": "[default]a", "kind": "memory"},
                      {"path": "[default]Ação", "kind": "memory"},
                      {"path": "[default]b", "kind": "memory", "datatype": "Int"}])")
                .dump());
}

TEST(TagEngineTest, MapsCountEveryChange) {
  TagEngine engine(parse(R"({"Normal": 1000})"));
  EXPECT_EQ(engine.variables.version(), 0u);
  engine.variables.set({"Sim", "a"}, std::make_shared<Variable>(Variable{"Sim", "a"}));
  engine.variables.set({"Sim", "a"}, std::make_shared<Variable>(Variable{"Sim", "a"}));
  engine.variables.touch();
  EXPECT_EQ(engine.variables.version(), 3u);
  EXPECT_TRUE(engine.variables.erase({"Sim", "a"}));
  EXPECT_FALSE(engine.variables.erase({"Sim", "a"}));
  engine.variables.clear();
  EXPECT_EQ(engine.variables.version(), 6u);
  EXPECT_TRUE(engine.variables.empty());
}

}  // namespace
}  // namespace ox::tags
