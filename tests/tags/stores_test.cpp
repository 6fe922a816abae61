#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvantix/tags/collections.hpp"
#include "orvantix/tags/engine.hpp"

namespace ox::tags {
namespace {

using json::parse;

class StoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.load(parse(R"([
      {"path": "a", "history": {"collection": "H1"}},
      {"path": "Z", "history": {"collection": "H1"}},
      {"path": "Off", "history": {"collection": "H1", "enabled": false}},
      {"path": "Caixa", "history": {"collection": "h1"}},
      {"path": "Sem"},
      {"path": "Alarmes", "alarms": [{"name": "alto", "history_collection": "A1", "status_collection": "S1"},
                                     {"name": "baixo", "history_collection": "A1", "status_collection": "S2"}]},
      {"path": "Outro", "alarms": [{"name": "x", "history_collection": "A2", "status_collection": "S1"}]}
    ])"));
    engine.add_struct_listener([this](std::string_view ev, const TagPtr& t) {
      events.push_back(std::string(ev) + " " + t->path);
    });
  }

  // Two UDT member definitions, kept by the engine's collection store: one
  // names the profiles, one does not.
  Json& udt_def(std::size_t i) {
    return std::static_pointer_cast<TagCollections>(engine.collections)->items()["default"]["udts"][0]["members"][i];
  }

  TagEngine engine{parse(R"({"Normal": 1000})"), [] {
                     auto c = std::make_shared<TagCollections>();
                     c->load();
                     c->items()["default"]["udts"] = parse(R"([{"name": "U", "members": [
                       {"name": "v", "history": {"collection": "H1"},
                        "alarms": [{"name": "a", "history_collection": "A1"}, "not an alarm"]},
                       {"name": "w", "history": {"collection": "H9"}}]}])");
                     return c;
                   }()};
  std::vector<std::string> events;
};

TEST_F(StoresTest, HistoryUsageListsEnabledUsersInCodePointOrder) {
  EXPECT_EQ(engine.history_usage("H1"), (std::vector<std::string>{"[default]Z", "[default]a"}));
  EXPECT_EQ(engine.history_usage("H1", false),
            (std::vector<std::string>{"[default]Off", "[default]Z", "[default]a"}));
  EXPECT_TRUE(engine.history_usage("Nada").empty());
}

TEST_F(StoresTest, HistoryRenamesMoveEveryMatchingTagAndTheUdtDefinitions) {
  EXPECT_EQ(engine.rename_history_store("H1", Json("H2")), 3);
  EXPECT_EQ(events, (std::vector<std::string>{"updated [default]a", "updated [default]Z",
                                              "updated [default]Off"}));
  EXPECT_EQ(engine.history_usage("H2", false).size(), 3u);
  EXPECT_EQ(engine.get(Json("Caixa"))->history["collection"], "h1");  // case counts
  EXPECT_EQ(udt_def(0)["history"]["collection"], "H2");
  EXPECT_EQ(udt_def(1)["history"]["collection"], "H9");
  // The definition file follows; the other records stay as they were.
  const Json defs = engine.export_defs();
  for (const Json& d : defs)
    if (d["path"] == "[default]Off")
      EXPECT_EQ(d["history"], parse(R"({"enabled": false, "collection": "H2"})"));

  // A profile nobody uses: no count, no announcement, the UDTs still walked.
  events.clear();
  udt_def(1)["history"]["collection"] = "Livre";
  EXPECT_EQ(engine.rename_history_store("Livre", Json("Outro")), 0);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(udt_def(1)["history"]["collection"], "Outro");
  // The same name still counts and announces; null stores null.
  EXPECT_EQ(engine.rename_history_store("H2", Json("H2")), 3);
  EXPECT_EQ(engine.rename_history_store("H2", Json()), 3);
  EXPECT_TRUE(engine.get(Json("a"))->history["collection"].is_null());
}

TEST_F(StoresTest, AlarmRenamesCountEntriesAndAnnounceEachTagOnce) {
  EXPECT_EQ(engine.rename_alarm_store("A1", "AX"), 2);
  EXPECT_EQ(events, std::vector<std::string>{"updated [default]Alarmes"});
  const Json& alarms = engine.get(Json("Alarmes"))->alarms;
  EXPECT_EQ(alarms[0]["history_collection"], "AX");
  EXPECT_EQ(alarms[1]["history_collection"], "AX");
  EXPECT_EQ(udt_def(0)["alarms"][0]["history_collection"], "AX");

  events.clear();
  EXPECT_EQ(engine.rename_alarm_status_store("S1", ""), 2);
  EXPECT_EQ(events,
            (std::vector<std::string>{"updated [default]Alarmes", "updated [default]Outro"}));
  EXPECT_EQ(alarms[0]["status_collection"], "");
  EXPECT_EQ(alarms[1]["status_collection"], "S2");
  EXPECT_EQ(engine.rename_alarm_store("a2", "B"), 0);
}

}  // namespace
}  // namespace ox::tags
