// The routes that move many tag definitions at once, on the real server:
// download as CSV and JSON and upload back, paste under free names, batch
// delete, and the expression test, with the definitions file and the audit
// trail checked after each.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"
#include "orvantix/files/store.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace {

using Json = nlohmann::ordered_json;
using ox::test::ServerProcess;
namespace fs = std::filesystem;

using ox::test::write_json;

class TagBatchRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    write_json(server.root() / "config" / "server.json", {{"auth_enabled", false}});
    write_json(server.root() / "data" / "tags.json", Json::parse(R"([
      {"path": "Area/alpha", "kind": "memory", "datatype": "Float", "value": 1.5, "description": "nível; tanque"},
      {"path": "Area/Beta", "kind": "memory", "datatype": "Int", "value": 2},
      {"path": "Dobro", "kind": "expression", "datatype": "Float", "expression": "{Area/alpha} * 2"}])"));
    port = server.start_listening();
  }
  ox::test::HttpResponse call(const char* method, const std::string& target, const Json& body = nullptr) {
    return ox::test::http_request(port, method, target, body.is_null() ? std::string() : body.dump(),
                                  {{"Content-Type", "application/json"}});
  }
  // Normalised paths of the definitions file.
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    const Json defs = ox::json::parse(ox::files::read_bytes(server.root() / "data" / "tags.json"));
    for (const auto& d : defs)
      out.push_back(d["path"].get<std::string>());
    return out;
  }
  std::vector<std::string> config_events() {
    std::vector<std::string> out;
    const Json items = call("GET", "/api/audit/query?kinds=config").json()["items"];
    for (const auto& e : items)
      out.push_back(e["target"].get<std::string>() + "|" + e["detail"].get<std::string>());
    return out;
  }
  ServerProcess server;
  int port = 0;
};

