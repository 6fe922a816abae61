// Changing tag definitions on the real server: create, change with a move
// whose references in an expression tag, a reference tag and a project
// screen follow, folder rename, batch update and delete, each kept in the
// definitions file across a restart and recorded in the audit trail.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/tags/paths.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace {

using Json = nlohmann::ordered_json;
using ox::test::ServerProcess;
namespace fs = std::filesystem;

// A reference path in its full form, however the rewrite spelled it.
std::string tags_norm(const Json& path) { return ox::tags::normalize_path(path.get<std::string>()); }

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

class TagEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(server.root() / "config" / "server.json", R"({"auth_enabled": false})");
    write_text(server.root() / "data" / "tags.json", R"([
      {"path": "Area/Pump1", "kind": "memory", "datatype": "Float", "value": 1.5},
      {"path": "Area/alpha", "kind": "memory", "datatype": "Float", "value": 2},
      {"path": "Calc2", "kind": "expression", "datatype": "Float", "expression": "{Area/Pump1} * 2"},
      {"path": "Ref", "kind": "reference", "datatype": "Float", "reference": {"path": "Area/Pump1"}}])");
    write_text(server.root() / "projects" / "Plant" / "project.json", "{}");
    write_text(server.root() / "projects" / "Plant" / "screens" / "Main.json",
               R"({"tag": "Area/Pump1", "label": "Area/Pump1", "text": "{Area/Pump1.value} bar"})");
    port = server.start_listening();
  }
  ox::test::HttpResponse call(const char* method, const std::string& target, const Json& body = nullptr) {
    return ox::test::http_request(port, method, target, body.is_null() ? std::string() : body.dump(),
                                  {{"Content-Type", "application/json"}});
  }
  Json definition(const std::string& path) { return call("GET", "/api/tags/" + path).json()["definition"]; }
  // The config events of the audit trail as "target|detail", oldest first;
  // waits until `count` are there (the trail is written off the request).
  std::vector<std::string> config_events(std::size_t count) {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) {
      out.clear();
      Json items = call("GET", "/api/audit/query?kinds=config").json()["items"];
      for (auto it = items.rbegin(); it != items.rend(); ++it)
        out.push_back((*it)["target"].get<std::string>() + "|" + (*it)["detail"].get<std::string>());
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }
  ServerProcess server;
  int port = 0;
};

