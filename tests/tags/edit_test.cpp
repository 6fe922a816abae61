#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::tags {
namespace {

using json::parse;

class EditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.add_struct_listener([this](std::string_view ev, const TagPtr& t) {
      events.push_back(std::string(ev) + " " + t->path);
    });
    engine.add_listener([this](const TagPtr& t) { events.push_back("value " + t->path); });
  }
  TagPtr add(const char* def) { return engine.add_tag(parse(def), false); }
  TagPtr edit(const char* path, const char* patch) {
    return engine.update_tag(Json(path), parse(patch));
  }
  void expect_refused(const char* path, const char* patch, const char* code,
                      const std::string& message) {
    SCOPED_TRACE(std::string(path) + " " + patch);
    try {
      edit(path, patch);
      ADD_FAILURE() << "accepted";
    } catch (const TagError& e) {
      EXPECT_EQ(e.code(), code);
      EXPECT_EQ(e.message(), message);
    }
  }

  TagEngine engine{parse(R"({"Normal": 1000})")};
  std::vector<std::string> events;
};

TEST_F(EditTest, AnEmptyPatchRebuildsTheTagAndKeepsItsValue) {
  TagPtr old = add(R"({"path": "T", "value": 1.5, "eng_unit": "kg"})");
  engine.write(Json("T"), 7);
  old->timestamp = 1234;
  events.clear();
  test::LogCapture logs;
  TagPtr t = edit("T", "{}");
  EXPECT_NE(t, old);  // a new object under the same id
  EXPECT_EQ(t->id, old->id);
  EXPECT_EQ(engine.get(Json(t->id)), t);
  EXPECT_EQ(engine.get(Json("T")), t);
  EXPECT_EQ(t->value, 7.0);
  EXPECT_EQ(t->quality, Quality::GOOD);
  EXPECT_EQ(t->timestamp, 1234);
  EXPECT_EQ(t->error, std::nullopt);
  EXPECT_EQ(t->eng_unit, "kg");
  EXPECT_EQ(events, (std::vector<std::string>{"updated [default]T", "value [default]T"}));
  EXPECT_EQ(logs.messages(log::INFO, "orvantix.tags"),
            std::vector<std::string>{"tag alterada: [default]T"});
}

TEST_F(EditTest, MemoryValuesFollowThePatch) {
  struct Case {
    const char* what;
    const char* def;
    const char* patch;
    Json current;  // written before the edit; null: none
    Json value;    // current value after the edit
    Json stored;   // initial value written by to_def
  };
  const Case cases[] = {
      {"default_value changes only the initial value", R"({"path": "M", "value": 1})",
       R"({"default_value": 9})", 7, 7.0, 9.0},
      {"default_value on a tag without a value takes it", R"({"path": "M"})",
       R"({"default_value": 9})", nullptr, 9.0, 9.0},
      {"value sets both", R"({"path": "M", "value": 1})", R"({"value": 3})", 7, 3.0, 3.0},
      {"value wins over default_value", R"({"path": "M", "value": 1})",
       R"({"value": 3, "default_value": 9})", 7, 3.0, 3.0},
      {"_keep_current keeps the value the patch gives for the start",
       R"({"path": "M", "value": 1})", R"({"value": 3, "_keep_current": true})", 7, 7.0, 3.0},
      {"a new datatype converts the current value", R"({"path": "M", "value": 1})",
       R"({"datatype": "Int"})", 7.6, 8, 8},
      {"a value that does not convert leaves none",
       R"({"path": "M", "datatype": "String", "value": "x"})", R"({"datatype": "Int"})", "abc",
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TagEngine e(parse(R"({"Normal": 1000})"));
    e.add_tag(parse(c.def), false);
    if (!c.current.is_null()) e.write(Json("M"), c.current);
    TagPtr t = e.update_tag(Json("M"), parse(c.patch));
    EXPECT_EQ(t->value, c.value);
    EXPECT_EQ(e.to_def(*t)["value"], c.stored);
  }
}

TEST_F(EditTest, KindChangesCarryWhatTheyShould) {
  auto var = std::make_shared<Variable>();
  var->device = "CLP";
  var->name = "v";
  var->value = 12.5;
  var->quality = Quality::GOOD;
  engine.variables().put(var);
  add(R"({"path": "D", "kind": "device", "source": "CLP::v"})");
  TagPtr m = edit("D", R"({"kind": "memory"})");
  EXPECT_EQ(m->value, 12.5);  // the last device value becomes the memory value
  EXPECT_EQ(m->quality, Quality::GOOD);
  EXPECT_EQ(
      engine.to_def(*m),
      parse(R"({"path": "[default]D", "kind": "memory", "datatype": "Float", "value": 12.5})"));

  add(R"({"path": "W", "value": 1})");
  TagPtr r = edit("W", R"({"kind": "reference", "reference": "D"})");
  EXPECT_FALSE(r->writable);  // a reference is read-only unless it says so
  EXPECT_EQ(engine.to_def(*r)["writable"], false);
  TagPtr back = edit("W", R"({"kind": "memory"})");
  EXPECT_TRUE(back->writable);
  EXPECT_FALSE(engine.to_def(*back).contains("reference"));
}

TEST_F(EditTest, RenamesAreCheckedAndAnnouncedAsUpdates) {
  add(R"({"path": "A", "value": 1})");
  add(R"({"path": "b", "value": 2})");
  engine.load(parse(R"([{"path": "Linha1/Motor1", "kind": "instance", "udt": "Motor"}])"));
  events.clear();
  expect_refused("A", R"({"path": "b"})", "conflict", "já existe uma tag em [default]b");
  expect_refused("A", R"({"path": "Linha1/Motor1/X"})", "conflict",
                 "[default]Linha1/Motor1/X fica dentro da instância [default]Linha1/Motor1");
  EXPECT_THROW(edit("A", R"({"datatype": "Texto"})"), InvalidValue);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(engine.get(Json("A"))->value, 1.0);

  test::LogCapture logs;
  // Only blanks differ: no rename.
  edit("A", R"({"path": " [default] A "})");
  TagPtr c = edit("A", R"({"path": "Pasta/C"})");
  EXPECT_EQ(c->path, "[default]Pasta/C");
  EXPECT_FALSE(engine.tags_by_path().contains("[default]A"));
  EXPECT_EQ(engine.get(Json(c->id)), c);
  EXPECT_EQ(logs.messages(log::INFO, "orvantix.tags"),
            (std::vector<std::string>{"tag alterada: [default]A",
                                      "tag alterada: [default]A -> [default]Pasta/C"}));
  EXPECT_EQ(events,
            (std::vector<std::string>{"updated [default]A", "value [default]A",
                                      "updated [default]Pasta/C", "value [default]Pasta/C"}));
  // The definition file follows the edit.
  const Json defs = engine.export_defs();
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[2]["path"], "[default]Pasta/C");
}

