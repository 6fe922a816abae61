// Batch delete and paste of tags through the tag API: per-item results, the
// instance rules, the free names of pasted items, one save when something
// changed and the audit layer's record of each call.
#include "tests/api/rest/fixture.hpp"

#include "orvantix/tags/paths.hpp"
#include "orvantix/tags/path_dict.hpp"

namespace ox::api::test_rest {
namespace {

class BatchRoutes : public RestFixture {
 protected:
  void SetUp() override {
    RestFixture::SetUp();
    add({R"({"path": "Area/alpha", "datatype": "Float", "value": 1.0})",
         R"({"path": "Area/Beta", "datatype": "Float", "value": 2.0})",
         R"({"path": "Area/Sub/deep", "datatype": "Int", "value": 3})",
         R"({"path": "Calc", "kind": "expression", "datatype": "Float", "expression": "{Area/alpha} * 2"})",
         R"({"path": "Dst/Motor", "datatype": "Float", "value": 0.0})",
         R"({"path": "Dst/motor_1", "datatype": "Float", "value": 0.0})",
         R"({"path": "Dst/_5", "datatype": "Float", "value": 0.0})",
         R"({"path": "Src/Motor", "datatype": "Float", "value": 5.0, "eng_unit": "rpm"})",
         R"({"path": "Src/Motor_7", "datatype": "Float", "value": 7.0})",
         R"({"path": "Src/_5", "datatype": "Float", "value": 5.0})"});
    engine->add_system_tag("Server/Uptime", "Int", "", 1);
    add_pump_instances({R"({"path": "P1", "udt": "Pump", "params": {"N": 3}})"});
  }
  bool has_instance(const std::string& path) const { return engine->instances().contains(path); }
};

TEST_F(BatchRoutes, BatchDeleteReportsEachItem) {
  auto r = call("POST", "/api/tags/batch-delete",
                {{"paths", {"Nope", "Area/Beta", "[default]Area/Beta", 1, 0, "[System]Server/Uptime"}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.body["deleted"].size(), 1u) << r.raw;
  EXPECT_EQ(r.body["deleted"][0].dump(), R"({"path":"[default]Area/Beta","kind":"memory","datatype":"Float","value":2.0})");
  const Json expected_errors = json::parse(R"js([
    {"path": "Nope", "code": "not_found", "message": "tag não encontrada: Nope"},
    {"path": "1", "code": "not_found", "message": "tag não encontrada: 1"},
    {"path": "0", "code": "not_found", "message": "tag não encontrada: 0"},
    {"path": "[default]Area/Beta", "code": "not_found", "message": "tag não encontrada: [default]Area/Beta"},
    {"path": "[System]Server/Uptime", "code": "read_only",
     "message": "[System]Server/Uptime é uma tag de sistema (mantida pelo Server)"}])js");
  EXPECT_EQ(r.body["errors"], expected_errors);
  EXPECT_FALSE(has("Area/Beta"));
  std::vector<std::string> stored;
  for (const auto& d : saved_defs()) stored.push_back(tags::normalize_path(d["path"]));
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "[default]Area/Beta"), 0);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "[default]Area/alpha"), 1);
  EXPECT_EQ(events(), (std::vector<std::string>{"config|tags/batch-delete|Tags excluídas (várias de uma vez)"}));
}

