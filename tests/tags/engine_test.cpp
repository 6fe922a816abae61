#include "orvantix/tags/engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvantix/error.hpp"

namespace ox::tags {
namespace {

Json parse(std::string_view text) { return json::parse(text); }

TEST(TagEngineTest, ScanClassesKeepTheirOrderAsWholeMilliseconds) {
  TagEngine engine(parse(R"({"Lenta": 10000, "Rapida": "250", "Meia": 99.9, "Sp": " 60 ", "Max": 3600000,
                             "Min": 50, "Rápida": "1_000"})"));
  EXPECT_EQ(engine.scan_classes, (ScanClasses{{"Lenta", 10000}, {"Rapida", 250}, {"Meia", 99}, {"Sp", 60},
                                              {"Max", 3600000}, {"Min", 50}, {"Rápida", 1000}}));
  EXPECT_EQ(engine.next_id(), 1);
  EXPECT_FALSE(engine.standby.has_value());
  EXPECT_TRUE(engine.standby_cold);
  EXPECT_EQ(engine.tags_by_id.version(), 0u);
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

}  // namespace
}  // namespace ox::tags