TEST_F(EditTest, SystemRemoteAndMemberTagsAreNotEditedOrDeletedHere) {
  engine.add_system_tag("CPU");
  engine.save_udt("default", parse(R"({"name": "Motor", "members": [{"name": "V"}]})"));
  engine.add_instance(parse(R"({"path": "L/M1", "udt": "Motor"})"), false);
  events.clear();
  expect_refused("[System]CPU", "{}", "read_only",
                 "[System]CPU é uma tag de sistema (mantida pelo Server)");
  try {
    engine.delete_tag(Json("L/M1/V"));
    ADD_FAILURE();
  } catch (const TagError& e) {
    EXPECT_EQ(e.code(), "read_only");
    EXPECT_EQ(e.message(),
              "[default]L/M1/V é membro da instância [default]L/M1 (UDT Motor): exclua a instância "
              "ou tire o membro "
              "do UDT");
  }
  // A member's edit goes to its instance as an override; the member is
  // rebuilt under its id.
  const std::int64_t id = engine.get(Json("L/M1/V"))->id;
  TagPtr edited = edit("L/M1/V", R"({"description": "x"})");
  EXPECT_EQ(edited->id, id);
  EXPECT_EQ(edited->description, "x");
  EXPECT_EQ((*engine.get_instance(Json("L/M1")))["overrides"], parse(R"({"V": {"description": "x"}})"));
  EXPECT_EQ(events, (std::vector<std::string>{"updated [default]L/M1/V", "value [default]L/M1/V"}));
}

TEST_F(EditTest, DeleteRemovesAndAnnouncesOnce) {
  add(R"({"path": "A", "value": 1})");
  add(R"({"path": "B"})");
  test::LogCapture logs;
  TagPtr gone = engine.delete_tag(Json("A"));
  EXPECT_EQ(gone->path, "[default]A");
  EXPECT_FALSE(engine.tags_by_path().contains("A"));
  EXPECT_FALSE(engine.tags_by_id().contains(gone->id));
  EXPECT_EQ(events, std::vector<std::string>{"removed [default]A"});
  EXPECT_TRUE(logs.contains("tag excluída: [default]A"));
  EXPECT_EQ(engine.export_defs(), parse(R"([{"path": "B"}])"));
  EXPECT_THROW(engine.delete_tag(Json("A")), TagError);
}

TEST_F(EditTest, DefinitionRecordsWriteOnlyWhatDiffersFromTheDefaults) {
  struct Case {
    const char* def;
    const char* record;
  };
  const Case cases[] = {
      {R"({"path": "M"})",
       R"({"path": "[default]M", "kind": "memory", "datatype": "Float", "value": null})"},
      {R"({"path": "M", "datatype": "Int", "value": "3", "persist": false, "writable": "não", "deadband": 0.5,
          "eng_unit": "kg", "description": "d", "enabled": false, "format_string": "%.1f",
          "write_roles": "a, b", "read_roles": ["c"], "history": {"collection": "H1"}})",
       R"({"path": "[default]M", "kind": "memory", "datatype": "Int", "value": 3, "persist": false,
           "writable": false, "deadband": 0.5, "eng_unit": "kg", "description": "d", "enabled": false,
           "format_string": "%.1f", "write_roles": ["a", "b"], "read_roles": ["c"],
           "history": {"enabled": true, "collection": "H1"}})"},
      {R"({"path": "D", "kind": "device", "source": "CLP::v", "deadband": 0})",
       R"({"path": "[default]D", "kind": "device", "datatype": "Float",
           "source": {"device": "CLP", "variable": "v"}})"},
      {R"({"path": "R", "kind": "reference", "reference": "M"})",
       R"({"path": "[default]R", "kind": "reference", "datatype": "Float", "reference": {"path": "[default]M"},
           "writable": false})"},
      {R"({"path": "E", "kind": "expression", "expression": "1 + 1"})",
       R"({"path": "[default]E", "kind": "expression", "datatype": "Float", "expression": {"code": "1 + 1"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.def);
    TagPtr t = engine.add_tag(parse(c.def), false, false);
    EXPECT_EQ(engine.to_def(*t).dump(), parse(c.record).dump());
    engine.delete_tag(Json(t->id));
  }
}

}  // namespace
}  // namespace ox::tags
