// Following tag renames: the map's recognition of paths in every written
// form, brace references and property suffixes, pairs that hold at once, the
// rewriting of tag definitions through the engine, and the propagation over
// project folders and scripts on disk.
#include "orvantix/tags/rename_refs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::tags {
namespace {

namespace fs = std::filesystem;

using Pairs = std::vector<RenamePair>;

const Pairs kPump{{"[default]Area/Pump", "[default]Area/Pump2"}};

// The propagation's own log lines at `level` (the engine logs its edits too).
std::vector<std::string> rename_lines(const test::LogCapture& logs, int level) {
  std::vector<std::string> out;
  for (auto& m : logs.messages(level, "orvantix.tags"))
    if (m.rfind("renomear tag: ", 0) == 0) out.push_back(m);
  return out;
}

struct StrCase {
  Pairs pairs;
  const char* def;
  const char* key;
  const char* in;
  const char* out;
  int replaced;
};

TEST(RenameMap, RewritesEachWrittenFormOfAnOldPath) {
  const StrCase cases[] = {
      // Whole values under a tag key, in every spelling of the path.
      {kPump, "default", "tag", "[default]Area/Pump", "[default]Area/Pump2", 1},
      {kPump, "default", "tag", "[DEFAULT]area/PUMP", "[default]Area/Pump2", 1},
      {kPump, "default", "tag", "Area/Pump", "Area/Pump2", 1},
      {kPump, "default", "tag", " Area / Pump ", "Area/Pump2", 1},
      {kPump, "default", "tag", "[]Area/Pump", "[default]Area/Pump2", 1},
      {kPump, "default", "tags", "/Area/Pump/", "Area/Pump2", 1},
      // Longer paths and other names are not the old path.
      {kPump, "default", "tag", "Area/Pump/Speed", "Area/Pump/Speed", 0},
      {kPump, "default", "tag", "Area/Pumps", "Area/Pumps", 0},
      {kPump, "default", "tag", "", "", 0},
      // One property level after the last dot.
      {kPump, "default", "tag", "Area/Pump.value", "Area/Pump2.value", 1},
      {kPump, "default", "tag", "Area/Pump.alarm.active", "Area/Pump.alarm.active", 0},
      {kPump, "default", "tag", "Area/Pump./x", "Area/Pump./x", 0},
      // Tag keys are exact; other keys only see brace references.
      {kPump, "default", "Tag", "Area/Pump", "Area/Pump", 0},
      {kPump, "default", "label", "Area/Pump", "Area/Pump", 0},
      {kPump, "default", "tag", "{Area/Pump} bar", "{Area/Pump2} bar", 1},
      // Brace references.
      {kPump, "default", "text", "{ Area/Pump }", "{Area/Pump2}", 1},
      {kPump, "default", "text", "{ Nope } e {Area/Pumps}", "{ Nope } e {Area/Pumps}", 0},
      {kPump, "default", "text", "{{Area/Pump}}", "{{Area/Pump2}}", 1},
      {kPump, "default", "text", "{}{Area/Pump}{Area/Pump.value}", "{}{Area/Pump2}{Area/Pump2.value}", 2},
      {kPump, "default", "text", "{Area/Pump", "{Area/Pump", 0},
      {kPump, "default", "text", "x{\nArea/Pump\n}y", "x{Area/Pump2}y", 1},
      {kPump, "default", "text", "{a{Area/Pump}", "{a{Area/Pump2}", 1},
      // The context collection: bare paths are read in it.
      {{{"[default]Area/Pump", "[Plant]Area/Pump"}}, "default", "tag", "Area/Pump", "[Plant]Area/Pump", 1},
      {kPump, "Plant", "tag", "Area/Pump", "Area/Pump", 0},
      {kPump, "Plant", "tag", "[default]Area/Pump", "[default]Area/Pump2", 1},
      {kPump, "Plant", "tag", "[]Area/Pump", "[default]Area/Pump2", 1},
      {{{"[Plant]Area/Pump", "[Plant]Area/Pump2"}}, "Plant", "tag", "Area/Pump", "Area/Pump2", 1},
      {{{"[Plant]Area/Pump", "[Plant]Area/Pump2"}}, "plant", "tag", "Area/Pump", "Area/Pump2", 1},
      // Letter case of any script; a letter-case-only rename is used.
      {{{"[default]Área/Bomba", "[default]Área/Bomba2"}}, "default", "tag", "ÁREA/BOMBA", "Área/Bomba2", 1},
      {{{"[default]Pump", "[default]pump"}}, "default", "tag", "Pump", "pump", 1},
      // A name holding a dot is found whole before any property split.
      {{{"[default]Tank.2", "[default]Tank.3"}}, "default", "tag", "Tank.2", "Tank.3", 1},
      // Pairs that say nothing are ignored, so is one with no name part.
      {{{"", "X"}, {"X", ""}, {"X", "X"}}, "default", "tag", "X", "X", 0},
      {{{"[default]", "[default]X"}}, "default", "tag", "", "", 0},
      {{{"[default]", "[default]X"}}, "default", "tag", "[default]", "[default]", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " in context " + c.def + ": " + c.in);
    RenameMap m(c.pairs);
    EXPECT_EQ(m.str(c.in, c.def, c.key), c.out);
    EXPECT_EQ(m.n, c.replaced);
  }
}

TEST(RenameMap, AllPairsHoldAtOnceAndReplacedTextIsNotLookedAtAgain) {
  struct Case {
    Pairs pairs;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // a -> b and b -> c in one pass: {a} becomes {b}, {b} becomes {c}.
      {{{"[default]A", "[default]B"}, {"[default]B", "[default]C"}}, "{A} {B} {a.value}", "{B} {C} {B.value}"},
      // Two tags swap places.
      {{{"[default]A", "[default]B"}, {"[default]B", "[default]A"}}, "{A} {B}", "{B} {A}"},
      // The same old path given twice: the later pair wins.
      {{{"[default]A", "[default]B"}, {"[default]A", "[default]C"}}, "{A}", "{C}"},
      // Only letter case changes: still a move.
      {{{"[default]A", "[default]a"}}, "{A}", "{a}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    RenameMap m(c.pairs);
    EXPECT_EQ(m.text(c.in, "default"), c.out);
  }
}

TEST(RenameMap, WalkRewritesStringsOfObjectsAndArraysButNeverKeysOrOtherValues) {
  RenameMap m(kPump);
  Json doc = json::parse(R"({
    "Area/Pump": {"tag": "Area/Pump", "label": "Area/Pump", "n": 1, "b": true, "z": null},
    "tags": ["Area/Pump", "Other", ["Area/Pump.value"], {"x": "Area/Pump"}],
    "items": [{"writeTag": "[default]Area/Pump"}, "Area/Pump", "{Area/Pump}"]
  })");
  const Json want = json::parse(R"({
    "Area/Pump": {"tag": "Area/Pump2", "label": "Area/Pump", "n": 1, "b": true, "z": null},
    "tags": ["Area/Pump2", "Other", ["Area/Pump2.value"], {"x": "Area/Pump"}],
    "items": [{"writeTag": "[default]Area/Pump2"}, "Area/Pump", "{Area/Pump2}"]
  })");
  EXPECT_EQ(m.walk(doc, "default"), want);
  EXPECT_EQ(m.n, 5);

