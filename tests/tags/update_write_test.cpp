#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "tests/tags/engine_access.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::tags {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

using json::parse;

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.add_listener([this](const TagPtr& t) { seen.push_back(t->path); });
  }
  TagPtr memory(const char* def) { return engine.add_tag(parse(def), false); }

  TagEngine engine{parse(R"({"Normal": 1000})")};
  std::vector<std::string> seen;
};

TEST_F(UpdateTest, DeadbandAndQualityDecideWhatIsStoredAndAnnounced) {
  struct Step {
    const char* what;
    Json value;
    Quality quality;
    bool changed;
    Json value_after;
    Quality quality_after;
  };
  // One Float tag with deadband 0.5, starting at 10.0 Good; each step runs
  // on the state the previous one left.
  const Step steps[] = {
      {"within the deadband", 10.4, Quality::GOOD, false, 10.0, Quality::GOOD},
      {"exactly the deadband", 10.5, Quality::GOOD, false, 10.0, Quality::GOOD},
      {"beyond the deadband", 10.6, Quality::GOOD, true, 10.6, Quality::GOOD},
      {"null, same quality", nullptr, Quality::GOOD, false, 10.6, Quality::GOOD},
      {"null, new quality keeps the value", nullptr, Quality::BAD, true, 10.6, Quality::BAD},
      {"a quality change stores a value within the deadband", 10.7, Quality::GOOD, true, 10.7,
       Quality::GOOD},
      {"a text is converted", "11,5", Quality::GOOD, true, 11.5, Quality::GOOD},
      {"NaN is a change behind a deadband", kNaN, Quality::GOOD, true, kNaN, Quality::GOOD},
      {"NaN again is none", kNaN, Quality::GOOD, false, kNaN, Quality::GOOD},
      {"a number after NaN is a change", 11.5, Quality::GOOD, true, 11.5, Quality::GOOD},
  };
  TagPtr t = memory(R"({"path": "T", "value": 10.0, "deadband": 0.5})");
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    seen.clear();
    t->timestamp = 1;
    EXPECT_EQ(engine.update(t, s.value, s.quality), s.changed);
    if (s.value_after.is_number_float() && std::isnan(s.value_after.get<double>()))
      EXPECT_TRUE(std::isnan(t->value.get<double>()));
    else
      EXPECT_EQ(t->value, s.value_after);
    EXPECT_EQ(t->quality, s.quality_after);
    // Announced exactly once per accepted change, and the time moved with it.
    EXPECT_EQ(seen.size(), s.changed ? 1u : 0u);
    EXPECT_EQ(t->timestamp != 1, s.changed);
  }
}

TEST_F(UpdateTest, TimestampNotifyAndConversionRules) {
  TagPtr t = memory(R"({"path": "I", "datatype": "Int"})");
  const std::int64_t before = now_ms();
  EXPECT_TRUE(engine.update(t, 1, Quality::GOOD, 0));
  EXPECT_GE(t->timestamp, before);
  EXPECT_TRUE(engine.update(t, 2, Quality::GOOD, 1234));
  EXPECT_EQ(t->timestamp, 1234);

  // notify false changes the tag but calls nobody.
  seen.clear();
  EXPECT_TRUE(engine.update(t, 3, Quality::GOOD, std::nullopt, false));
  EXPECT_EQ(t->value, 3);
  EXPECT_TRUE(seen.empty());

  // A refused conversion reaches the caller and leaves the tag alone.
  t->error = "kept";
  EXPECT_THROW(engine.update(t, "abc", Quality::BAD), InvalidValue);
  EXPECT_EQ(t->value, 3);
  EXPECT_EQ(t->quality, Quality::GOOD);
  EXPECT_EQ(t->error, "kept");  // update never touches the error
  EXPECT_TRUE(engine.update(t, 4.5, Quality::GOOD));
  EXPECT_EQ(t->value, 4);  // half to even
  EXPECT_EQ(t->error, "kept");
}

