// The routes that change tag definitions (create, change, delete, folder
// rename, batch update) and the folder guard, served through the whole
// application in-process on a small fixture, with the definitions file,
// the audit trail and the moves of each route checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orvantix/api/rest/internal.hpp"
#include "orvantix/async/when_all.hpp"
#include "orvantix/tags/paths.hpp"
#include "tests/tags/fake_ports.hpp"
#include "tests/api/rest/fixture.hpp"
#include "orvantix/tags/path_dict.hpp"

namespace ox::api {
namespace {

using namespace test_rest;

class EditRoutes : public RestFixture {
 protected:
  void SetUp() override {
    RestFixture::SetUp();
    add({R"({"path": "Area/alpha", "datatype": "Float", "value": 1.0})",
         R"({"path": "Area/Beta", "datatype": "Float", "value": 2.0})",
         R"({"path": "Area/gamma", "datatype": "Int", "value": 3})",
         R"({"path": "Calc", "kind": "expression", "datatype": "Float", "expression": "{Area/alpha} * 2"})",
         R"({"path": "Motor", "datatype": "Float", "value": 5.0})",
         R"({"path": "Secret", "datatype": "Float", "value": 4242.5, "read_roles": ["Supervisor"]})",
         R"({"path": "[Plant]Line/Speed", "datatype": "Float", "value": 10.0})",
         R"({"path": "Área/Válvula", "datatype": "Float", "value": 0.5})"});
    engine->add_system_tag("Server/Uptime", "Int", "", 1);
  }

  std::vector<std::string> saved_paths() const {
    std::vector<std::string> out;
    // Stored as written; compared in their full form.
    for (const auto& d : saved_defs()) out.push_back(tags::normalize_path(d.at("path").get<std::string>()));
    return out;
  }