  Json bare = "Area/Pump";
  EXPECT_EQ(m.walk(bare, "default", "tag"), Json("Area/Pump"));
}

class ApplyTagsTest : public ::testing::Test {
 protected:
  TagPtr add(const char* def) { return engine.add_tag(json::parse(def), false); }
  TagEngine engine{json::parse(R"({"Normal": 1000})")};
};

TEST_F(ApplyTagsTest, RewritesExpressionsReferencesQueriesAndAlarms) {
  add(R"({"path": "Area/Pump", "datatype": "Float"})");
  add(R"({"path": "Calc", "kind": "expression", "expression": {"code": "{Area/Pump} * 2"}})");
  add(R"({"path": "Ref", "kind": "reference", "reference": {"path": "Area/Pump"}})");
  add(R"({"path": "Q", "kind": "query",
          "query": {"connection": "db", "sql": "SELECT v FROM t WHERE tag = '{Area/Pump}'"}})");
  add(R"({"path": "Hi", "datatype": "Float",
          "alarms": [{"name": "alto", "message": "{Area/Pump} alto", "tag": "Area/Pump", "limit": 5}]})");
  add(R"({"path": "Other", "kind": "expression", "expression": {"code": "{Area/Pumps} + 1"}})");
  // The same path once more with its prefix spelled out: the reference is
  // found, but the text does not change, so the tag is left alone.
  add(R"({"path": "Same", "kind": "expression", "expression": {"code": "{[default]Area/Pump3} + 1"}})");

  RenameMap m(kPump);
  RenameMap same({{"Area/Pump3", "[default]Area/Pump3"}});
  EXPECT_EQ(apply_tags(engine, m),
            (std::vector<std::string>{"[default]Calc", "[default]Ref", "[default]Q", "[default]Hi"}));
  EXPECT_EQ(m.n, 5);
  EXPECT_EQ(engine.get(Json("Calc"))->expression["code"], "{Area/Pump2} * 2");
  EXPECT_EQ(engine.get(Json("Ref"))->reference["path"], "[default]Area/Pump2");
  EXPECT_EQ(engine.get(Json("Q"))->query["sql"], "SELECT v FROM t WHERE tag = '{Area/Pump2}'");
  const Json& alarm = engine.get(Json("Hi"))->alarms[0];
  EXPECT_EQ(alarm["message"], "{Area/Pump2} alto");
  EXPECT_EQ(alarm["tag"], "Area/Pump2");
  EXPECT_EQ(alarm["limit"], 5);

  EXPECT_TRUE(apply_tags(engine, same).empty());
  EXPECT_EQ(same.n, 1);  // counted, yet nothing to change
  EXPECT_EQ(engine.get(Json("Same"))->expression["code"], "{[default]Area/Pump3} + 1");
}

