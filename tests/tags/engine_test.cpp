#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <nlohmann/json.hpp>

#include "orvantix/base/error.hpp"
#include "orvantix/tags/derived.hpp"
#include "tests/tags/fake_ports.hpp"

namespace ox::tags {
namespace {

using json::parse;

TEST(TagEngineTest, ScanClassesKeepTheirOrderAsWholeMilliseconds) {
  TagEngine engine(parse(R"({"Lenta": 10000, "Rapida": "250", "Meia": 99.9, "Sp": " 60 ", "Max": 3600000,
                             "Min": 50, "Rápida": "1_000"})"));
  EXPECT_EQ(engine.scan_classes, (ScanClasses{{"Lenta", 10000}, {"Rapida", 250}, {"Meia", 99}, {"Sp", 60},
                                              {"Max", 3600000}, {"Min", 50}, {"Rápida", 1000}}));
  EXPECT_EQ(engine.next_id(), 1);
  EXPECT_FALSE(engine.standby.has_value());
  EXPECT_TRUE(engine.standby_cold);
  EXPECT_EQ(engine.tags_by_id().version(), 0u);
  EXPECT_EQ(engine.collections->find(" DEFAULT "), "default");
  EXPECT_LT(engine.uptime_s(), 5.0);
}

TEST(TagEngineTest, NoScanClassIsAValueError) {
  for (const char* classes : {"{}", "null"}) {
    SCOPED_TRACE(classes);
    try {
      TagEngine engine(parse(classes));
      ADD_FAILURE() << "built";
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), "é preciso ao menos um Device Update Rate");
    }
  }
}