TEST_F(TagBatchRoutes, DownloadAndUploadBack) {
  auto csv = call("GET", "/api/tags/export?fmt=csv");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header("content-disposition"), "attachment; filename=\"orvantix_tags.csv\"");
  EXPECT_EQ(csv.body.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(csv.body.find("\r\nArea/alpha;memory;Float;;;\"nível; tanque\";true;1.5;"), std::string::npos) << csv.body;

  auto up = call("POST", "/api/tags/import", {{"format", "csv"}, {"content", csv.body}});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.json().dump(), R"({"created":0,"updated":3,"errors":[]})");

  auto js = call("GET", "/api/tags/export");
  EXPECT_EQ(js.header("content-disposition"), "attachment; filename=\"orvantix_tags.json\"");
  Json defs = js.json();
  defs.push_back({{"path", "Novo/x"}, {"datatype", "Int"}, {"value", 7}});
  up = call("POST", "/api/tags/import", {{"content", defs.dump()}});
  EXPECT_EQ(up.json().dump(), R"({"created":1,"updated":3,"errors":[]})");
  EXPECT_EQ(call("GET", "/api/tags/Novo/x").json()["value"], 7);
  const auto paths = stored();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "Novo/x"), paths.end());

  auto bad = call("POST", "/api/tags/import", {{"content", {{"a", 1}}}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["detail"]["message"], "arquivo inválido: o JSON deve ser uma lista de tags");
  EXPECT_EQ(config_events(),
            (std::vector<std::string>{"tags/import|Tags importadas", "tags/import|Tags importadas"}));
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(TagBatchRoutes, PasteAndBatchDelete) {
  auto copy = call("POST", "/api/tags/copy", {{"dest", "Area"}, {"paths", {"Area/alpha", "Area/alpha"}}});
  ASSERT_EQ(copy.status, 200) << copy.body;
  EXPECT_EQ(copy.json().dump(),
            R"({"created":["[default]Area/alpha_1","[default]Area/alpha_2"],"folders":[],"errors":[],"skipped":0})");
  auto folder = call("POST", "/api/tags/copy", {{"dest", "Copia"}, {"folders", {"Area"}}});
  EXPECT_EQ(folder.json()["created"].size(), 4u) << folder.body;
  EXPECT_EQ(call("GET", "/api/tags/Copia/Area/alpha_2").json()["value"], 1.5);
  auto guarded = call("POST", "/api/tags/copy", {{"dest", "Area/Beta"}, {"paths", {"Dobro"}}});
  EXPECT_EQ(guarded.json()["errors"][0]["message"], "[default]Area/Beta é uma tag: não pode ser pasta de outra tag");

  auto del = call("POST", "/api/tags/batch-delete", {{"paths", {"Area/alpha_1", "Nada", "Copia/Area/Beta"}}});
  ASSERT_EQ(del.status, 200) << del.body;
  Json body = del.json();
  ASSERT_EQ(body["deleted"].size(), 2u) << del.body;
  EXPECT_EQ(body["deleted"][0]["path"], "[default]Area/alpha_1");
  EXPECT_EQ(body["errors"].dump(), R"([{"path":"Nada","code":"not_found","message":"tag não encontrada: Nada"}])");
  const auto paths = stored();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "[default]Area/alpha_1"), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "[default]Area/alpha_2"), 1);
  EXPECT_EQ(call("GET", "/api/tags/Area/alpha_1").status, 404);
  EXPECT_EQ(config_events(), (std::vector<std::string>{"tags/batch-delete|Tags excluídas (várias de uma vez)",
                                                       "tags/copy|Tags coladas (copiar/colar)",
                                                       "tags/copy|Tags coladas (copiar/colar)",
                                                       "tags/copy|Tags coladas (copiar/colar)"}));
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(TagBatchRoutes, UdtInstancesMoveAsWholes) {
  // Restart with a UDT "Pump" and one instance of it in the files.
  EXPECT_EQ(server.stop(), 0);
  write_json(server.root() / "data" / "tag_collections.json", Json::parse(R"([{"name": "default", "udts": [
      {"name": "Pump", "params": [{"name": "N", "type": "number", "default": 1}],
       "members": [{"name": "m1", "datatype": "Int", "value": "{N}"}, {"name": "m2", "datatype": "Float", "value": 0.5}]}]}])"));
  Json defs = ox::json::parse(ox::files::read_bytes(server.root() / "data" / "tags.json"));
  defs.push_back(Json::parse(R"({"path": "[default]P1", "kind": "instance", "udt": "Pump", "params": {"N": 3}})"));
  write_json(server.root() / "data" / "tags.json", defs);
  port = server.start_listening();
  ASSERT_EQ(call("GET", "/api/tags/P1/m1").json()["value"], 3);

  // The download carries the instance; uploaded back it changes it.
  Json exported = call("GET", "/api/tags/export").json();
  exported.push_back(Json::parse(R"({"path": "[DEFAULT]p1", "kind": "instance", "udt": "Pump", "params": {"N": 4}})"));
  auto up = call("POST", "/api/tags/import", {{"content", exported}});
  EXPECT_EQ(up.json().dump(), R"({"created":0,"updated":5,"errors":[]})");
  bool changed = false;
  for (const auto& d : call("GET", "/api/tags/export").json())
    if (d["path"] == "[default]P1") changed = d["params"] == Json{{"N", 4}};
  EXPECT_TRUE(changed);

  auto copy = call("POST", "/api/tags/copy", {{"dest", "Copia"}, {"folders", {"P1"}}});
  ASSERT_EQ(copy.status, 200) << copy.body;
  EXPECT_EQ(copy.json().dump(), R"({"created":["[default]Copia/P1/m1","[default]Copia/P1/m2"],)"
                                R"("folders":["[default]Copia/P1"],"errors":[],"skipped":0})");

  auto part = call("POST", "/api/tags/batch-delete", {{"paths", {"P1/m1"}}});
  EXPECT_EQ(part.json()["errors"][0]["code"], "read_only");
  EXPECT_EQ(part.json()["deleted"], Json::array());
  auto whole = call("POST", "/api/tags/batch-delete", {{"paths", {"P1/m1", "P1/m2", "Area/Beta"}}});
  ASSERT_EQ(whole.status, 200) << whole.body;
  Json body = whole.json();
  ASSERT_EQ(body["deleted"].size(), 2u) << whole.body;
  EXPECT_EQ(body["deleted"][0]["kind"], "instance");
  EXPECT_EQ(body["deleted"][0]["path"], "[default]P1");
  EXPECT_EQ(body["errors"], Json::array());
  EXPECT_EQ(call("GET", "/api/tags/P1/m1").status, 404);
  const auto paths = stored();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "[default]P1"), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "[default]Copia/P1"), 1);
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(TagBatchRoutes, ExpressionTest) {
  auto r = call("POST", "/api/tags/expression-test", {{"code", "{Area/alpha} * 3"}, {"datatype", "Int"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"value":4,"quality":"Good","error":null,"paths":["Area/alpha"],"dynamic":false})");
  auto bad = call("POST", "/api/tags/expression-test", {{"code", "{Area/alpha} *"}});
  EXPECT_EQ(bad.json()["ok"], false);
  EXPECT_TRUE(config_events().empty());
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
