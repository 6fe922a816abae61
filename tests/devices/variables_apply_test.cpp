// Read results reaching device variables and their tags: the unchanged-value
// shortcut, the periodic resynchronisation, failure texts, the communication
// log reports and the listener contract.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "tests/tags/fake_ports.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::tags {
namespace {

constexpr double T0 = 1700000000.0;  // seconds

ReadResult good(Json value, double ts = T0) {
  ReadResult r;
  r.value = std::move(value);
  r.quality = Quality::GOOD;
  r.timestamp = ts;
  return r;
}

ReadResult failed(Quality q, std::optional<std::string> error, double ts = T0) {
  ReadResult r;
  r.value = nullptr;
  r.quality = q;
  r.timestamp = ts;
  r.error = std::move(error);
  return r;
}

class ApplyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    var = make_var("Int");
    engine.variables().put(var);
    tag = engine.add_tag(json::parse(R"({"path": "T", "kind": "device", "datatype": "Int",
                                         "source": {"device": "CLP", "variable": "v"}})"),
                         false);
    engine.add_listener([this](const TagPtr& t) { tag_events.push_back(t->path); });
    engine.add_var_listener([this](const VariablePtr& v) { var_events.push_back(v->name); });
    fakes::install_fake_io(engine).comm = [this](const VariablePtr& v, const std::optional<std::string>& err) {
      comm.push_back(v->name + ":" + err.value_or("<ok>"));
    };
  }
  static VariablePtr make_var(std::string datatype) {
    auto v = std::make_shared<Variable>();
    v->device = "CLP";
    v->name = "v";
    v->datatype = std::move(datatype);
    v->modbus = Json::object();
    return v;
  }
  void clear() {
    tag_events.clear();
    var_events.clear();
    comm.clear();
  }

  TagEngine engine{json::parse(R"({"Normal": 1000})")};
  VariablePtr var;
  TagPtr tag;
  std::vector<std::string> tag_events, var_events, comm;
};

TEST_F(ApplyFixture, UnchangedGoodValueOnlyMovesTheVariableTimestamp) {
  engine.apply_var(var, good(5, T0));
  ASSERT_EQ(tag->value, 5);
  ASSERT_EQ(var_events.size(), 1u);
  const auto tag_ts = tag->timestamp;
  clear();

  // Same raw value, then one that converts to the same value (text "5" on Int):
  // neither reaches the tag nor any listener.
  engine.apply_var(var, good(5, T0 + 1));
  EXPECT_EQ(var->timestamp, static_cast<std::int64_t>((T0 + 1) * 1000));
  engine.apply_var(var, good("5", T0 + 2));
  EXPECT_EQ(var->timestamp, static_cast<std::int64_t>((T0 + 2) * 1000));
  EXPECT_EQ(tag->timestamp, tag_ts);
  EXPECT_TRUE(tag_events.empty());
  EXPECT_TRUE(var_events.empty());
  EXPECT_TRUE(comm.empty());
  // The record keeps the raw value of the last full application.
  ASSERT_TRUE(var->_raw.has_value());
  EXPECT_EQ(*var->_raw, 5);
}

TEST_F(ApplyFixture, AChangedTagTableForcesAFullApplication) {
  engine.apply_var(var, good(5, T0));
  auto second = engine.add_tag(json::parse(R"({"path": "T2", "kind": "device", "datatype": "Int",
                                               "source": {"device": "CLP", "variable": "v"}})"),
                               false);
  clear();
  engine.apply_var(var, good(5, T0 + 1));
  // The new tag gets the value at once; nothing changed for the variable listeners.
  EXPECT_EQ(second->value, 5);
  EXPECT_EQ(second->quality, Quality::GOOD);
  EXPECT_EQ(second->_var, var);
  EXPECT_TRUE(var_events.empty());
}