TEST_F(UpdateTest, AFailingListenerDoesNotChangeTheResult) {
  test::LogCapture logs;
  engine.add_listener([](const TagPtr&) { throw std::runtime_error("boom"); });
  TagPtr t = memory(R"({"path": "T"})");
  EXPECT_TRUE(engine.update(t, 1.0));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(logs.messages(log::ERROR, "orvantix.tags"),
            std::vector<std::string>{"erro em listener de tag"});
}

class WriteTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    auto colls = std::make_shared<MemoryCollections>();
    colls->entries.push_back({"Off", false, nullptr});
    engine.collections = colls;
    memory(R"({"path": "Pasta/T1", "value": 1.5})");
    memory(R"({"path": "Parada", "enabled": false})");
    memory(R"({"path": "[Off]x"})");
    memory(R"({"path": "Fixa", "writable": false})");
    engine.add_tag(parse(R"({"path": "Dev", "kind": "device", "source": "PLC::v"})"), false, false);
    memory(R"({"path": "Ref", "kind": "reference", "reference": "Pasta/T1"})");
    memory(R"({"path": "Expr", "kind": "expression", "expression": "{Pasta/T1} * 2"})");
    engine.add_system_tag("CPU");
    auto remote = std::make_shared<Tag>();
    remote->id = 99;
    remote->path = "[default]Remota";
    remote->kind = "remote";
    remote->remote = parse(R"({"server_name": "Norte"})");
    EngineTestAccess::tags_by_path(engine).set(remote->path, remote);
    EngineTestAccess::tags_by_id(engine).set(remote->id, remote);
  }
};

TEST_F(WriteTest, RefusalsComeInOrderWithTheirCodesAndMessages) {
  struct Case {
    Json ref;
    Json raw;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"Nada", 1, "not_found", "tag não encontrada: Nada"},
      {12345, 1, "not_found", "tag não encontrada: 12345"},
      {"[System]CPU", 1, "read_only", "[System]CPU é uma tag de sistema (mantida pelo Server)"},
      {"Remota", 1, "read_only",
       "[default]Remota é uma tag remota (VantLink): altere no Server Norte"},
      {"Parada", 1, "disabled", "tag desabilitada: [default]Parada"},
      {"[Off]x", 1, "disabled", "[Off]x: o Tag Collection Off está desabilitado"},
      {"Dev", 1, "bad_value",
       "[default]Dev: tag de dispositivo/remota/referência exige escrita assíncrona (write_async)"},
      {"Ref", 1, "bad_value",
       "[default]Ref: tag de dispositivo/remota/referência exige escrita assíncrona (write_async)"},
      {"Expr", 1, "read_only",
       "[default]Expr é uma tag de expressão: o valor é calculado (somente leitura)"},
      {"Fixa", 1, "read_only", "tag somente leitura: [default]Fixa"},
      {"Pasta/T1", "abc", "bad_value", "valor inválido para Float: 'abc'"},
      {"Pasta/T1", nullptr, "bad_value", "valor inválido para Float: None"},
  };
  test::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref.dump() + " " + c.raw.dump());
    try {
      engine.write(c.ref, c.raw);
      ADD_FAILURE() << "accepted";
    } catch (const TagError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_EQ(engine.get(Json("Pasta/T1"))->value, 1.5);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(logs.messages(log::INFO, "orvantix.tags").empty());
}

TEST_F(WriteTest, AConversionRefusalCarriesTheConversionErrorAsItsCause) {
  try {
    engine.write(Json("Pasta/T1"), "abc");
    FAIL();
  } catch (const TagError& e) {
    EXPECT_THROW(std::rethrow_if_nested(e), InvalidValue);
  }
}

TEST_F(WriteTest, StandbyRefusesEveryWriteFirst) {
  engine.standby = "Server parado";
  for (const char* ref : {"Nada", "Pasta/T1", "[System]CPU"}) {
    try {
      engine.write(Json(ref), 7);
      ADD_FAILURE() << ref;
    } catch (const TagError& e) {
      EXPECT_EQ(e.code(), "standby");
      EXPECT_EQ(e.message(), "escrita recusada: Server parado");
    }
  }
  engine.standby = "";  // an empty text is no standby
  EXPECT_NO_THROW(engine.write(Json("Pasta/T1"), 7));
}