  std::int64_t id_of(const std::string& path) const { return engine->get(std::string_view(path))->id; }
  // A pump type whose members read each other through the instance path.
  void add_pump_udt() {
    engine->save_udt("default", json::parse(R"({"name": "Bomba", "members": [
      {"name": "Vaz", "datatype": "Float", "value": 1.5},
      {"name": "Est/Liga", "datatype": "Bool"},
      {"name": "Dobro", "kind": "expression", "datatype": "Float", "expression": {"code": "{{Caminho}/Vaz} * 2"}}]})"));
  }
  bool has_instance(const std::string& path) const { return engine->instances().find(path) != nullptr; }
  std::string code_of(const std::string& path) const {
    return engine->get(std::string_view(path))->expression["code"].get<std::string>();
  }
};

// --- folder guard --------------------------------------------------------------------

TEST(LowerStartsWith, MatchesTheLowerCaseOfAnyText) {
  struct Case {
    const char* path;
    const char* prefix;
    bool want;
  };
  for (const Case c : {Case{"[default]AREA/x", "[default]area/", true}, {"[default]Area", "[default]area/", false},
                       {"[default]Areas/x", "[default]area/", false}, {"[default]ÁREA/Ñ", "[default]área/", true},
                       {"[default]ÁREA/Ñ", "[default]area/", false}, {"[default]Á", "[default]área/", false},
                       {"[default]Ab", "[default]ab", true}, {"", "", true}})
    EXPECT_EQ(rest_detail::lower_starts_with(c.path, c.prefix), c.want) << c.path << " " << c.prefix;
}

TEST_F(EditRoutes, FolderGuardKeepsTagsAndFoldersApart) {
  struct Case {
    Json path;
    const char* me;  // the tag being moved, or null for a new tag
    const char* code;
    const char* message;
  };
  const char* trailing = "o caminho da tag não pode terminar em / (escreva o nome da tag depois da pasta)";
  const Case cases[] = {
      {"Area/Pump1/", nullptr, "bad_value", trailing},
      {" Area/Pump1/  ", nullptr, "bad_value", trailing},
      {"Area/alpha/x", nullptr, "conflict", "[default]Area/alpha é uma tag: não pode ser pasta de outra tag"},
      {"[default]Area/alpha/x/y", nullptr, "conflict",
       "[default]Area/alpha é uma tag: não pode ser pasta de outra tag"},
      {"Area", nullptr, "conflict", "já existe uma pasta [default]Area (com a tag [default]Area/alpha): escolha outro nome"},
      // Folders are found whatever their letter case; the message keeps the request's.
      {"area", nullptr, "conflict", "já existe uma pasta [default]area (com a tag [default]Area/alpha): escolha outro nome"},
      {"área", nullptr, "conflict",
       "já existe uma pasta [default]área (com a tag [default]Área/Válvula): escolha outro nome"},
      {"[plant]line", nullptr, "conflict",
       "já existe uma pasta [plant]line (com a tag [Plant]Line/Speed): escolha outro nome"},
      {"[Plant]LINE", nullptr, "conflict",
       "já existe uma pasta [Plant]LINE (com a tag [Plant]Line/Speed): escolha outro nome"},
      // System tags count as well.
      {"[System]Server", nullptr, "conflict",
       "já existe uma pasta [System]Server (com a tag [System]Server/Uptime): escolha outro nome"},
      // A tag above is found by its exact path only.
      {"AREA/alpha/x", nullptr, "", ""},
      {"Area/new", nullptr, "", ""},
      {"Area/alpha", nullptr, "", ""},  // a tag, not a folder: the engine refuses the duplicate
      {nullptr, nullptr, "", ""},
      {"", nullptr, "", ""},
      {"  ", nullptr, "", ""},
      // The tag being moved never counts against itself.
      {"Area/alpha/x", "Area/alpha", "", ""},
      {"Motor/sub", "Motor", "", ""},
      {"Area/alpha/x", "Motor", "conflict", "[default]Area/alpha é uma tag: não pode ser pasta de outra tag"},
  };
  for (const auto& c : cases) {
    std::optional<std::int64_t> me;
    if (c.me) me = id_of(c.me);
    try {
      rest_detail::folder_clash(*engine, c.path, me);
      EXPECT_STREQ(c.code, "") << c.path.dump() << " passed";
    } catch (const tags::TagError& e) {
      EXPECT_EQ(e.code(), c.code) << c.path.dump();
      EXPECT_EQ(e.message(), c.message) << c.path.dump();
    }
  }
  // A folder under which only the tag itself lies is free for it.
  rest_detail::folder_clash(*engine, "Secret", id_of("Secret"));
  engine->add_tag(json::parse(R"({"path": "Solo/only", "datatype": "Float"})"));
  EXPECT_NO_THROW(rest_detail::folder_clash(*engine, "Solo", id_of("Solo/only")));
  EXPECT_THROW(rest_detail::folder_clash(*engine, "Solo", id_of("Motor")), tags::TagError);
}

// --- create, change, delete ------------------------------------------------------------

TEST_F(EditRoutes, CreateRefusalsChangeNothing) {
  struct Case {
    const char* body;
    int status;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {R"({"path": "Area/alpha/x", "datatype": "Float"})", 409, "conflict",
       "[default]Area/alpha é uma tag: não pode ser pasta de outra tag"},
      {R"({"path": "Area", "datatype": "Float"})", 409, "conflict",
       "já existe uma pasta [default]Area (com a tag [default]Area/alpha): escolha outro nome"},
      {R"({"path": "Area/Pump1/ ", "datatype": "Float"})", 400, "bad_value",
       "o caminho da tag não pode terminar em / (escreva o nome da tag depois da pasta)"},
      {R"({"datatype": "Float"})", 400, "bad_value", "tag sem 'path'"},
      {R"({"path": null})", 400, "bad_value", "tag sem 'path'"},
      {R"({"path": ""})", 400, "bad_value", "tag sem 'path'"},
      {R"({"path": "Motor"})", 409, "conflict", "já existe uma tag em [default]Motor"},
      {R"({"path": "Loop", "kind": "expression", "datatype": "Float", "expression": "{Loop} + 1"})", 409,
       "conflict", ""},
      {R"({"path": "Bad*Name"})", 400, "bad_value", ""},
      {R"({"path": "[Nada]X"})", 400, "bad_value", "collection não encontrado: Nada (crie o collection antes)"},
      {R"({"path": "Novo", "datatype": "Nope"})", 400, "bad_value", ""},
  };
  const std::size_t before = engine->tags_by_path().size();
  for (const auto& c : cases) {
    Reply r = raw_call("POST", "/api/tags", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.raw;
    EXPECT_EQ(r.code(), c.code) << c.body;
    if (*c.message) EXPECT_EQ(r.message(), c.message) << c.body;
    EXPECT_FALSE(r.message().empty()) << c.body;
  }
  EXPECT_EQ(engine->tags_by_path().size(), before);
  EXPECT_FALSE(fs::exists(tags_file()));
  EXPECT_TRUE(events().empty());
  // Not a JSON object; no permission.
  EXPECT_EQ(raw_call("POST", "/api/tags", "[]").status, 422);
  EXPECT_EQ(raw_call("POST", "/api/tags", R"({"path": "Novo"})", "oper").status, 403);
  EXPECT_FALSE(has("Novo"));
}

TEST_F(EditRoutes, CreateSavesRecordsAndAnswersTheCallersView) {
  Reply r = call("POST", "/api/tags", {{"path", "Area/Pump1"}, {"datatype", "Float"}, {"value", 3}});
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.body["path"], "[default]Area/Pump1");
  EXPECT_EQ(r.body["value"], 3.0);
  const auto saved_now = saved_paths();
  EXPECT_NE(std::find(saved_now.begin(), saved_now.end(), "[default]Area/Pump1"), saved_now.end());
  EXPECT_EQ(events(), (std::vector<std::string>{"config|[default]Area/Pump1|Tag [default]Area/Pump1 criada"}));

  // A tag the caller may not read is answered masked.
  r = call("POST", "/api/tags",
           {{"path", "Cofre"}, {"datatype", "Float"}, {"value", 9}, {"read_roles", {"Supervisor"}}}, "dev");
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.body["value"], nullptr);
  EXPECT_EQ(r.body["no_read"], true);
  EXPECT_EQ(engine->get(std::string_view("Cofre"))->value, 9.0);
}

TEST_F(EditRoutes, UpdateRefusalsAndGuard) {
  struct Case {
    const char* target;
    const char* body;
    int status;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"/api/tags/Nope", R"({"description": "x"})", 404, "not_found", "tag não encontrada: Nope"},
      // The guard looks the tag up first, so a missing tag is still not_found.
      {"/api/tags/Nope", R"({"path": "Area"})", 404, "not_found", "tag não encontrada: Nope"},
      {"/api/tags/Motor", R"({"path": "Area"})", 409, "conflict",
       "já existe uma pasta [default]Area (com a tag [default]Area/alpha): escolha outro nome"},
      {"/api/tags/Motor", R"({"path": "Area/alpha/m"})", 409, "conflict",
       "[default]Area/alpha é uma tag: não pode ser pasta de outra tag"},
      {"/api/tags/Motor", R"({"path": "Novo/"})", 400, "bad_value",
       "o caminho da tag não pode terminar em / (escreva o nome da tag depois da pasta)"},
      {"/api/tags/Motor", R"({"path": "Secret"})", 409, "conflict", "já existe uma tag em [default]Secret"},
      {"/api/tags/Motor", R"({"datatype": "Nope"})", 400, "bad_value", ""},
      {"/api/tags/Calc", R"({"expression": {"code": "{Calc} + 1"}})", 409, "conflict", ""},
      {"/api/tags/%5BSystem%5DServer/Uptime", R"({"description": "x"})", 400, "read_only",
       "[System]Server/Uptime é uma tag de sistema (mantida pelo Server)"},
  };
  for (const auto& c : cases) {
    Reply r = raw_call("PUT", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << " " << r.raw;
    EXPECT_EQ(r.code(), c.code) << c.target << " " << c.body;
    if (*c.message) EXPECT_EQ(r.message(), c.message) << c.body;
  }
  EXPECT_TRUE(has("Motor"));
  EXPECT_EQ(engine->get(std::string_view("Calc"))->expression["code"], "{Area/alpha} * 2");
  EXPECT_FALSE(fs::exists(tags_file()));
  EXPECT_TRUE(events().empty());
}