TEST(TagEngineTest, InvalidScanClassesAbortTheConstruction) {
  struct Case {
    const char* classes;
    const char* message;
  };
  const char* kName = "nome de Device Update Rate inválido (letras, números, _ e -)";
  const char* kInt = "taxa deve ser um número inteiro em ms";
  const char* kRange = "taxa deve estar entre 50 ms e 3.600.000 ms";
  for (const Case& c : {Case{R"({"Normal": 1000, "A": "500.5"})", kInt}, Case{R"({"A": null})", kInt},
                        Case{R"({"A": "x"})", kInt}, Case{R"({"A": [1]})", kInt}, Case{R"({"A": "1__0"})", kInt},
                        Case{R"({"A": 49})", kRange}, Case{R"({"A": 3600001})", kRange},
                        Case{R"({"A": 1e300})", kRange}, Case{R"({"Linha 1": 100})", kName},
                        Case{R"({"Linha.1": 100})", kName}, Case{R"({"Normal\n": 100})", kName},
                        Case{R"({"": 100})", kName},
                        Case{R"({"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa": 100})", kName}}) {
    SCOPED_TRACE(c.classes);
    try {
      TagEngine engine(parse(c.classes));
      ADD_FAILURE() << "built";
    } catch (const TagError& e) {
      EXPECT_EQ(e.code(), "bad_value");
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(TagEngineTest, DefaultScanClassPrefersNormalThenPadrao) {
  EXPECT_EQ(TagEngine(parse(R"({"Rapida": 250, "Normal": 1000})")).default_scan_class(), "Normal");
  EXPECT_EQ(TagEngine(parse(R"({"Lenta": 250, "Padrao": 1000})")).default_scan_class(), "Padrao");
  EXPECT_EQ(TagEngine(parse(R"({"Lenta": 10000, "Rapida": 250})")).default_scan_class(), "Lenta");
}

TEST(TagEngineTest, ExportListsEveryStoredEntryByPathIgnoringCase) {
  TagEngine engine(parse(R"({"Normal": 1000})"));
  engine.load(parse(R"([
    {"path": "[default]b", "kind": "memory", "datatype": "Int"},
    {"kind": "memory"},
    {"path": "[default]Ação", "kind": "memory"},
    {"path": "[default]A", "z": 1, "a": 2},
    "not a record",
    {"path": "[default]a", "kind": "memory"}
  ])"));
  EXPECT_EQ(engine.tags_by_id().size(), 4u);
  EXPECT_EQ(engine.refused_count(), 2u);
  ASSERT_NE(engine.tags_by_id().find(1), nullptr);
  EXPECT_EQ((*engine.tags_by_id().find(1))->path, "[default]b");
  EXPECT_EQ(engine.export_defs().dump(),
            parse(R"([{"kind": "memory"}, "not a record",
                      {"path": "[default]A", "z": 1, "a": 2},
                      {"path": "[default]a", "kind": "memory"},
                      {"path": "[default]Ação", "kind": "memory"},
                      {"path": "[default]b", "kind": "memory", "datatype": "Int"}])")
                .dump());
  // A file whose content is not a list is kept whole as well.
  TagEngine other(parse(R"({"Normal": 1000})"));
  other.load(parse(R"({"path": "x"})"));
  EXPECT_EQ(other.export_defs(), parse(R"([{"path": "x"}])"));
}

// Each half is installed once: a second device layer or derived half would
// split the engine's calls between two owners.
TEST(TagEngineTest, EachHalfIsInstalledOnce) {
  TagEngine engine(parse(R"({"Normal": 1000})"));
  ASSERT_NE(engine.derived_port(), nullptr);
  fakes::FakeDeviceIo& io = fakes::install_fake_io(engine);
  EXPECT_THROW(engine.install_device_io(std::make_unique<fakes::FakeDeviceIo>()), std::logic_error);
  EXPECT_EQ(engine.device_io(), &io);
  EXPECT_NE(engine.remove_device_io(), nullptr);
  EXPECT_EQ(engine.device_io(), nullptr);

  DerivedPort* own = engine.derived_port();
  {
    fakes::FakeDerived other(engine);
    EXPECT_EQ(engine.derived_port(), &other);
    EXPECT_THROW(engine.install_derived(*own), std::logic_error);
    engine.remove_derived(*own);  // not the installed one: nothing happens
    EXPECT_EQ(engine.derived_port(), &other);
  }
  EXPECT_EQ(engine.derived_port(), own);
  engine.derived.reset();
  EXPECT_EQ(engine.derived_port(), nullptr);

  fakes::FakeRemote linked(engine);
  EXPECT_THROW(fakes::FakeRemote{engine}, std::logic_error);
}

TEST(TagEngineTest, StrictAddsCheckCyclesAndNotifiedDerivedTagsAreComputedFirst) {
  TagEngine engine(parse(R"({"Normal": 1000})"));
  std::vector<std::string> steps;
  fakes::FakeDerived dx(engine);
  dx.check = [&](const TagPtr& t) {
    if (t->path == "[default]Loop") throw TagError("conflict", "referência circular: [default]Loop → [default]Loop");
    steps.push_back("check");
  };
  dx.recalc = [&](const TagPtr&) { steps.push_back("recalc"); };
  engine.add_struct_listener([&](std::string_view ev, const TagPtr&) { steps.push_back(std::string(ev)); });
  engine.add_tag(parse(R"({"path": "E", "kind": "expression", "expression": "{X} + 1"})"));
  EXPECT_EQ(steps, (std::vector<std::string>{"check", "recalc", "added"}));
  EXPECT_THROW(engine.add_tag(parse(R"({"path": "Loop", "kind": "expression", "expression": "{Loop}"})")), TagError);
  EXPECT_EQ(engine.next_id(), 2);
  // Loading is not strict: the cycle is left to the recalculation.
  steps.clear();
  engine.load(parse(R"([{"path": "Loop", "kind": "expression", "expression": "{Loop}"}])"));
  EXPECT_TRUE(steps.empty());
  EXPECT_TRUE(engine.tags_by_path().contains("[default]Loop"));
}

}  // namespace
}  // namespace ox::tags