TEST_F(WriteTest, AWriteStoresGoodNowAndAlwaysAnnounces) {
  test::LogCapture logs;
  TagPtr t = engine.get(Json("Pasta/T1"));
  t->quality = Quality::BAD;
  t->error = "antigo";
  TagPtr w = engine.write(Json("Pasta/T1"), "7");
  EXPECT_EQ(w, t);
  EXPECT_EQ(t->value, 7.0);
  EXPECT_EQ(t->quality, Quality::GOOD);
  EXPECT_EQ(t->error, "antigo");  // the error belongs to whoever set it
  EXPECT_EQ(logs.messages(log::INFO, "orvantix.tags"),
            std::vector<std::string>{"escrita: [default]Pasta/T1 = 7.0"});
  // The same value again: no deadband, a new time stamp, listeners called.
  t->timestamp = 5;
  engine.write(Json(t->id), 7.0);
  EXPECT_GT(t->timestamp, 5);
  // (the derived tags that read it follow each time)
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "[default]Pasta/T1"), 2);
}

}  // namespace
}  // namespace ox::tags

namespace ox::tags {
namespace {

class ApplyVarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    var->device = "CLP";
    var->name = "v";
    var->value = 1.0;
    var->quality = Quality::GOOD;
    var->modbus = Json::object();
    engine.variables().put(var);
    tag = engine.add_tag(json::parse(R"({"path": "T", "kind": "device", "source": "CLP::v"})"),
                         false);
    off = engine.add_tag(
        json::parse(R"({"path": "Off", "kind": "device", "source": "CLP::v", "enabled": false})"),
        false);
    engine.add_var_listener([this](const VariablePtr& v) { events.push_back("var " + v->name); });
    engine.add_listener([this](const TagPtr& t) { events.push_back("tag " + t->path); });
  }
  static ReadResult good(Json value) {
    ReadResult r;
    r.value = std::move(value);
    r.quality = Quality::GOOD;
    r.timestamp = 1700000000.5;
    return r;
  }

  TagEngine engine{json::parse(R"({"Normal": 1000})")};
  VariablePtr var = std::make_shared<Variable>();
  TagPtr tag;
  TagPtr off;
  std::vector<std::string> events;
};

TEST_F(ApplyVarTest, AReadResultReachesTheActiveTagsOfItsVariable) {
  engine.apply_var(var, good(2.0));
  EXPECT_EQ(var->value, 2.0);
  EXPECT_EQ(var->timestamp, 1700000000500);
  EXPECT_EQ(tag->value, 2.0);
  EXPECT_EQ(tag->timestamp, 1700000000500);
  EXPECT_TRUE(off->value.is_null());  // a disabled tag is left alone
  EXPECT_EQ(events, (std::vector<std::string>{"tag [default]T", "var v"}));

  events.clear();
  engine.apply_var(var, good(2.0));  // nothing new: nobody is told
  EXPECT_TRUE(events.empty());

  // A failed read keeps the last value and marks variable and tag Bad.
  engine.apply_var(var, ReadResult::bad(""));
  EXPECT_EQ(var->error, "leitura com falha");
  EXPECT_EQ(var->value, 2.0);
  EXPECT_EQ(tag->quality, Quality::BAD);
  EXPECT_EQ(tag->error, "leitura com falha");
  EXPECT_EQ(tag->value, 2.0);

  // A value the tag cannot take turns it Bad with the reason.
  engine.apply_var(var, good("abc"));
  ASSERT_TRUE(var->error.has_value());
  EXPECT_TRUE(var->error->starts_with("valor 'abc' incompatível com Float: ")) << *var->error;
  EXPECT_EQ(tag->quality, Quality::BAD);
  ASSERT_TRUE(tag->error.has_value());
  EXPECT_TRUE(tag->error->starts_with("valor 'abc' incompatível com Float: ")) << *tag->error;

  // Back to a good number: the error goes.
  events.clear();
  engine.apply_var(var, good(3.0), false);
  EXPECT_EQ(tag->value, 3.0);
  EXPECT_EQ(tag->quality, Quality::GOOD);
  EXPECT_EQ(tag->error, std::nullopt);
  EXPECT_TRUE(events.empty());  // notify false
}

}  // namespace
}  // namespace ox::tags