TEST_F(ApplyFixture, UnchangedValueIsResynchronisedWithinThePeriod) {
  engine.apply_var(var, good(5, T0));
  const std::int64_t first_sync = var->_sync_ts;
  const std::int64_t t0_ms = static_cast<std::int64_t>(T0 * 1000);
  // The offset puts the reference time up to half a period earlier.
  EXPECT_LE(first_sync, t0_ms);
  EXPECT_GT(first_sync, t0_ms - TagEngine::RESYNC_MS / 2);
  // Just before the variable's resync moment: shortcut.
  const double before = (first_sync + TagEngine::RESYNC_MS - 1) / 1000.0;
  engine.apply_var(var, good(5, before));
  EXPECT_EQ(var->_sync_ts, first_sync);
  // At it, and always by a full period later: applied in full again, without
  // telling the variable listeners (nothing changed).
  clear();
  engine.apply_var(var, good(5, T0 + TagEngine::RESYNC_MS / 1000.0));
  EXPECT_NE(var->_sync_ts, first_sync);
  EXPECT_TRUE(var_events.empty());
}

TEST(ApplyVarOutcomes, FailuresGiveTheirTextsAndKeepTheLastValue) {
  struct Case {
    const char* what;
    std::optional<ReadResult> result;  // nullopt: the driver gave nothing
    std::string error_prefix;
    bool stamped_by_result;
  };
  const std::vector<Case> cases{
      {"no result", std::nullopt, "sem resposta do driver", false},
      {"bad without text", failed(Quality::BAD, std::nullopt), "leitura com falha", true},
      {"bad with empty text", failed(Quality::BAD, ""), "leitura com falha", true},
      {"bad with text", failed(Quality::BAD, "timeout"), "timeout", true},
      {"uncertain counts as failure", failed(Quality::UNCERTAIN, "incerto"), "incerto", true},
      {"unconvertible value", good("abc"), "valor 'abc' incompatível com Float: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TagEngine engine{json::parse(R"({"Normal": 1000})")};
    auto var = std::make_shared<Variable>();
    var->device = "CLP";
    var->name = "v";
    var->modbus = Json::object();
    engine.variables().put(var);
    auto tag = engine.add_tag(json::parse(R"({"path": "T", "kind": "device",
                                              "source": {"device": "CLP", "variable": "v"}})"),
                              false);
    engine.apply_var(var, good(2.5, T0));
    ASSERT_EQ(tag->value, 2.5);

    const auto before = now_ms();
    engine.apply_var(var, c.result ? &*c.result : nullptr);
    EXPECT_EQ(var->quality, Quality::BAD);
    ASSERT_TRUE(var->error.has_value());
    EXPECT_TRUE(var->error->starts_with(c.error_prefix)) << *var->error;
    EXPECT_EQ(var->value, 2.5);
    EXPECT_EQ(tag->value, 2.5);
    EXPECT_EQ(tag->quality, Quality::BAD);
    EXPECT_EQ(tag->error, var->error);
    if (c.stamped_by_result)
      EXPECT_EQ(var->timestamp, static_cast<std::int64_t>(T0 * 1000));
    else
      EXPECT_GE(var->timestamp, before);
    EXPECT_FALSE(var->_raw.has_value());
  }
}

TEST_F(ApplyFixture, CommunicationLogHearsNewFailuresAndRecoveriesOnce) {
  engine.apply_var(var, good(1, T0));
  engine.apply_var(var, failed(Quality::BAD, "timeout", T0 + 1));
  const auto tag_ts = tag->timestamp;
  clear();
  engine.apply_var(var, failed(Quality::BAD, "timeout", T0 + 2));  // the same failure
  EXPECT_TRUE(comm.empty());
  EXPECT_TRUE(var_events.empty());
  EXPECT_EQ(var->timestamp, static_cast<std::int64_t>((T0 + 2) * 1000));
  EXPECT_EQ(tag->timestamp, tag_ts);
  engine.apply_var(var, failed(Quality::BAD, "recusado", T0 + 3));  // another text
  engine.apply_var(var, good(1, T0 + 4));                           // recovery
  EXPECT_EQ(comm, (std::vector<std::string>{"v:recusado", "v:<ok>"}));
  EXPECT_EQ(var->error, std::nullopt);
  EXPECT_EQ(tag->error, std::nullopt);
  EXPECT_EQ(tag->quality, Quality::GOOD);
}