TEST_F(ApplyTagsTest, AReferenceWhosePathMatchesIsUpdatedEvenToTheSameText) {
  add(R"({"path": "Ref", "kind": "reference", "reference": {"path": "Pump"}})");
  RenameMap m({{"Pump", "[default]Pump"}});
  EXPECT_EQ(apply_tags(engine, m), std::vector<std::string>{"[default]Ref"});
}

TEST_F(ApplyTagsTest, ARefusedTagIsLoggedAndTheOthersAreStillUpdated) {
  add(R"({"path": "Area/Pump", "datatype": "Float"})");
  add(R"({"path": "Calc", "kind": "expression", "expression": {"code": "{Area/Pump} + 1"}})");
  add(R"({"path": "Ref", "kind": "reference", "reference": {"path": "Area/Pump"}})");
  test::LogCapture logs;
  // Calc would then read itself: the engine refuses the cycle.
  RenameMap m({{"[default]Area/Pump", "[default]Calc"}});
  EXPECT_EQ(apply_tags(engine, m), std::vector<std::string>{"[default]Ref"});
  EXPECT_EQ(engine.get(Json("Calc"))->expression["code"], "{Area/Pump} + 1");
  const auto warnings = rename_lines(logs, log::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("renomear tag: não foi possível atualizar [default]Calc: ", 0), 0u) << warnings[0];
}