TEST_F(EditRoutes, UpdateRecordsTheDifferenceAndTheMove) {
  // No path: no guard, no move note, no follow-up.
  Reply r = call("PUT", "/api/tags/Area/Beta", {{"description", "bomba"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["description"], "bomba");
  EXPECT_FALSE(r.body.contains("updated"));
  // Nothing changed: the difference part is empty but its ": " stays.
  r = call("PUT", "/api/tags/Area/Beta", {{"path", nullptr}});
  ASSERT_EQ(r.status, 200) << r.raw;
  r = call("PUT", "/api/tags/Area/Beta", {{"path", "[default]Area/Beta"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_FALSE(r.body.contains("updated"));
  // A tag may move into a folder named like its own old path.
  r = call("PUT", "/api/tags/Motor", {{"path", "Motor/M1"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["path"], "[default]Motor/M1");
  ASSERT_TRUE(r.body.contains("updated"));
  EXPECT_EQ(r.body["updated"]["count"].is_number_integer(), true);
  // ... and back onto the folder it alone fills.
  r = call("PUT", "/api/tags/Motor/M1", {{"path", "Motor"}});
  ASSERT_EQ(r.status, 200) << r.raw;

  const std::string diff = diff_text(Json{{"description", nullptr}}, Json{{"description", "bomba"}});
  ASSERT_FALSE(diff.empty());
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "config|[default]Area/Beta|Tag [default]Area/Beta alterada: " + diff,
                          "config|[default]Area/Beta|Tag [default]Area/Beta alterada: ",
                          "config|[default]Area/Beta|Tag [default]Area/Beta alterada: ",
                          "config|[default]Motor/M1|Tag [default]Motor/M1 alterada (era [default]Motor): ",
                          "config|[default]Motor|Tag [default]Motor alterada (era [default]Motor/M1): ",
                      }));
  const auto on_file = saved_paths();
  EXPECT_NE(std::find(on_file.begin(), on_file.end(), "[default]Motor"), on_file.end());
}

TEST_F(EditRoutes, DeleteAnswersTheFullPath) {
  struct Case {
    const char* target;
    int status;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"/api/tags/Nope", 404, "not_found", "tag não encontrada: Nope"},
      {"/api/tags/%5BSystem%5DServer/Uptime", 400, "read_only",
       "[System]Server/Uptime é uma tag de sistema (mantida pelo Server)"},
  };
  for (const auto& c : cases) {
    Reply r = call("DELETE", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.raw;
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_FALSE(fs::exists(tags_file()));
  Reply r = call("DELETE", "/api/tags/Area/gamma");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.raw, R"({"ok":true,"path":"[default]Area/gamma"})");
  EXPECT_FALSE(has("Area/gamma"));
  const auto on_file = saved_paths();
  EXPECT_EQ(std::find(on_file.begin(), on_file.end(), "[default]Area/gamma"), on_file.end());
  EXPECT_NE(std::find(on_file.begin(), on_file.end(), "[default]Area/alpha"), on_file.end());
  EXPECT_EQ(events(), (std::vector<std::string>{"config|[default]Area/gamma|Tag [default]Area/gamma excluída"}));
  EXPECT_EQ(call("DELETE", "/api/tags/Area/gamma").status, 404);
}

// --- folder rename ---------------------------------------------------------------------

TEST_F(EditRoutes, FolderRenameRefusalsMoveNothing) {
  engine->add_tag(json::parse(R"({"path": "Fixo/m", "datatype": "Float"})"));
  engine->add_system_tag("[default]Fixo/Sys");
  struct Case {
    Json folder;
    Json name;
    int status;
    const char* code;
    const char* message;
  };
  const char* cannot = "esta pasta não pode ser renomeada";
  const char* bad_name = "nome de pasta inválido";
  const Case cases[] = {
      {"[Nada]x", "y", 404, "not_found", "collection não encontrado: Nada"},
      {"[default]", "y", 400, "read_only", cannot},
      {"", "y", 400, "read_only", cannot},
      {nullptr, "y", 400, "read_only", cannot},
      {"[system]Server", "y", 400, "read_only", cannot},
      {"[Remota]x", "y", 400, "read_only", cannot},
      {"Area", "", 400, "bad_value", bad_name},
      {"Area", " / ", 400, "bad_value", bad_name},
      {"Area", nullptr, 400, "bad_value", bad_name},
      {"Area", 0, 400, "bad_value", bad_name},
      {"Area", "a/b", 400, "bad_value", bad_name},
      {"Area", "a[b", 400, "bad_value", bad_name},
      {"Area", "b]", 400, "bad_value", bad_name},
      // A name the tag paths would refuse is refused before anything moves.
      {"Area", "Bad*Name", 400, "bad_value", bad_name},
      {"Area", "Motor", 409, "conflict", "já existe Motor nesta pasta"},
      {"Area", "motor", 409, "conflict", "já existe motor nesta pasta"},
      {"Área", "AREA", 409, "conflict", "já existe AREA nesta pasta"},
      {"Fixo", "F2", 400, "read_only", "a pasta tem tags que não podem ser alteradas"},
  };
  for (const auto& c : cases) {
    Reply r = call("POST", "/api/tags/rename-folder", {{"folder", c.folder}, {"name", c.name}});
    EXPECT_EQ(r.status, c.status) << c.folder << " " << c.name << " " << r.raw;
    EXPECT_EQ(r.code(), c.code) << c.folder << " " << c.name;
    EXPECT_EQ(r.message(), c.message) << c.folder << " " << c.name;
  }
  for (const char* p : {"Area/alpha", "Area/Beta", "Área/Válvula", "Fixo/m", "Motor"}) EXPECT_TRUE(has(p)) << p;
  EXPECT_FALSE(fs::exists(tags_file()));
  EXPECT_TRUE(events().empty());
}

TEST_F(EditRoutes, FolderRenameMovesEveryTagUnderIt) {
  for (const char* p : {"A/B/C/x", "A/B/Cx", "A/B/C/y/z", "A/B/c/w"})
    engine->add_tag(Json{{"path", p}, {"datatype", "Float"}});
  Reply r = call("POST", "/api/tags/rename-folder", {{"folder", "A/B/C"}, {"name", " /D/ "}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["renamed"], Json::parse(R"([["[default]A/B/C/x", "[default]A/B/D/x"],
                                               ["[default]A/B/C/y/z", "[default]A/B/D/y/z"]])"));
  EXPECT_EQ(r.body["folder"], "[default]A/B/D");
  EXPECT_TRUE(r.body["updated"].is_object()) << r.raw;
  std::vector<std::string> keys;
  for (auto it = r.body.begin(); it != r.body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"renamed", "folder", "updated"}));
  for (const char* p : {"A/B/D/x", "A/B/D/y/z", "A/B/Cx", "A/B/c/w"}) EXPECT_TRUE(has(p)) << p;
  EXPECT_FALSE(has("A/B/C/x"));
  const auto on_file = saved_paths();
  EXPECT_NE(std::find(on_file.begin(), on_file.end(), "[default]A/B/D/y/z"), on_file.end());

  // Only letter case changes: never a clash with the folder itself.
  r = call("POST", "/api/tags/rename-folder", {{"folder", "[PLANT]Line"}, {"name", "LINE"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["renamed"], Json::parse(R"([["[Plant]Line/Speed", "[Plant]LINE/Speed"]])"));
  EXPECT_EQ(r.body["folder"], "[Plant]LINE");
  // Its own name: every tag is applied again in place.
  r = call("POST", "/api/tags/rename-folder", {{"folder", "Area"}, {"name", "Area"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["renamed"].size(), 3u);
  EXPECT_EQ(r.body["renamed"][0], Json::array({"[default]Area/alpha", "[default]Area/alpha"}));

  // A folder with nothing under it moves nothing and writes nothing.
  fs::remove(tags_file());
  r = call("POST", "/api/tags/rename-folder", {{"folder", "Vazia/x"}, {"name", "y"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["renamed"], Json::array());
  EXPECT_EQ(r.body["folder"], "[default]Vazia/y");
  EXPECT_TRUE(r.body["updated"].is_object());
  EXPECT_FALSE(fs::exists(tags_file()));

  EXPECT_EQ(events(), std::vector<std::string>(4, "config|tags/rename-folder|Pasta de tags renomeada"));
}

TEST_F(EditRoutes, FolderRenameIsUndoneWholeWhenOneMoveFails) {
  for (const char* p : {"R/t1", "R/t2", "R/t3", "R/t4", "R/t5"}) engine->add_tag(Json{{"path", p}, {"datatype", "Float"}});
  // Under the new name this tag would read itself: the engine refuses the move.
  engine->add_tag(json::parse(R"({"path": "R/x", "kind": "expression", "datatype": "Float",
                                  "expression": "{S/x} + 1"})"));
  engine->add_tag(Json{{"path", "R/t6"}, {"datatype", "Float"}});
  // A failure that is not a refusal of the engine, on another folder.
  tags::fakes::FakeDerived dx(*engine);
  dx.check = [&dx](const tags::TagPtr& t) {
    if (t->path == "[default]Q/t3") throw tags::InvalidValue("valor inválido para Float: 'x'");
    if (dx.inner) dx.inner->check_cycle(t);
  };
  const std::size_t count = engine->tags_by_path().size();
  struct Case {
    const char* folder;
    const char* name;
    int status;
    const char* code;
  };
  for (const Case c : {Case{"R", "S", 409, "conflict"}, Case{"R", "Q", 400, "bad_value"}}) {
    Reply r = call("POST", "/api/tags/rename-folder", {{"folder", c.folder}, {"name", c.name}});
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.code(), c.code) << r.raw;
    for (const char* p : {"R/t1", "R/t2", "R/t3", "R/t4", "R/t5", "R/x", "R/t6"}) EXPECT_TRUE(has(p)) << c.name << " " << p;
    EXPECT_EQ(engine->tags_by_path().size(), count);
  }
  EXPECT_FALSE(fs::exists(tags_file()));
  EXPECT_TRUE(events().empty());
}

TEST_F(EditRoutes, FolderRenameThatCannotBeSavedIsUndone) {
  // The definitions file cannot be replaced: its name is taken by a folder.
  fs::create_directories(dir / "data" / "blocked.json");
  cfg["tags_file"] = (dir / "data" / "blocked.json").string();
  Reply r = call("POST", "/api/tags/rename-folder", {{"folder", "Area"}, {"name", "Zona"}});
  EXPECT_EQ(r.status, 500) << r.raw;
  for (const char* p : {"Area/alpha", "Area/Beta", "Area/gamma"}) EXPECT_TRUE(has(p)) << p;
  EXPECT_FALSE(has("Zona/alpha"));
  EXPECT_EQ(engine->get(std::string_view("Calc"))->expression["code"], "{Area/alpha} * 2");
  EXPECT_TRUE(events().empty());
}

TEST_F(EditRoutes, FolderRenameMovesInstancesWithTheirMembers) {
  add_pump_udt();
  engine->add_instance(json::parse(R"({"path": "Planta/B1", "udt": "Bomba"})"));
  engine->add_tag(json::parse(R"({"path": "Planta/x", "datatype": "Float"})"));
  engine->add_tag(json::parse(R"({"path": "Uso", "kind": "expression", "datatype": "Float",
                                  "expression": "{Planta/B1/Vaz} + {Planta/x}"})"));
  // A folder holding an instance and a plain tag: the instance moves first,
  // its members never as tags of their own.
  Reply r = call("POST", "/api/tags/rename-folder", {{"folder", "Planta"}, {"name", "Usina"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["renamed"], Json::parse(R"([
    ["[default]Planta/B1/Vaz", "[default]Usina/B1/Vaz"],
    ["[default]Planta/B1/Est/Liga", "[default]Usina/B1/Est/Liga"],
    ["[default]Planta/B1/Dobro", "[default]Usina/B1/Dobro"],
    ["[default]Planta/x", "[default]Usina/x"]])"));
  EXPECT_TRUE(has_instance("Usina/B1"));
  EXPECT_FALSE(has_instance("Planta/B1"));
  for (const char* p : {"Usina/B1/Vaz", "Usina/B1/Est/Liga", "Usina/B1/Dobro", "Usina/x"}) EXPECT_TRUE(has(p)) << p;
  EXPECT_FALSE(has("Planta/B1/Vaz"));
  EXPECT_EQ(engine->get(std::string_view("Usina/B1/Vaz"))->instance, "[default]Usina/B1");
  EXPECT_EQ(code_of("Usina/B1/Dobro"), "{[default]Usina/B1/Vaz} * 2");
  EXPECT_EQ(code_of("Uso"), "{Usina/B1/Vaz} + {Usina/x}");
  EXPECT_EQ(r.body["updated"]["tags"], Json::array({"[default]Uso"})) << r.raw;
  auto on_file = saved_paths();
  EXPECT_NE(std::find(on_file.begin(), on_file.end(), "[default]Usina/B1"), on_file.end());
  EXPECT_EQ(std::find(on_file.begin(), on_file.end(), "[default]Planta/B1"), on_file.end());

  // A folder that is an instance: the instance itself moves.
  fs::remove(tags_file());
  r = call("POST", "/api/tags/rename-folder", {{"folder", "Usina/B1"}, {"name", "B2"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["renamed"], Json::parse(R"([
    ["[default]Usina/B1/Vaz", "[default]Usina/B2/Vaz"],
    ["[default]Usina/B1/Est/Liga", "[default]Usina/B2/Est/Liga"],
    ["[default]Usina/B1/Dobro", "[default]Usina/B2/Dobro"]])"));
  EXPECT_EQ(r.body["folder"], "[default]Usina/B2");
  EXPECT_TRUE(has_instance("Usina/B2"));
  EXPECT_FALSE(has_instance("Usina/B1"));
  EXPECT_EQ(code_of("Uso"), "{Usina/B2/Vaz} + {Usina/x}");
  on_file = saved_paths();
  EXPECT_NE(std::find(on_file.begin(), on_file.end(), "[default]Usina/B2"), on_file.end());

  // A folder inside an instance holds only members: nothing moves.
  fs::remove(tags_file());
  r = call("POST", "/api/tags/rename-folder", {{"folder", "Usina/B2/Est"}, {"name", "Estado"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["renamed"], Json::array());
  EXPECT_TRUE(has("Usina/B2/Est/Liga"));
  EXPECT_FALSE(fs::exists(tags_file()));

  // Only the letter case of the instance changes.
  r = call("POST", "/api/tags/rename-folder", {{"folder", "Usina/B2"}, {"name", "b2"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["renamed"][0], Json::array({"[default]Usina/B2/Vaz", "[default]Usina/b2/Vaz"}));
  EXPECT_TRUE(has_instance("Usina/b2"));
  EXPECT_FALSE(has_instance("Usina/B2"));
  EXPECT_EQ(code_of("Uso"), "{Usina/b2/Vaz} + {Usina/x}");
}

TEST_F(EditRoutes, FolderRenameUndoesInstanceMovesWhenAMoveFails) {
  add_pump_udt();
  engine->save_udt("default", json::parse(R"({"name": "Vazio", "members": []})"));
  engine->add_instance(
      json::parse(R"({"path": "R/B1", "udt": "Bomba", "overrides": {"Vaz": {"description": "mantida"}}})"));
  engine->add_tag(Json{{"path", "R/t1"}, {"datatype", "Float"}});
  // Under the new name this tag would read itself: the engine refuses its move
  // after the instance and the first tag have moved.
  engine->add_tag(json::parse(R"({"path": "R/x", "kind": "expression", "datatype": "Float",
                                  "expression": "{S/x} + 1"})"));
  // Instances without members: nothing may be placed inside or over them.
  engine->add_instance(json::parse(R"({"path": "R/V", "udt": "Vazio"})"));
  engine->add_instance(json::parse(R"({"path": "G", "udt": "Vazio"})"));
  const std::int64_t vaz_id = id_of("R/B1/Vaz");
  const std::size_t count = engine->tags_by_path().size();
  struct Case {
    const char* folder;
    const char* name;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"R", "S", 409, "referência circular"},
      {"R", "G", 409, " fica dentro de outra instância ([default]G)"},
      {"R/B1", "V", 409, "já existe a instância [default]R/V"},
  };
  for (const Case& c : cases) {
    Reply r = call("POST", "/api/tags/rename-folder", {{"folder", c.folder}, {"name", c.name}});
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.raw;
    EXPECT_EQ(r.code(), "conflict") << c.name << " " << r.raw;
    EXPECT_NE(r.message().find(c.message), std::string::npos) << c.name << " " << r.raw;
    EXPECT_TRUE(has_instance("R/B1")) << c.name;
    EXPECT_TRUE(has_instance("R/V")) << c.name;
    for (const char* p : {"R/B1/Vaz", "R/B1/Est/Liga", "R/B1/Dobro", "R/t1", "R/x"})
      EXPECT_TRUE(has(p)) << c.name << " " << p;
    EXPECT_EQ(engine->tags_by_path().size(), count) << c.name;
    EXPECT_EQ(engine->instances().size(), 3u) << c.name;
    // The member is the instance's own again, with its settings.
    const tags::TagPtr vaz = engine->get(std::string_view("R/B1/Vaz"));
    EXPECT_EQ(vaz->instance, "[default]R/B1") << c.name;
    EXPECT_EQ(vaz->description, "mantida") << c.name;
    EXPECT_EQ(vaz->id, vaz_id) << c.name;
    EXPECT_EQ(code_of("R/B1/Dobro"), "{[default]R/B1/Vaz} * 2") << c.name;
  }
  EXPECT_FALSE(fs::exists(tags_file()));
  EXPECT_TRUE(events().empty());
}

TEST_F(EditRoutes, FolderRenameOfAnInstanceThatCannotBeSavedIsUndone) {
  add_pump_udt();
  engine->add_instance(json::parse(R"({"path": "P/B1", "udt": "Bomba"})"));
  fs::create_directories(dir / "data" / "blocked.json");
  cfg["tags_file"] = (dir / "data" / "blocked.json").string();
  for (const char* folder : {"P", "P/B1"}) {
    Reply r = call("POST", "/api/tags/rename-folder", {{"folder", folder}, {"name", "Q"}});
    EXPECT_EQ(r.status, 500) << folder << " " << r.raw;
    EXPECT_TRUE(has_instance("P/B1")) << folder;
    EXPECT_TRUE(has("P/B1/Vaz")) << folder;
    EXPECT_EQ(engine->instances().size(), 1u) << folder;
  }
}

// --- batch update ----------------------------------------------------------------------

TEST_F(EditRoutes, BatchUpdateRefusesBadBodiesBeforeAnyItem) {
  const Json item = {{"path", "Motor"}, {"set", {{"description", "x"}}}};
  struct Case {
    Json body;
    const char* message;
  };
  const Case cases[] = {
      {Json::object(), "informe changes: lista de {path, set}"},
      {{{"changes", Json::object()}}, "informe changes: lista de {path, set}"},
      {{{"changes", "Motor"}}, "informe changes: lista de {path, set}"},
      {{{"changes", Json(50001, item)}}, "no máximo 50000 tags por vez"},
  };
  for (const auto& c : cases) {
    Reply r = call("POST", "/api/tags/batch-update", c.body);
    EXPECT_EQ(r.status, 400) << r.raw.substr(0, 200);
    EXPECT_EQ(r.code(), "bad_value");
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_EQ(engine->get(std::string_view("Motor"))->description, "");
  // The limit itself is accepted.
  Reply r = call("POST", "/api/tags/batch-update", {{"changes", Json(50000, nullptr)}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["results"].size(), 50000u);
  EXPECT_EQ(r.body["saved"], 0);
  // Nothing to do: a success that writes nothing.
  r = call("POST", "/api/tags/batch-update", {{"changes", Json::array()}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.raw, R"({"results":[],"ok":true,"saved":0})");
  EXPECT_FALSE(fs::exists(tags_file()));
}

// A long batch gives the loop back while it runs: another task on the same
// loop sees it half done, not only before and after.
TEST_F(EditRoutes, LongBatchUpdateLetsTheLoopRunBetweenChunks) {
  constexpr int kTags = 1500;
  Json changes = Json::array();
  for (int i = 0; i < kTags; ++i) {
    engine->add_tag(Json{{"path", "Lote/T" + std::to_string(i)}, {"datatype", "Int"}});
    changes.push_back({{"path", "Lote/T" + std::to_string(i)}, {"set", {{"description", "novo"}}}});
  }
  auto edited = [&] {
    int n = 0;
    for (int i = 0; i < kTags; ++i)
      n += engine->get(std::string_view("Lote/T" + std::to_string(i)))->description == "novo";
    return n;
  };
  http::Request req;
  req.set_method("POST");
  ASSERT_TRUE(req.set_target("/api/tags/batch-update"));
  req.set_client("127.0.0.1", 50000);
  req.set_body(Json{{"changes", changes}}.dump());
  req.headers().add("content-type", "application/json");
  req.headers().add("x-ox-session", tokens.at("admin"));
  bool finished = false;
  int status = 0;
  std::vector<int> seen;
  auto batch = [&]() -> asio::awaitable<void> {
    status = (co_await app->handle(req)).status();
    finished = true;
  };
  auto watch = [&]() -> asio::awaitable<void> {
    while (!finished) {
      seen.push_back(edited());
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  std::vector<asio::awaitable<void>> both;
  both.push_back(batch());
  both.push_back(watch());
  test::run_co(when_all(std::move(both)));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(edited(), kTags);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int n) { return n > 0 && n < kTags; }))
      << "the batch held the loop from start to end";
}

TEST_F(EditRoutes, BatchUpdateAnswersEachItemInItsPlace) {
  const Json changes = Json::parse(R"([
    {"path": "Area/Beta", "set": {"description": "d"}},
    {"path": "Nope", "set": {}},
    {"path": "", "set": {}},
    null,
    5,
    {"path": "Motor", "set": [1]},
    {"path": "Motor"},
    {"path": "[System]Server/Uptime", "set": {"description": "x"}},
    {"path": "Area/alpha", "set": {"datatype": "Nope"}},
    {"path": "Motor", "set": {"path": "Area"}},
    {"path": "Motor", "set": {"path": "Area/gamma/m"}},
    {"path": "Motor", "set": {"path": "Novo/"}},
    {"path": "Motor", "set": {"path": "Secret"}},
    {"path": "Area/gamma", "set": {"path": "Zona/gamma"}},
    {"path": "Zona/gamma", "set": {"description": "twice"}}
  ])");
  Reply r = call("POST", "/api/tags/batch-update", {{"changes", changes}, {"extra", 1}});
  ASSERT_EQ(r.status, 200) << r.raw;
  struct Want {
    const char* path;
    const char* code;  // "" for success
    const char* message;
  };
  const Want want[] = {
      {"Area/Beta", "", ""},
      {"Nope", "not_found", "tag não encontrada: Nope"},
      {"", "bad_request", "item sem path ou set"},
      {"", "bad_request", "item sem path ou set"},
      {"", "bad_request", "item sem path ou set"},
      {"Motor", "bad_request", "item sem path ou set"},
      {"Motor", "bad_request", "item sem path ou set"},
      {"[System]Server/Uptime", "read_only", "[System]Server/Uptime é uma tag de sistema (mantida pelo Server)"},
      {"Area/alpha", "invalid", ""},
      {"Motor", "conflict", "já existe uma pasta [default]Area (com a tag [default]Area/alpha): escolha outro nome"},
      {"Motor", "conflict", "[default]Area/gamma é uma tag: não pode ser pasta de outra tag"},
      {"Motor", "bad_value", "o caminho da tag não pode terminar em / (escreva o nome da tag depois da pasta)"},
      {"Motor", "conflict", "já existe uma tag em [default]Secret"},
      {"Area/gamma", "", ""},
      {"Zona/gamma", "", ""},
  };
  const Json& results = r.body["results"];
  ASSERT_EQ(results.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const Json& e = results[i];
    EXPECT_EQ(e["path"], want[i].path) << i;
    if (*want[i].code == 0) {
      EXPECT_EQ(e["ok"], true) << i << e.dump();
      EXPECT_TRUE(e["tag"].is_object()) << i;
      continue;
    }
    EXPECT_EQ(e["ok"], false) << i;
    EXPECT_EQ(e["code"], want[i].code) << i << e.dump();
    if (*want[i].message) EXPECT_EQ(e["message"], want[i].message) << i;
    EXPECT_FALSE(e["message"].get<std::string>().empty()) << i;
  }
  EXPECT_EQ(results[14]["tag"]["description"], "twice");
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["saved"], 3);
  EXPECT_TRUE(r.body.contains("updated"));
  EXPECT_TRUE(has("Zona/gamma"));
  EXPECT_TRUE(has("Motor"));
  EXPECT_EQ(engine->get(std::string_view("Area/alpha"))->datatype, "Float");
  const auto on_file = saved_paths();
  EXPECT_NE(std::find(on_file.begin(), on_file.end(), "[default]Zona/gamma"), on_file.end());
  EXPECT_EQ(events(), (std::vector<std::string>{"config|tags/batch-update|Tags alteradas na tela Server Tags"}));

  // Every item failing is still a success of the request, with nothing written.
  fs::remove(tags_file());
  r = call("POST", "/api/tags/batch-update", {{"changes", {{{"path", "Nope"}, {"set", Json::object()}}}}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["saved"], 0);
  EXPECT_FALSE(r.body.contains("updated"));
  EXPECT_FALSE(fs::exists(tags_file()));
}

TEST_F(EditRoutes, BatchUpdateAppliesInstanceMembersLast) {
  add_pump_udt();
  engine->add_instance(json::parse(R"({"path": "P/B1", "udt": "Bomba"})"));
  engine->add_instance(json::parse(R"({"path": "P/B2", "udt": "Bomba"})"));
  std::vector<std::string> rebuilt;
  engine->add_struct_listener([&](std::string_view event, const tags::TagPtr& t) {
    if (event == "updated") rebuilt.push_back(t->path);
  });
  Reply r = call("POST", "/api/tags/batch-update", {{"changes", Json::parse(R"([
    {"path": "P/B1/Vaz", "set": {"description": "vazão"}},
    {"path": "Motor", "set": {"description": "m"}},
    {"path": "P/B1/Vaz", "set": {"path": "P/B1/Outro"}},
    {"path": "[default]P/B1/Est/Liga", "set": {"description": "liga"}},
    {"path": "P/B2/Vaz", "set": {"datatype": "Nope"}},
    {"path": "P/B2/Dobro", "set": {"description": "d2"}}])")}});
  ASSERT_EQ(r.status, 200) << r.raw;
  struct Want {
    const char* path;
    const char* code;  // "" for success
    const char* message;
  };
  const Want want[] = {
      {"P/B1/Vaz", "", "vazão"},
      {"Motor", "", "m"},
      {"P/B1/Vaz", "read_only",
       "[default]P/B1/Vaz é membro da instância [default]P/B1: renomeie a instância ou o membro no UDT Bomba"},
      {"[default]P/B1/Est/Liga", "", "liga"},
      {"P/B2/Vaz", "invalid", ""},
      {"P/B2/Dobro", "", "d2"},
  };
  const Json& results = r.body["results"];
  ASSERT_EQ(results.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const Json& e = results[i];
    EXPECT_EQ(e["path"], want[i].path) << i;
    if (*want[i].code == 0) {
      EXPECT_EQ(e["ok"], true) << i << e.dump();
      EXPECT_EQ(e["tag"]["description"], want[i].message) << i << e.dump();
      continue;
    }
    EXPECT_EQ(e["ok"], false) << i;
    EXPECT_EQ(e["code"], want[i].code) << i << e.dump();
    if (*want[i].message) EXPECT_EQ(e["message"], want[i].message) << i;
    EXPECT_FALSE(e["message"].get<std::string>().empty()) << i;
  }
  EXPECT_EQ(r.body["saved"], 4);
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_FALSE(r.body.contains("updated"));
  // The plain tag first, then each instance rebuilt once with all its edits.
  EXPECT_EQ(rebuilt, (std::vector<std::string>{"[default]Motor", "[default]P/B1/Vaz", "[default]P/B1/Est/Liga",
                                               "[default]P/B1/Dobro", "[default]P/B2/Vaz", "[default]P/B2/Est/Liga",
                                               "[default]P/B2/Dobro"}));
  EXPECT_TRUE(has("P/B1/Vaz"));
  EXPECT_FALSE(has("P/B1/Outro"));
  EXPECT_EQ(engine->get(std::string_view("P/B2/Vaz"))->datatype, "Float");
  // The member edits are kept as overrides of their instances, on file too.
  bool found = false;
  for (const auto& d : saved_defs())
    if (tags::normalize_path(d["path"].get<std::string>()) == "[default]P/B1") {
      found = true;
      EXPECT_EQ(d["overrides"]["Vaz"]["description"], "vazão") << d.dump();
      EXPECT_EQ(d["overrides"]["Est/Liga"]["description"], "liga") << d.dump();
    }
  EXPECT_TRUE(found);

  // The same member twice: both edits stand, in item order.
  r = call("POST", "/api/tags/batch-update", {{"changes", Json::parse(R"([
    {"path": "P/B2/Vaz", "set": {"description": "primeira"}},
    {"path": "P/B2/Vaz", "set": {"eng_unit": "m3/h"}}])")}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["saved"], 2);
  const tags::TagPtr vaz = engine->get(std::string_view("P/B2/Vaz"));
  EXPECT_EQ(vaz->description, "primeira");
  EXPECT_EQ(vaz->eng_unit, "m3/h");
}

// --- references follow the moves ---------------------------------------------------------

TEST_F(EditRoutes, MovesAreFollowedIntoReferences) {
  auto calc_code = [&] { return engine->get(std::string_view("Calc"))->expression["code"].get<std::string>(); };
  // One tag moved.
  Reply r = call("PUT", "/api/tags/Area/alpha", {{"path", "Area/first"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["updated"]["tags"], Json::array({"[default]Calc"})) << r.raw;
  EXPECT_EQ(calc_code(), "{Area/first} * 2");
  // A folder renamed.
  r = call("POST", "/api/tags/rename-folder", {{"folder", "Area"}, {"name", "Zona"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["updated"]["tags"], Json::array({"[default]Calc"})) << r.raw;
  EXPECT_EQ(calc_code(), "{Zona/first} * 2");
  // The same tag moved twice in one batch: references reach where it ended.
  r = call("POST", "/api/tags/batch-update", {{"changes", Json::parse(R"([
    {"path": "Zona/first", "set": {"path": "Zona/second"}},
    {"path": "Zona/second", "set": {"path": "Zona/third"}}])")}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["saved"], 2);
  EXPECT_EQ(calc_code(), "{Zona/third} * 2") << r.raw;
  // Two tags swapping places through a third path keep their own references.
  engine->add_tag(json::parse(R"({"path": "Sum", "kind": "expression", "datatype": "Float",
                                  "expression": "{Zona/third} + 10 * {Zona/Beta}"})"));
  r = call("POST", "/api/tags/batch-update", {{"changes", Json::parse(R"([
    {"path": "Zona/third", "set": {"path": "Zona/tmp"}},
    {"path": "Zona/Beta", "set": {"path": "Zona/third"}},
    {"path": "Zona/tmp", "set": {"path": "Zona/Beta"}}])")}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(engine->get(std::string_view("Sum"))->expression["code"], "{Zona/Beta} + 10 * {Zona/third}") << r.raw;
  // The saved definitions hold the rewritten references.
  bool found = false;
  for (const auto& d : saved_defs())
    if (tags::normalize_path(d["path"].get<std::string>()) == "[default]Sum") {
      found = true;
      EXPECT_EQ(d["expression"]["code"], "{Zona/Beta} + 10 * {Zona/third}");
    }
  EXPECT_TRUE(found);
}

TEST_F(EditRoutes, AFailedFollowUpStillAnswersTheMove) {
  // The project screen cannot be replaced: its temporary name is taken by a folder.
  const fs::path screens = dir / "projects" / "Plant" / "screens";
  files::atomic_write_bytes(dir / "projects" / "Plant" / "project.json", "{}");
  files::atomic_write_bytes(screens / "Main.json", R"({"tag": "Area/alpha"})");
  fs::create_directories(screens / "Main.json.tmp");
  Reply r = call("PUT", "/api/tags/Area/alpha", {{"path", "Area/first"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["path"], "[default]Area/first");
  ASSERT_TRUE(r.body["updated"].contains("error")) << r.raw;
  EXPECT_FALSE(r.body["updated"]["error"].get<std::string>().empty());
  EXPECT_TRUE(has("Area/first"));
  const auto on_file = saved_paths();
  EXPECT_NE(std::find(on_file.begin(), on_file.end(), "[default]Area/first"), on_file.end());
  EXPECT_EQ(events().size(), 1u);
}

}  // namespace
}  // namespace ox::api