TEST_F(TagEdits, CreateMoveAndDeleteAreKeptAndRecorded) {
  auto created = call("POST", "/api/tags", {{"path", "Area/Pump9"}, {"kind", "memory"}, {"datatype", "Float"}});
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.json()["path"], "[default]Area/Pump9");
  auto clash = call("POST", "/api/tags", {{"path", "Area"}, {"datatype", "Float"}});
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.json().dump(),
            R"({"detail":{"code":"conflict","message":"já existe uma pasta [default]Area (com a tag [default]Area/Pump1): escolha outro nome"}})");

  auto moved = call("PUT", "/api/tags/Area/Pump1", {{"path", "Area/Pump2"}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  const Json updated = moved.json()["updated"];
  EXPECT_EQ(updated["tags"], Json::parse(R"(["[default]Calc2", "[default]Ref"])")) << moved.body;
  EXPECT_EQ(updated["projects"], Json::parse(R"({"Plant": ["screens/Main.json"]})")) << moved.body;
  EXPECT_EQ(updated["count"], 4) << moved.body;
  EXPECT_EQ(definition("Calc2")["expression"]["code"], "{Area/Pump2} * 2");
  EXPECT_EQ(tags_norm(definition("Ref")["reference"]["path"]), "[default]Area/Pump2");
  EXPECT_EQ(ox::files::read_bytes(server.root() / "projects" / "Plant" / "screens" / "Main.json"),
            "{\n  \"tag\": \"Area/Pump2\",\n  \"label\": \"Area/Pump1\",\n  \"text\": \"{Area/Pump2.value} bar\"\n}");
  // The expression follows its input's new place.
  ASSERT_EQ(call("POST", "/api/tags/write", {{"path", "Area/Pump2"}, {"value", 4}}).status, 200);
  Json calc;
  for (int i = 0; i < 50; ++i) {
    calc = call("GET", "/api/tags/Calc2").json();
    if (calc["value"] == 8.0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(calc["value"], 8.0) << calc.dump();

  auto described = call("PUT", "/api/tags/Area/Pump2", {{"description", "bomba"}});
  ASSERT_EQ(described.status, 200) << described.body;
  EXPECT_FALSE(described.json().contains("updated"));
  auto deleted = call("DELETE", "/api/tags/Area/Pump9");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"ok":true,"path":"[default]Area/Pump9"})");
  EXPECT_EQ(call("DELETE", "/api/tags/Area/Pump9").status, 404);

  const auto events = config_events(4);
  ASSERT_EQ(events.size(), 4u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], "[default]Area/Pump9|Tag [default]Area/Pump9 criada");
  EXPECT_TRUE(events[1].starts_with("[default]Area/Pump2|Tag [default]Area/Pump2 alterada (era [default]Area/Pump1): "))
      << events[1];
  EXPECT_TRUE(events[2].starts_with("[default]Area/Pump2|Tag [default]Area/Pump2 alterada: ")) << events[2];
  EXPECT_NE(events[2].find("bomba"), std::string::npos) << events[2];
  EXPECT_EQ(events[3], "[default]Area/Pump9|Tag [default]Area/Pump9 excluída");

  // Everything survives a restart through the definitions file.
  ASSERT_EQ(server.stop(), 0);
  port = server.start_listening();
  EXPECT_EQ(call("GET", "/api/tags/Area/Pump2").json()["description"], "bomba");
  EXPECT_EQ(call("GET", "/api/tags/Area/Pump1").status, 404);
  EXPECT_EQ(call("GET", "/api/tags/Area/Pump9").status, 404);
  EXPECT_EQ(definition("Calc2")["expression"]["code"], "{Area/Pump2} * 2");
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(TagEdits, FolderRenameAndBatchUpdateFollowReferences) {
  auto bad = call("POST", "/api/tags/rename-folder", {{"folder", "Area"}, {"name", "a*b"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json().dump(), R"({"detail":{"code":"bad_value","message":"nome de pasta inválido"}})");

  auto renamed = call("POST", "/api/tags/rename-folder", {{"folder", "Area"}, {"name", " /Zona/ "}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  const Json r = renamed.json();
  EXPECT_EQ(r["renamed"], Json::parse(R"([["[default]Area/Pump1", "[default]Zona/Pump1"],
                                          ["[default]Area/alpha", "[default]Zona/alpha"]])"));
  EXPECT_EQ(r["folder"], "[default]Zona");
  EXPECT_EQ(r["updated"]["tags"], Json::parse(R"(["[default]Calc2", "[default]Ref"])")) << renamed.body;
  EXPECT_EQ(definition("Calc2")["expression"]["code"], "{Zona/Pump1} * 2");

  auto batch = call("POST", "/api/tags/batch-update", {{"changes", Json::parse(R"([
    {"path": "Zona/alpha", "set": {"description": "d"}},
    {"path": "Nope", "set": {}},
    {"path": "Zona/Pump1", "set": {"path": "Zona/P2"}},
    {"path": "Zona/P2", "set": {"path": "Zona/P3"}}])")}});
  ASSERT_EQ(batch.status, 200) << batch.body;
  const Json b = batch.json();
  EXPECT_EQ(b["ok"], false);
  EXPECT_EQ(b["saved"], 3);
  EXPECT_EQ(b["results"][1].dump(),
            R"({"path":"Nope","ok":false,"code":"not_found","message":"tag não encontrada: Nope"})");
  EXPECT_EQ(b["updated"]["tags"], Json::parse(R"(["[default]Calc2", "[default]Ref"])")) << batch.body;
  EXPECT_EQ(definition("Calc2")["expression"]["code"], "{Zona/P3} * 2");
  EXPECT_EQ(tags_norm(definition("Ref")["reference"]["path"]), "[default]Zona/P3");

  const auto events = config_events(2);
  EXPECT_EQ(events, (std::vector<std::string>{"tags/rename-folder|Pasta de tags renomeada",
                                              "tags/batch-update|Tags alteradas na tela Server Tags"}));
  Json file = ox::json::parse(ox::files::read_bytes(server.root() / "data" / "tags.json"));
  EXPECT_NE(file.dump().find("Zona/P3"), std::string::npos) << file.dump();
  EXPECT_EQ(file.dump().find("Area/"), std::string::npos) << file.dump();
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(TagEdits, InstancesMoveWithTheirFolderAndKeepMemberEdits) {
  ASSERT_EQ(server.stop(), 0);
  write_text(server.root() / "data" / "tag_collections.json", R"([
    {"name": "default", "description": "", "enabled": true, "links": [],
     "udts": [{"name": "Bomba", "members": [{"name": "Vaz", "datatype": "Float", "value": 1.5},
                                            {"name": "Liga", "datatype": "Bool"}]}]}])");
  write_text(server.root() / "data" / "tags.json", R"([
    {"path": "Linha/B1", "kind": "instance", "udt": "Bomba", "params": {}},
    {"path": "Linha/x", "kind": "memory", "datatype": "Float"},
    {"path": "Uso", "kind": "expression", "datatype": "Float", "expression": "{Linha/B1/Vaz} + {Linha/x}"}])");
  port = server.start_listening();
  ASSERT_EQ(call("GET", "/api/tags/Linha/B1/Vaz").status, 200);

  auto renamed = call("POST", "/api/tags/rename-folder", {{"folder", "Linha"}, {"name", "Usina"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["renamed"], Json::parse(R"([["[default]Linha/B1/Vaz", "[default]Usina/B1/Vaz"],
                                                       ["[default]Linha/B1/Liga", "[default]Usina/B1/Liga"],
                                                       ["[default]Linha/x", "[default]Usina/x"]])"));
  EXPECT_EQ(definition("Uso")["expression"]["code"], "{Usina/B1/Vaz} + {Usina/x}");

  auto batch = call("POST", "/api/tags/batch-update", {{"changes", Json::parse(R"([
    {"path": "Usina/B1/Vaz", "set": {"description": "vazão"}},
    {"path": "Usina/B1/Liga", "set": {"path": "Usina/Liga"}},
    {"path": "Usina/x", "set": {"description": "x"}}])")}});
  ASSERT_EQ(batch.status, 200) << batch.body;
  const Json b = batch.json();
  EXPECT_EQ(b["saved"], 2);
  EXPECT_EQ(b["results"][1]["code"], "read_only") << batch.body;

  // Kept across a restart: the instance at its new place with its member edit.
  ASSERT_EQ(server.stop(), 0);
  port = server.start_listening();
  EXPECT_EQ(call("GET", "/api/tags/Linha/B1/Vaz").status, 404);
  EXPECT_EQ(definition("Usina/B1/Vaz")["description"], "vazão");
  EXPECT_EQ(call("GET", "/api/tags/Usina/B1/Liga").status, 200);
  EXPECT_EQ(definition("Uso")["expression"]["code"], "{Usina/B1/Vaz} + {Usina/x}");
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