TEST_F(ApplyTagsTest, UdtDefinitionsFollowWhereTheyAreKept) {
  std::vector<Json> defs{
      json::parse(R"({"name": "a", "kind": "expression", "expression": "{Area/Pump} * {{k}}"})"),
      json::parse(R"({"name": "b", "expression": {"code": "{[default]Area/Pump.value}"}})"),
      json::parse(R"({"name": "c", "kind": "reference", "reference": "Area/Pump"})"),
      json::parse(R"({"name": "d", "reference": {"path": "[default]Area/Pump"}, "alarms": [{"tag": "Area/Pump"}]})"),
      json::parse(R"({"name": "e", "kind": "query", "query": {"sql": "SELECT '{Area/Pump}'"}})"),
      json::parse(R"({"name": "f", "expression": "{Area/Pumps}", "description": "Area/Pump"})"),
  };
  const std::vector<Json> want{
      json::parse(R"({"name": "a", "kind": "expression", "expression": "{Area/Pump2} * {{k}}"})"),
      json::parse(R"({"name": "b", "expression": {"code": "{[default]Area/Pump2.value}"}})"),
      json::parse(R"({"name": "c", "kind": "reference", "reference": "Area/Pump2"})"),
      json::parse(R"({"name": "d", "reference": {"path": "[default]Area/Pump2"}, "alarms": [{"tag": "Area/Pump2"}]})"),
      json::parse(R"({"name": "e", "kind": "query", "query": {"sql": "SELECT '{Area/Pump2}'"}})"),
      defs[5],
  };
  std::vector<bool> changed;
  RenameMap m(kPump);
  for (Json& d : defs) changed.push_back(rewrite_udt_def(d, m));
  EXPECT_EQ(defs, want);
  EXPECT_EQ(changed, (std::vector<bool>{true, true, true, true, true, false}));
  EXPECT_EQ(m.n, 6);

  // The walk over the UDTs the engine keeps reaches the member definitions.
  engine.save_udt("default", json::parse(R"({"name": "Motor", "members": [
      {"name": "Load", "kind": "expression", "datatype": "Float", "expression": "{Area/Pump} * 2"}]})"));
  RenameMap walk(kPump);
  bool udt_changed = false;
  EXPECT_TRUE(apply_tags(engine, walk, nullptr, &udt_changed).empty());
  EXPECT_TRUE(udt_changed);
  const Json& motor = engine.udts("default").at("Motor");
  EXPECT_EQ(motor["members"][0]["expression"].dump(), R"("{Area/Pump2} * 2")") << motor.dump();
}

TEST_F(ApplyTagsTest, SystemTagsAreNeverTouched) {
  engine.add_system_tag("[System]Info/x");
  add(R"({"path": "Area/Pump", "datatype": "Float"})");
  RenameMap m({{"[System]Info/x", "[System]Info/y"}});
  EXPECT_TRUE(apply_tags(engine, m).empty());
  EXPECT_EQ(m.n, 0);
}

// --- project folders and scripts ---------------------------------------------

class PropagationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.add_tag(json::parse(R"({"path": "Area/Pump", "datatype": "Float"})"), false);
    engine.add_tag(
        json::parse(R"({"path": "Calc", "kind": "expression", "expression": {"code": "{Area/Pump} * 2"}})"), false);
  }
  fs::path root() const { return dir / "projects"; }
  std::optional<fs::path> scripts() const { return dir / "scripts"; }
  Propagation run(const Pairs& pairs = kPump) { return apply(engine, root(), pairs, scripts()); }

  test::TempDir dir;
  TagEngine engine{json::parse(R"({"Normal": 1000})")};
};