TEST_F(ApplyFixture, InactiveTagsAndNotifyFalseAreLeftAlone) {
  auto off = engine.add_tag(json::parse(R"({"path": "Off", "kind": "device", "datatype": "Int",
                                            "enabled": false,
                                            "source": {"device": "CLP", "variable": "v"}})"),
                            false);
  off->_var = nullptr;  // as a tag left unbound while it was switched off
  const auto off_quality = off->quality;
  clear();
  engine.apply_var(var, good(7, T0), false);
  EXPECT_EQ(tag->value, 7);
  EXPECT_TRUE(off->value.is_null());
  EXPECT_EQ(off->quality, off_quality);
  EXPECT_EQ(off->_var, nullptr);
  EXPECT_TRUE(tag_events.empty());
  EXPECT_TRUE(var_events.empty());
}

TEST_F(ApplyFixture, AThrowingVariableListenerDoesNotStopTheOthers) {
  test::LogCapture logs;
  engine.add_var_listener([](const VariablePtr&) { throw std::runtime_error("boom"); });
  int after = 0;
  engine.add_var_listener([&after](const VariablePtr&) { ++after; });
  EXPECT_NO_THROW(engine.apply_var(var, good(3, T0)));
  EXPECT_EQ(after, 1);
  EXPECT_EQ(var_events.size(), 1u);
  EXPECT_TRUE(logs.contains("erro em listener de variável"));
}

TEST_F(ApplyFixture, TagThatCannotTakeTheVariableValueTurnsBad) {
  auto svar = make_var("String");
  svar->name = "s";
  engine.variables().put(svar);
  auto as_int = engine.add_tag(json::parse(R"({"path": "B", "kind": "device", "datatype": "Int",
                                               "source": {"device": "CLP", "variable": "s"}})"),
                               false);
  // A device tag takes its variable's datatype when built; the variable can
  // change type afterwards (a definition edited while the tag stays).
  as_int->datatype = "Int";
  engine.apply_var(svar, good("xyz", T0));
  EXPECT_EQ(svar->quality, Quality::GOOD);
  EXPECT_EQ(as_int->quality, Quality::BAD);
  ASSERT_TRUE(as_int->error.has_value());
  EXPECT_TRUE(as_int->error->starts_with("valor 'xyz' incompatível com Int: ")) << *as_int->error;
}

TEST_F(ApplyFixture, SetBadLogsOnlyANewText) {
  test::LogCapture logs;
  engine.set_bad(tag, "variável 'v' não existe no dispositivo 'CLP'");
  engine.set_bad(tag, "variável 'v' não existe no dispositivo 'CLP'");
  EXPECT_EQ(tag->quality, Quality::BAD);
  EXPECT_EQ(logs.messages(log::WARNING, "orvantix.tags"),
            std::vector<std::string>{"[default]T: variável 'v' não existe no dispositivo 'CLP'"});
}

TEST(VarDictVersion, EveryChangingCallMovesTheCounterOnce) {
  VarDict d;
  auto v = std::make_shared<Variable>();
  d.set({"A", "x"}, v);
  d.set({"A", "x"}, v);   // replacement keeps its place, still counts
  d.erase({"A", "nope"});  // nothing removed, still counts
  d.touch();
  EXPECT_EQ(d.version(), 4u);
  (void)d.find({"A", "x"});
  (void)d.contains({"A", "x"});
  EXPECT_EQ(d.version(), 4u);
  EXPECT_EQ(d.size(), 1u);
}

}  // namespace
}  // namespace ox::tags
