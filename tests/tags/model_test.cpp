#include "orvantix/tags/model.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ox::tags {
namespace {

using json::parse;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(CoerceValueTest, ConvertsToEachDatatype) {
  struct Case {
    const char* datatype;
    Json raw;
    Json expected;
  };
  const Case cases[] = {
      {"Bool", " SIM ", true},
      {"Bool", "Não", false},
      {"Bool", "", false},
      {"Bool", "desliga", false},
      {"Bool", parse("[]"), false},
      {"Bool", 2, true},
      {"Bool", 0.0, false},
      {"Bool", kNaN, true},
      {"Bool", nullptr, false},
      {"Int", true, 1},
      {"Int", 7, 7},
      {"Int", 2.5, 2},
      {"Int", 3.5, 4},
      {"Int", -2.5, -2},
      {"Int", 0.5, 0},
      {"Int", "-2,5", -2},
      {"Int", "1.234,6", 1235},
      {"Float", false, 0.0},
      {"Float", "1.234,5", 1234.5},
      {"Float", " 1 000,25 ", 1000.25},
      {"Float", "12,5", 12.5},
      {"Float", "1e3", 1000.0},
      {"Float", "1_000.5", 1000.5},
      {"Float", "+.5", 0.5},
      {"Float", "-Infinity", -kInf},
      {"Float", "1e999", kInf},
      {"Float", "1e-999", 0.0},
      {"Float", 3, 3.0},
      {"String", true, "true"},
      {"String", 5.0, "5"},
      {"String", -0.0, "0"},
      {"String", 2.5, "2.5"},
      {"String", 1e16, "1e+16"},
      {"String", 1.5e16, "1.5e+16"},
      {"String", 9007199254740993.0, "9007199254740992"},
      {"String", 0.00001, "1e-05"},
      {"String", 0.0001, "0.0001"},
      {"String", kNaN, "nan"},
      {"String", -kInf, "-inf"},
      {"String", 7, "7"},
      {"String", nullptr, "None"},
      {"String", "abc", "abc"},
      {"float", 1, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.datatype) + " " + c.raw.dump());
    const Json got = coerce_value(c.datatype, c.raw);
    EXPECT_EQ(got.type(), c.expected.type());
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_TRUE(std::isnan(coerce_value("Float", "nan").get<double>()));
}

TEST(CoerceValueTest, RefusesWithTheRightKindOfError) {
  try {
    coerce_value("Bool", "talvez");
    ADD_FAILURE();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "valor booleano inválido: 'talvez'");
  }
  try {
    coerce_value("Bool", "it's");
    ADD_FAILURE();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "valor booleano inválido: \"it's\"");
  }
  for (const char* dt : {"Int", "Float"})
    for (const Json& raw : {Json(), parse("[1]"), parse("{}")}) {
      SCOPED_TRACE(std::string(dt) + raw.dump());
      EXPECT_THROW(coerce_value(dt, raw), TypeMismatch);
    }
  for (const Json& raw : {Json("abc"), Json(""), Json("1,234.5"), Json("1,2,3"), Json("1__0"), Json("_1"),
                          Json("0x10"), Json("1e"), Json("nan(1)"), Json("--1")}) {
    SCOPED_TRACE(raw.dump());
    EXPECT_THROW(coerce_value("Float", raw), InvalidValue);
  }
  for (const Json& raw : {Json(kNaN), Json(kInf), Json("inf"), Json(1e300), Json(18446744073709551615ULL)}) {
    SCOPED_TRACE(raw.dump());
    EXPECT_THROW(coerce_value("Int", raw), InvalidValue);
  }
}

