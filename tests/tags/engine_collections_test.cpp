#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/collections.hpp"
#include "orvantix/tags/definitions.hpp"
#include "orvantix/tags/derived.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tags/refusal.hpp"

namespace ox::tags {
namespace {

using json::parse;

using ox::test::refusal;

class EngineCollections : public ::testing::Test {
 protected:
  EngineCollections() {
    colls->load();
    engine.create_collection(Json("Area1"), Json("linha 1"));
    for (const char* d :
         {R"({"path": "[Area1]M", "value": 3})",
          R"({"path": "[Area1]Vazia", "datatype": "String"})",
          R"({"path": "[Area1]Off", "value": 1, "enabled": false})",
          R"({"path": "[Area1]d", "kind": "device", "source": {"device": "PLC", "variable": "v"}})",
          R"({"path": "[Area1]x", "kind": "expression", "expression": {"code": "{[Area1]M} + 1"}})",
          R"({"path": "Fora", "value": 1})"})
      engine.add_tag(parse(d), false, false);
    engine.add_listener([this](const TagPtr& t) { events.push_back("value " + t->path); });
    engine.add_struct_listener([this](std::string_view ev, const TagPtr& t) {
      events.push_back(std::string(ev) + " " + t->path);
    });
  }
  std::string state(const char* path) const {
    TagPtr t = engine.get(Json(path));
    return std::string(to_string(t->quality)) + " " + json::py_str(t->value) + " " +
           t->error.value_or("-");
  }

  test::TempDir dir;
  std::shared_ptr<TagCollections> colls =
      std::make_shared<TagCollections>(dir / "tag_collections.json");
  TagEngine engine{parse(R"({"Normal": 1000})"), colls};
  std::vector<std::string> events;
};

TEST_F(EngineCollections, PathsTagsAndKinds) {
  for (auto [path, coll] :
       std::vector<std::pair<const char*, const char*>>{{"tank/level", "default"},
                                                        {"[  Area1 ]x", "Area1"},
                                                        {"[]x", "default"},
                                                        {"[Area1]", "Area1"}})
    EXPECT_EQ(engine.collection_of(path), coll) << path;
  EXPECT_EQ(engine.collection_tags("Area1").size(), 5u);
  EXPECT_TRUE(engine.collection_tags("area1").empty());
  EXPECT_TRUE(engine.collection_tags("Nada").empty());
  EXPECT_EQ(engine.kind_count("memory"), 4);
  EXPECT_EQ(engine.kind_count("remote"), 0);
  engine.add_tag(parse(R"({"path": "[Area1]N"})"), false);
  EXPECT_EQ(engine.collection_tags("Area1").size(), 6u);
  EXPECT_EQ(engine.kind_count("memory"), 5);
  engine.delete_tag(Json("[Area1]N"));
  EXPECT_EQ(engine.kind_count("memory"), 4);
}

TEST_F(EngineCollections, SwitchingACollectionOffAndOn) {
  engine.derived->recalc_all();
  test::LogCapture logs;
  // No change of state: nothing switched, no line.
  engine.update_collection(Json("area1"), Json("nova"));
  engine.update_collection(Json("Area1"), nullptr, Json(true));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(logs.messages(log::INFO, "orvantix.tags").empty());

  Json rec = engine.update_collection(Json(" AREA1 "), nullptr, Json(false));
  EXPECT_EQ(rec["enabled"], false);
  EXPECT_EQ(rec["description"], "nova");
  for (const char* p : {"[Area1]M", "[Area1]Vazia", "[Area1]d", "[Area1]x"})
    EXPECT_EQ(state(p).substr(0, 4), "Bad ") << p;
  EXPECT_EQ(state("[Area1]M"), "Bad 3.0 Tag Collection desabilitado");
  EXPECT_TRUE(engine.get(Json("[Area1]Off"))->_coll_off);
  EXPECT_EQ(state("Fora").substr(0, 4), "Good");
  EXPECT_EQ(std::count(events.begin(), events.end(), "value [Area1]Off"), 0);
  EXPECT_EQ(logs.messages(log::INFO, "orvantix.tags"),
            std::vector<std::string>{"Tag Collection Area1 desabilitado"});

  events.clear();
  engine.update_collection(Json("Area1"), nullptr, Json(true));
  EXPECT_EQ(state("[Area1]M"), "Good 3.0 -");
  EXPECT_EQ(state("[Area1]Vazia"), "Uncertain None -");
  EXPECT_EQ(state("[Area1]d"), "Bad None variável 'v' não existe no dispositivo 'PLC'");
  EXPECT_EQ(state("[Area1]x"), "Good 4.0 -");
  EXPECT_FALSE(engine.get(Json("[Area1]Off"))->_coll_off);
  EXPECT_EQ(std::count(events.begin(), events.end(), "value [Area1]Off"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "value [Area1]M"), 1);

  EXPECT_EQ(refusal([&] { engine.update_collection(Json("Nada"), nullptr, Json(false)); }),
            "not_found: collection não encontrado: Nada");
  EXPECT_EQ(refusal([&] { engine.update_collection(Json("system"), Json("x")); }),
            "read_only: o collection System é mantido pelo Server");
  EXPECT_EQ(refusal([&] { engine.create_collection(Json("AREA1")); }),
            "conflict: já existe um collection chamado Area1");
  EXPECT_EQ(refusal([&] { engine.create_collection(Json("Client")); }),
            "bad_value: o nome Client é reservado para as Session Tags (ficam no navegador, "
            "criadas no Studio)");
}

TEST_F(EngineCollections, DeletingACollectionRemovesItsInstancesAndTags) {
  engine.save_udt(
      "Area1", parse(R"({"name": "U", "members": [{"name": "a"}, {"name": "b"}, {"name": "c"}]})"));
  engine.add_instance(parse(R"({"path": "[Area1]I1", "udt": "U"})"));
  engine.add_instance(parse(R"({"path": "[Area1]I2", "udt": "U"})"));
  engine.add_instance(parse(R"({"path": "[default]I3", "udt": "U"})"), true,
                      false);  // not in its collection
  EXPECT_EQ(engine.collection_tags("Area1").size(), 11u);
  for (auto [name, message] : std::vector<std::pair<const char*, const char*>>{
           {"system", "read_only: o collection System é do Server e não pode ser excluído"},
           {"SYSTEM", "read_only: o collection System é do Server e não pode ser excluído"},
           {" Nada ", "not_found: collection não encontrado:  Nada "}})
    EXPECT_EQ(refusal([&] { engine.delete_collection(Json(name)); }), message);
  events.clear();
  test::LogCapture logs;
  EXPECT_EQ(engine.delete_collection(Json("area1")), 5);
  EXPECT_TRUE(engine.collection_tags("Area1").empty());
  EXPECT_EQ(engine.instances().size(), 1u);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.rfind("removed", 0) == 0; }),
            11);
  EXPECT_FALSE(colls->find("Area1"));
  EXPECT_TRUE(engine.udts("Area1").empty());
  EXPECT_TRUE(logs.contains("collection excluído: Area1 (5 tag(s))"));
  EXPECT_EQ(engine.get(Json("Fora"))->value, 1.0);
}

}  // namespace
}  // namespace ox::tags