TEST_F(PropagationTest, RewritesProjectFilesInTheirLayoutAndReportsWhatItDid) {
  const std::string doc =
      R"({"tag": "Area/Pump", "label": "Area/Pump", "text": "{Area/Pump.value} bar", )"
      R"("n": [0.1, 1e15, 1e-05, 1e16, 12345678901234, -0.0, 1.5e300], )"
      R"("s": "a\u00e7\u00e3o \u0001 \" \\ \t", "e": {}, "l": [], )"
      R"("nest": {"tags": ["Area/Pump", "[default]Area/Pump", "Other"], "ok": true, "z": null}})";
  const std::string want =
      "{\n  \"tag\": \"Area/Pump2\",\n  \"label\": \"Area/Pump\",\n  \"text\": \"{Area/Pump2.value} bar\",\n"
      "  \"n\": [\n    0.1,\n    1000000000000000.0,\n    1e-05,\n    1e+16,\n    12345678901234,\n    -0.0,\n"
      "    1.5e+300\n  ],\n  \"s\": \"ação \\u0001 \\\" \\\\ \\t\",\n  \"e\": {},\n  \"l\": [],\n"
      "  \"nest\": {\n    \"tags\": [\n      \"Area/Pump2\",\n      \"[default]Area/Pump2\",\n      \"Other\"\n"
      "    ],\n    \"ok\": true,\n    \"z\": null\n  }\n}";
  dir.write("projects/Plant/project.json", "{}");
  dir.write("projects/Plant/screens/Main.json", doc);
  dir.write("projects/Plant/Files/z.JSON", R"({"tag": "Area/Pump"})");
  dir.write("projects/Plant/screens.json", R"({"tag": "Area/Pump"})");
  // Never visited, or left alone.
  const std::pair<const char*, const char*> kept[] = {
      {"projects/Plant/files/x.json", R"({"tag": "Area/Pump"})"},
      {"projects/Plant/backup/y.json", R"({"tag": "Area/Pump"})"},
      {"projects/Plant/sub/project.json", R"({"tag": "Area/Pump"})"},
      {"projects/Plant/bom.json", "\xEF\xBB\xBF{\"tag\": \"Area/Pump\"}"},
      {"projects/Plant/bad.json", R"({"tag": "Area/Pump",)"},
      {"projects/Plant/latin1.json", "{\"tag\": \"Area/Pump\", \"x\": \"\xE7\"}"},
      {"projects/Plant/same.json", "{\"tag\":\"Other\",   \"n\": 1.50}"},
      {"projects/Loose/screen.json", R"({"tag": "Area/Pump"})"},
      {"projects/Broken/project.json", "{"},
      {"projects/Broken/screen.json", R"({"tag": "Area/Pump"})"},
  };
  for (const auto& [rel, bytes] : kept) dir.write(rel, bytes);
  const auto old_time = fs::last_write_time(dir / "projects/Plant/same.json") - std::chrono::hours(1);
  fs::last_write_time(dir / "projects/Plant/same.json", old_time);
  dir.write("projects/alpha/project.json", R"({"tag_collection": ""})");
  dir.write("projects/alpha/a.json", R"({"tags": ["Area/Pump"]})");

  test::LogCapture logs;
  Propagation p = run();
  EXPECT_FALSE(p.error);
  EXPECT_EQ(p.result.dump(), json::parse(R"({"tags": ["[default]Calc"],
      "projects": {"alpha": ["a.json"], "Plant": ["Files/z.JSON", "screens/Main.json", "screens.json"]},
      "scripts": [], "count": 8})").dump());
  EXPECT_EQ(dir.read("projects/Plant/screens/Main.json"), want);
  EXPECT_EQ(dir.read("projects/Plant/screens.json"), "{\n  \"tag\": \"Area/Pump2\"\n}");
  for (const auto& [rel, bytes] : kept) EXPECT_EQ(dir.read(rel), bytes) << rel;
  EXPECT_EQ(fs::last_write_time(dir / "projects/Plant/same.json"), old_time);
  for (const auto& e : fs::recursive_directory_iterator(root()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  EXPECT_EQ(rename_lines(logs, log::INFO),
            std::vector<std::string>{
                "renomear tag: 8 referência(s) atualizada(s) (1 tag(s), 4 arquivo(s) de projeto)"});
}

TEST_F(PropagationTest, BarePathsInAProjectAreReadInItsCollection) {
  struct Case {
    const char* project;
    const char* doc;
    Pairs pairs;
    const char* want;  // null: not rewritten
  };
  const Case cases[] = {
      {R"({"tag_collection": "Line2"})", R"({"tag": "Area/Pump"})", kPump, nullptr},
      {R"({"tag_collection": "Line2"})", R"({"tag": "[default]Area/Pump"})", kPump, "[default]Area/Pump2"},
      {R"({"tag_collection": "Line2"})", R"({"tag": "Area/Pump"})",
       {{"[Line2]Area/Pump", "[Line2]Area/Pump2"}}, "Area/Pump2"},
      {R"({"tag_collection": null})", R"({"tag": "Area/Pump"})", kPump, "Area/Pump2"},
      {R"({"tag_collection": false})", R"({"tag": "Area/Pump"})", kPump, "Area/Pump2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.project) + " " + c.doc);
    test::TempDir d;
    d.write("projects/P/project.json", c.project);
    d.write("projects/P/s.json", c.doc);
    RenameMap m(c.pairs);
    Json out = apply_projects(d / "projects", m);
    if (!c.want) {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(d.read("projects/P/s.json"), c.doc);
    } else {
      EXPECT_EQ(json::parse(d.read("projects/P/s.json"))["tag"], c.want);
    }
  }
}

TEST_F(PropagationTest, ReportsTheScriptsThatStillNameAnOldPath) {
  dir.write("scripts/sub/alarm.py", "tag = 'Area/Pump'\n");
  dir.write("scripts/line2.py", "tag = '[Line2]Area/Pump'\n");
  dir.write("scripts/other.py", "tag = 'area/pump'\n");
  dir.write("scripts/longer.PY", "tag = 'Area/Pump10'\n");
  dir.write("scripts/notes.txt", "Area/Pump\n");
  dir.write("projects/Plant/project.json", "{}");
  dir.write("projects/Plant/scripts/Pumps/Control.py", "read('[default]Area/Pump')\n");
  dir.write("projects/Plant/events/x.py", "\xFF read('Area/Pump')\n");
  dir.write("projects/Plant/session_events.json", R"j({"events": [{"code": "read('Area/Pump')"}]})j");
  // Code only in a member `code` of a file without "scripts" in its text or
  // name: not searched.
  dir.write("projects/Plant/buttons.json", R"j({"code": "read('Area/Pump')"})j");
  // Only braced references, rewritten before the search: not reported.
  dir.write("projects/Plant/screen.json", R"({"scripts": {"click": "x = {Area/Pump}"}})");
  dir.write("projects/Plant/panel.json", R"j({"scripts": [{"click": "read(\"Area/Pump\")"}], "label": "Area/Pump"})j");
  dir.write("projects/Plant/labels.json", R"({"scripts": [], "label": "Area/Pump"})");
  // A folder without project.json still has its library searched.
  dir.write("projects/Loose/scripts/x.py", "Area/Pump");

  test::LogCapture logs;
  // A new path that does not hold the old one, so what was rewritten is not found.
  const Pairs pairs{{"[default]Area/Pump", "[default]Zone/Motor"}};
  Propagation p = run(pairs);
  const std::vector<std::string> want{
      "Scripts do Server › line2",          "Scripts do Server › longer",
      "Scripts do Server › sub/alarm",
      "Loose › Library › x",                "Plant › Library › Pumps/Control",
      "Plant › Project Events › x",         "Plant › panel",
      "Plant › session_events"};
  EXPECT_EQ(p.result["scripts"], Json(want));
  EXPECT_EQ(p.result["projects"], json::parse(R"({"Plant": ["screen.json"]})"));
  EXPECT_EQ(rename_lines(logs, log::WARNING),
            std::vector<std::string>{"renomear tag: o caminho antigo aparece em scripts (não alterados): " +
                                     [&] {
                                       std::string s;
                                       for (const auto& w : want) s += (s.empty() ? "" : "; ") + w;
                                       return s;
                                     }()});

  // A prefixed old path outside the default collection is searched only in full.
  EXPECT_EQ(script_usage({{"[Line2]Area/Pump", "[Line2]B"}}, root(), scripts()),
            Json::array({"Scripts do Server › line2"}));
  // No server scripts folder, or a missing one: no server labels.
  EXPECT_EQ(script_usage(pairs, root(), std::nullopt).size(), want.size() - 3);
  EXPECT_EQ(script_usage(pairs, root(), dir / "nope").size(), want.size() - 3);
}