TEST_F(BatchRoutes, BatchDeleteOfNothingWritesNothing) {
  for (const Json& body : {Json::object(), Json{{"paths", nullptr}, {"instances", ""}}, Json{{"paths", {"Nope"}}}}) {
    SCOPED_TRACE(body.dump());
    auto r = call("POST", "/api/tags/batch-delete", body);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["deleted"], Json::array());
    EXPECT_FALSE(saved());
  }
  auto bad = call("POST", "/api/tags/batch-delete", {{"paths", "Area/alpha"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.message(), "paths deve ser uma lista");
  EXPECT_TRUE(has("Area/alpha"));
}

TEST_F(BatchRoutes, BatchDeleteRecalculatesDerivedTagsOnce) {
  ASSERT_EQ(engine->get(std::string_view("Calc"))->value, 2.0);
  auto r = call("POST", "/api/tags/batch-delete", {{"paths", {"Area/alpha", "Area/Beta"}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["deleted"].size(), 2u);
  // The expression lost its input when the block ended.
  EXPECT_EQ(engine->get(std::string_view("Calc"))->quality, tags::Quality::BAD);
}

TEST_F(BatchRoutes, BatchDeleteTakesWholeInstancesOnly) {
  const char* m1_refused =
      R"({"path":"[default]P1/m1","code":"read_only","message":"[default]P1/m1 é membro da instância [default]P1: exclua a instância"})";
  struct Case {
    Json body;
    bool instance_gone;
    const char* errors;
  };
  const Case cases[] = {
      // Part of the instance, one member twice: refused per listed member.
      {{{"paths", {"P1/m1", "[default]P1/m1"}}}, false, nullptr},
      // Every member, under any form of its path: the instance goes once, first.
      {{{"paths", {"Area/alpha", "P1/m1", "[default]P1/m2", "P1/m1"}}}, true, "[]"},
      // Named whole, twice, and in another form: the second form finds nothing.
      {{{"instances", {"Nope", "[default]P1", "[default]P1", "P1"}}},
       true,
       R"([{"path":"Nope","code":"not_found","message":"instância não encontrada: Nope"},)"
       R"({"path":"P1","code":"not_found","message":"instância não encontrada: P1"}])"},
      // Named whole with part of it listed: deleted, the listed member still refused.
      {{{"instances", {"P1"}}, {"paths", {"P1/m1"}}}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    if (!has_instance("[default]P1")) add_pump_instances({R"({"path": "P1", "udt": "Pump", "params": {"N": 3}})"});
    auto r = call("POST", "/api/tags/batch-delete", c.body);
    ASSERT_EQ(r.status, 200) << r.raw;
    const std::string errors = c.errors ? json::parse(c.errors).dump() : "";
    if (c.errors)
      EXPECT_EQ(r.body["errors"].dump(), errors);
    else
      for (const auto& e : r.body["errors"]) EXPECT_EQ(e.dump(), json::parse(m1_refused).dump());
    EXPECT_EQ(has_instance("[default]P1"), !c.instance_gone);
    EXPECT_EQ(has("[default]P1/m1"), !c.instance_gone);
    EXPECT_EQ(has("[default]P1/m2"), !c.instance_gone);
    if (!c.instance_gone) {
      EXPECT_EQ(r.body["errors"].size(), 2u);
      EXPECT_EQ(r.body["deleted"], Json::array());
      EXPECT_FALSE(saved());
      continue;
    }
    // The instance's definition comes before any tag's.
    ASSERT_FALSE(r.body["deleted"].empty());
    EXPECT_EQ(r.body["deleted"][0]["path"], "[default]P1");
    EXPECT_EQ(r.body["deleted"][0]["kind"], "instance");
    EXPECT_EQ(r.body["deleted"][0]["params"], (Json{{"N", 3}}));
    for (std::size_t i = 1; i < r.body["deleted"].size(); ++i) EXPECT_NE(r.body["deleted"][i]["kind"], "instance");
    for (const auto& d : saved_defs()) EXPECT_NE(tags::normalize_path(d["path"]), "[default]P1");
  }
  EXPECT_FALSE(has("Area/alpha"));
}

TEST_F(BatchRoutes, PasteChoosesFreeNames) {
  struct Case {
    Json body;
    const char* created;
  };
  const Case cases[] = {
      {{{"dest", "Area"}, {"paths", {"Area/alpha", "Area/alpha", "Nope"}}},
       R"(["[default]Area/alpha_1","[default]Area/alpha_2"])"},
      // Motor and motor_1 are taken; a trailing _7 is replaced, not extended;
      // a name that is only "_5" keeps itself as the stem.
      {{{"dest", " Dst "}, {"paths", {"Src/Motor", "Src/Motor_7", "Src/Motor_7", "Src/_5"}}},
       R"(["[default]Dst/Motor_2","[default]Dst/Motor_7","[default]Dst/Motor_3","[default]Dst/_5_1"])"},
      {{{"dest", "[plant]"}, {"paths", {"Src/Motor"}}}, R"(["[Plant]Motor"])"},
      {{{"paths", {"[default]Area/Sub/deep"}}, {"dest", nullptr}}, R"(["[default]deep"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = call("POST", "/api/tags/copy", c.body);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["created"].dump(), json::parse(c.created).dump());
    EXPECT_EQ(r.body["errors"], Json::array());
    EXPECT_EQ(r.body["folders"], Json::array());
    EXPECT_EQ(r.body["skipped"], 0);
  }
  // The copy is the definition under its new path.
  auto copy = engine->get(std::string_view("Dst/Motor_2"));
  EXPECT_EQ(copy->eng_unit, "rpm");
  EXPECT_EQ(copy->value, 5.0);
  EXPECT_TRUE(saved());
  EXPECT_EQ(events().size(), 4u);
  EXPECT_EQ(events()[0], "config|tags/copy|Tags coladas (copiar/colar)");
}

TEST_F(BatchRoutes, PasteRefusesDestinationsOutsideUserCollections) {
  struct Case {
    const char* dest;
    int status;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"[SYSTEM]x", 400, "read_only", "não dá para colar no collection System"},
      {"[remota]", 400, "read_only", "não dá para colar no collection Remota"},
      {"[Nope]Area", 404, "not_found", "collection não encontrado: Nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    auto r = call("POST", "/api/tags/copy", {{"dest", c.dest}, {"paths", {"Area/alpha"}}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_FALSE(saved());
  EXPECT_TRUE(events().empty());
}

TEST_F(BatchRoutes, PastedFoldersBringTheirContents) {
  add_pump_instances({R"({"path": "Area/P9", "udt": "Pump", "params": {"N": 9}, "description": "nove"})"});
  engine->update_tag(Json("Area/P9/m2"), json::parse(R"({"value": 4.5})"));
  auto r = call("POST", "/api/tags/copy",
                {{"dest", "Copia"}, {"folders", {"Area", "Area", "[default]", "", "[System]Server"}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["folders"].dump(), R"(["[default]Copia/Area","[default]Copia/Area_1","[default]Copia/Server"])");
  // The instance inside the folder is created as an instance, before the plain tags.
  EXPECT_EQ(r.body["created"].dump(),
            R"(["[default]Copia/Area/P9/m1","[default]Copia/Area/P9/m2",)"
            R"("[default]Copia/Area_1/P9/m1","[default]Copia/Area_1/P9/m2",)"
            R"("[default]Copia/Area/alpha","[default]Copia/Area/Beta","[default]Copia/Area/Sub/deep",)"
            R"("[default]Copia/Area_1/alpha","[default]Copia/Area_1/Beta","[default]Copia/Area_1/Sub/deep"])");
  EXPECT_EQ(r.body["errors"], Json::array());
  EXPECT_EQ(r.body["skipped"], 1);
  EXPECT_EQ(engine->get(std::string_view("Copia/Area_1/Sub/deep"))->value, 3);
  // The copy keeps UDT, parameters, description and member values.
  const Json copy = engine->instance_def(*engine->get_instance(Json("Copia/Area_1/P9")));
  EXPECT_EQ(copy["udt"], "Pump");
  EXPECT_EQ(copy["params"], (Json{{"N", 9}}));
  EXPECT_EQ(copy["description"], "nove");
  EXPECT_EQ(engine->get(std::string_view("Copia/Area_1/P9/m1"))->value, 9);
  EXPECT_EQ(engine->get(std::string_view("Copia/Area_1/P9/m2"))->value, 4.5);
  EXPECT_EQ(engine->get(std::string_view("Copia/Area_1/P9/m2"))->instance, "[default]Copia/Area_1/P9");
  bool stored = false;
  for (const auto& d : saved_defs()) stored = stored || d["path"] == "[default]Copia/Area_1/P9";
  EXPECT_TRUE(stored);
}

TEST_F(BatchRoutes, PasteOfAndIntoInstances) {
  // Into an instance: the engine refuses every copy; nothing is written.
  auto into = call("POST", "/api/tags/copy", {{"dest", "P1"}, {"paths", {"Area/alpha"}}, {"folders", {"P1"}}});
  ASSERT_EQ(into.status, 200) << into.raw;
  EXPECT_EQ(into.body["created"], Json::array());
  ASSERT_EQ(into.body["errors"].size(), 2u) << into.raw;
  EXPECT_EQ(into.body["errors"][0]["path"], "[default]P1/P1");
  EXPECT_EQ(into.body["errors"][1],
            (Json{{"path", "[default]P1/alpha"},
                  {"message", "[default]P1/alpha fica dentro da instância [default]P1: acrescente o membro no UDT"}}));
  EXPECT_FALSE(saved());

  // A folder that is an instance is pasted as one instance under a free name;
  // a member pasted alone becomes an ordinary tag.
  add({R"({"path": "Dst/p1", "datatype": "Float", "value": 0.0})"});
  auto r = call("POST", "/api/tags/copy", {{"dest", "Dst"}, {"paths", {"P1/m2"}}, {"folders", {"P1", "[default]P1"}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["folders"].dump(), R"(["[default]Dst/P1_1","[default]Dst/P1_2"])");
  EXPECT_EQ(r.body["created"].dump(),
            R"(["[default]Dst/P1_1/m1","[default]Dst/P1_1/m2","[default]Dst/P1_2/m1","[default]Dst/P1_2/m2",)"
            R"("[default]Dst/m2"])");
  EXPECT_EQ(r.body["errors"], Json::array());
  EXPECT_EQ(r.body["skipped"], 0);
  EXPECT_EQ(engine->get_instance(Json("Dst/P1_2"))->at("params"), (Json{{"N", 3}}));
  EXPECT_EQ(engine->get(std::string_view("Dst/P1_1/m1"))->value, 3);
  const tags::TagPtr loose = engine->get(std::string_view("Dst/m2"));
  EXPECT_TRUE(!loose->instance || loose->instance->empty());
  EXPECT_TRUE(saved());
}

TEST_F(BatchRoutes, PastedTagsPassTheFolderGuard) {
  // A destination that is itself a tag would make that tag a folder.
  auto r = call("POST", "/api/tags/copy", {{"dest", "Area/alpha"}, {"paths", {"Area/Beta"}}, {"folders", {"Src"}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["created"], Json::array());
  ASSERT_EQ(r.body["errors"].size(), 4u) << r.raw;
  EXPECT_EQ(r.body["errors"][3],
            (Json{{"path", "[default]Area/alpha/Beta"},
                  {"message", "[default]Area/alpha é uma tag: não pode ser pasta de outra tag"}}));
  EXPECT_FALSE(has("Area/alpha/Beta"));
  EXPECT_FALSE(saved());
}

TEST_F(BatchRoutes, EmptyFolderPastesNothing) {
  auto r = call("POST", "/api/tags/copy", {{"folders", {"Vazia"}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.raw, R"({"created":[],"folders":["[default]Vazia"],"errors":[],"skipped":0})");
  EXPECT_FALSE(saved());
}

}  // namespace
}  // namespace ox::api::test_rest