TEST(TagModelTest, DeadbandDecidesWhatIsAChange) {
  struct Case {
    const char* datatype;
    double deadband;
    Json old_value;
    Json new_value;
    bool expected;
  };
  const Case cases[] = {
      {"Float", 0.5, nullptr, 10.0, true},  {"Float", 0.5, 10.0, 10.5, false}, {"Float", 0.5, 10.0, 10.6, true},
      {"Float", 0.5, 10.0, 9.4, true},      {"Int", 2, 5, 7, false},           {"Int", 2, 5, 8, true},
      {"Float", 0, 10.0, 10.0, false},      {"Float", 0, 10.0, 10.0001, true}, {"Int", 0, 1, 1.0, false},
      {"Bool", 5, true, false, true},       {"String", 5, "a", "a", false},
      // A NaN on exactly one side is a change even behind a deadband, so a
      // tag neither keeps a NaN nor hides that its source went NaN.
      {"Float", 0.5, kNaN, 1.0, true},      {"Float", 0.5, 1.0, kNaN, true},   {"Float", 0.5, kNaN, kNaN, false},
      {"Float", 0, kNaN, 1.0, true},        {"Float", 0, kNaN, kNaN, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.datatype) + " " + c.old_value.dump() + " -> " + c.new_value.dump());
    Tag t;
    t.datatype = c.datatype;
    t.deadband = c.deadband;
    t.value = c.old_value;
    EXPECT_EQ(t.exceeds_deadband(c.new_value), c.expected);
  }
}

TEST(TagModelTest, PropertiesFollowKindAndPath) {
  Tag t;
  EXPECT_EQ(t.datatype, "Float");
  EXPECT_EQ(t.scan_class, "Normal");
  EXPECT_TRUE(t.enabled);
  EXPECT_TRUE(t.persist);
  EXPECT_EQ(t.quality, Quality::UNCERTAIN);
  EXPECT_EQ(t.snapshot()["custom"], Json::object());

  for (auto [path, coll] : {std::pair{"[Planta]A/B", "Planta"}, {"A/B", ""}, {"[]x", ""}, {"[x", ""}}) {
    t.path = path;
    EXPECT_EQ(t.collection(), coll) << path;
  }

  t.kind = "device";
  t.writable = true;
  EXPECT_FALSE(t.can_write());  // no bound variable
  t._var = std::make_shared<Variable>();
  EXPECT_FALSE(t.can_write());  // variable not writable
  t._var->writable = true;
  EXPECT_TRUE(t.can_write());
  t.kind = "expression";
  EXPECT_FALSE(t.can_write());
  t.kind = "memory";
  EXPECT_TRUE(t.can_write());
  t._coll_off = true;
  EXPECT_FALSE(t.active());
}

TEST(VariableModelTest, TypeAndAddressReadTheBlocks) {
  Variable v;
  v.device = "PLC1";
  v.name = "Pasta/Var";
  EXPECT_EQ(v.type(), "sim");
  EXPECT_TRUE(v.address().is_null());
  EXPECT_EQ(v.default_path(), "PLC1/Pasta/Var");
  EXPECT_EQ(v.key(), (std::pair<std::string, std::string>{"PLC1", "Pasta/Var"}));
  v.modbus = Json::object();
  v.opcua = parse(R"({"node_id": "ns=2;i=5"})");
  EXPECT_EQ(v.type(), "modbus");
  EXPECT_EQ(v.address(), v.opcua);
}

TEST(QualityTest, TextsRoundTrip) {
  for (Quality q : {Quality::GOOD, Quality::BAD, Quality::UNCERTAIN}) EXPECT_EQ(quality_from_text(to_string(q)), q);
  EXPECT_FALSE(quality_from_text("good"));
}

TEST(QuotedTest, WritesValuesAsMessagesShowThem) {
  EXPECT_EQ(quoted(Json()), "None");
  EXPECT_EQ(quoted(true), "True");
  EXPECT_EQ(quoted(1.0), "1.0");
  EXPECT_EQ(quoted(3), "3");
  EXPECT_EQ(quoted("a'b\"c\n"), "'a\\'b\"c\\n'");
}

}  // namespace
}  // namespace ox::tags