TEST_F(PropagationTest, ScriptsAreSearchedForEveryOldPath) {
  dir.write("scripts/a.py", "read('Area/A')");
  dir.write("scripts/b.py", "read('Area/B')");
  dir.write("scripts/c.py", "read('Area/C')");
  struct Case {
    Pairs pairs;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {{{"[default]Area/A", "[default]Area/B"}, {"[default]Area/B", "[default]Area/C"}},
       {"Scripts do Server › a", "Scripts do Server › b"}},
      {{{"[default]Area/A", "[default]Area/B"}, {"[default]Area/B", "[default]Area/A"}},
       {"Scripts do Server › a", "Scripts do Server › b"}},
      {{{"[default]Area/A", "[default]Area/X"}, {"[default]Area/C", "[default]Area/Y"}},
       {"Scripts do Server › a", "Scripts do Server › c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pairs.size());
    EXPECT_EQ(run(c.pairs).result["scripts"], Json(c.labels));
  }
}

TEST_F(PropagationTest, NoUsablePairTouchesNothing) {
  dir.write("projects/Plant/project.json", "{}");
  dir.write("projects/Plant/s.json", R"({"tag": "Area/Pump"})");
  dir.write("scripts/a.py", "Area/Pump");
  test::LogCapture logs;
  Propagation p = run({{"[default]Area/Pump", "[default]Area/Pump"}, {"", "x"}, {"x", ""}});
  EXPECT_EQ(p.result.dump(), R"({"tags":[],"projects":{},"scripts":[],"count":0})");
  EXPECT_EQ(dir.read("projects/Plant/s.json"), R"j({"tag": "Area/Pump"})j");
  EXPECT_TRUE(logs.messages(0, "orvantix.tags").empty());
}

TEST_F(PropagationTest, AFailedWriteStopsTheRestButKeepsWhatWasDone) {
  dir.write("projects/A/project.json", "{}");
  dir.write("projects/A/s.json", R"({"tag": "Area/Pump"})");
  dir.write("projects/B/project.json", "{}");
  dir.write("projects/B/s.json", R"({"tag": "Area/Pump"})");
  dir.write("projects/C/project.json", "{}");
  dir.write("projects/C/s.json", R"({"tag": "Area/Pump"})");
  dir.write("scripts/a.py", "Area/Pump");
  // The temporary file of B's rewrite cannot be made: a folder holds its name.
  fs::create_directories(dir / "projects/B/s.json.tmp/x");
  Propagation p = run();
  ASSERT_TRUE(p.error);
  EXPECT_TRUE(p.failure);
  EXPECT_EQ(p.result["tags"], Json::array({"[default]Calc"}));
  EXPECT_EQ(p.result["projects"], json::parse(R"({"A": ["s.json"]})"));
  EXPECT_EQ(p.result["scripts"], Json::array());  // not searched after the failure
  EXPECT_EQ(p.result["count"], 3);  // B's replacement was made before its write failed
  EXPECT_EQ(json::parse(dir.read("projects/B/s.json"))["tag"], "Area/Pump");
  EXPECT_EQ(json::parse(dir.read("projects/C/s.json"))["tag"], "Area/Pump");
}

}  // namespace
}  // namespace ox::tags
