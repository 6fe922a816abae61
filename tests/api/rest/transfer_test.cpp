// Download and upload of tag definitions and the expression test, through
// the tag API: file framing, the refusals of an unreadable upload, saves only
// when something changed, the folder guard on imported tags, and the read
// roles that keep values out of downloads and expression answers.
#include "tests/api/rest/fixture.hpp"

#include "orvantix/tags/paths.hpp"
#include "orvantix/tags/tag_transfer.hpp"

namespace ox::api::test_rest {
namespace {

class TransferRoutes : public RestFixture {
 protected:
  void SetUp() override {
    RestFixture::SetUp();
    add({R"({"path": "Area/alpha", "datatype": "Float", "value": 1.0, "description": "ação; teste"})",
         R"({"path": "Area/Beta", "datatype": "Float", "value": 2.0})",
         R"({"path": "Calc", "kind": "expression", "datatype": "Float", "expression": "{Area/alpha} * 2"})",
         R"({"path": "Secret", "datatype": "Float", "value": 4242.5, "read_roles": ["Supervisor"]})",
         R"({"path": "Hidden", "datatype": "Int", "value": 77, "read_roles": ["Supervisor"]})",
         R"({"path": "Pasta/Sel", "datatype": "String", "value": "Secret"})"});
  }
  // A UDT instance whose member m1 only the role "Supervisor" may read; the
  // memory members' values are kept in its record.
  void make_instance() {
    add_pump_instances({R"({"path": "P1", "udt": "Pump", "params": {"N": 5}, "values": {"m2": 6},
                            "overrides": {"m1": {"read_roles": ["Supervisor"]}}})"});
  }
  Json import(const Json& body, int status = 200) {
    auto r = call("POST", "/api/tags/import", body);
    EXPECT_EQ(r.status, status) << r.raw;
    return r.body;
  }
};

TEST_F(TransferRoutes, ExportFramesTheFile) {
  auto csv = call("GET", "/api/tags/export?fmt=csv");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.headers["content-type"], "text/csv; charset=utf-8");
  EXPECT_EQ(csv.headers["content-disposition"], "attachment; filename=\"orvantix_tags.csv\"");
  EXPECT_EQ(csv.raw, "\xEF\xBB\xBF" + tags::export_csv(*engine));
  EXPECT_NE(csv.raw.find("\r\nArea/alpha;memory;Float;;;\"ação; teste\";true;1.0;"), std::string::npos) << csv.raw;

  for (const char* target : {"/api/tags/export", "/api/tags/export?fmt=CSV", "/api/tags/export?fmt=xml"}) {
    SCOPED_TRACE(target);
    auto js = call("GET", target);
    ASSERT_EQ(js.status, 200);
    EXPECT_EQ(js.headers["content-type"], "application/json");
    EXPECT_EQ(js.headers["content-disposition"], "attachment; filename=\"orvantix_tags.json\"");
    EXPECT_EQ(js.raw, tags::export_json(*engine));
  }
  // Reading is not recorded.
  EXPECT_TRUE(events().empty());
}

TEST_F(TransferRoutes, ExportLeavesOutValuesTheCallerMayNotRead) {
  // A download without the hidden values does not wipe them when it comes back.
  const std::string hidden_csv = call("GET", "/api/tags/export?fmt=csv", Json(), "dev").raw;
  ASSERT_EQ(import({{"format", "csv"}, {"content", hidden_csv}})["errors"], Json::array());
  EXPECT_EQ(engine->get(std::string_view("Hidden"))->default_value, 77);
  EXPECT_EQ(engine->get(std::string_view("Secret"))->default_value, 4242.5);

  make_instance();
  // A stored record the engine refused keeps the read roles written in it.
  engine->load(json::parse(R"([{"path": "Broken", "datatype": "Nope", "value": 9911, "read_roles": "Supervisor"}])"));
  for (const char* user : {"admin", "dev"}) {
    SCOPED_TRACE(user);
    const bool all = std::string(user) == "admin";
    Json defs = json::parse(call("GET", "/api/tags/export", Json(), user).raw);
    std::map<std::string, Json> by_path;
    for (const auto& d : defs) by_path[tags::normalize_path(d["path"])] = d;
    EXPECT_EQ(by_path["[default]Secret"].contains("value"), all);
    EXPECT_EQ(by_path["[default]Hidden"].contains("value"), all);
    EXPECT_EQ(by_path["[default]Area/Beta"]["value"], 2.0);
    EXPECT_EQ(by_path["[default]P1"]["values"].dump(), all ? R"({"m2":6.0,"m1":5})" : R"({"m2":6.0})");
    const std::string csv = call("GET", "/api/tags/export?fmt=csv", Json(), user).raw;
    EXPECT_EQ(csv.find("4242.5") != std::string::npos, all);
    EXPECT_EQ(csv.find("9911") != std::string::npos, all);
    EXPECT_NE(csv.find("Broken;memory;Nope;"), std::string::npos);
    EXPECT_EQ(csv.find("Hidden;memory;Int;;;;true;77;") != std::string::npos, all);
    EXPECT_EQ(csv.find("Hidden;memory;Int;;;;true;;") != std::string::npos, !all);
  }
  // The instance record of a masked download, uploaded back, keeps the hidden member value.
  Json masked = json::parse(call("GET", "/api/tags/export", Json(), "dev").raw);
  Json only_instance = Json::array();
  for (const auto& d : masked)
    if (d.value("kind", "") == "instance") only_instance.push_back(d);
  EXPECT_EQ(import({{"content", only_instance}}).dump(), R"({"created":0,"updated":1,"errors":[]})");
  EXPECT_EQ(engine->get(std::string_view("P1/m1"))->value, 5);
  EXPECT_EQ(engine->get(std::string_view("P1/m2"))->value, 6.0);
}

TEST_F(TransferRoutes, CsvDownloadComesBackUnchanged) {
  const std::string csv = call("GET", "/api/tags/export?fmt=csv").raw;
  Json result = import({{"format", "csv"}, {"content", csv}});
  EXPECT_EQ(result.dump(), R"({"created":0,"updated":6,"errors":[]})");
  EXPECT_TRUE(saved());
  // The changed tags are stored in their full form; nothing else moved.
  std::string full = csv;
  for (std::size_t at = full.find("\r\n"); at + 2 < full.size(); at = full.find("\r\n", at + 2))
    full.insert(at + 2, "[default]");
  EXPECT_EQ(call("GET", "/api/tags/export?fmt=csv").raw, full);
  EXPECT_EQ(events(), (std::vector<std::string>{"config|tags/import|Tags importadas"}));
}

TEST_F(TransferRoutes, InstanceRowsCreateAndChangeInstances) {
  make_instance();
  // CSV: the existing instance in another letter case, and a new one.
  const std::string csv =
      "path;kind;udt;params;description\n"
      "[DEFAULT]p1;instance;Pump;\"{\"\"N\"\": 8}\";primeira\n"
      "Linha/P2;instance;Pump;;\n";
  EXPECT_EQ(import({{"format", "csv"}, {"content", csv}}).dump(), R"({"created":1,"updated":1,"errors":[]})");
  EXPECT_EQ(engine->get_instance(Json("P1"))->at("params"), (Json{{"N", 8}}));
  EXPECT_EQ(engine->get_instance(Json("P1"))->at("description"), "primeira");
  EXPECT_EQ(engine->get(std::string_view("Linha/P2/m1"))->value, 1);
  // JSON: an existing instance keeps its member values; a new one takes them.
  Json result = import({{"content", json::parse(R"([
      {"path": "p1", "kind": "instance", "udt": "Pump", "values": {"m2": 1.5}},
      {"path": "Linha/P3", "kind": "instance", "udt": "Pump", "values": {"m2": 2.5}},
      {"path": "Linha/P4", "kind": "instance", "udt": "Nada"}])")}});
  EXPECT_EQ(result["created"], 1);
  EXPECT_EQ(result["updated"], 1);
  EXPECT_EQ(result["errors"].dump(), R"([{"line":3,"path":"Linha/P4","error":"[default]Linha/P4: UDT não existe: Nada"}])");
  EXPECT_EQ(engine->get(std::string_view("P1/m2"))->value, 6);
  EXPECT_EQ(engine->get(std::string_view("Linha/P3/m2"))->value, 2.5);
  // The instances reach the file.
  std::vector<std::string> stored;
  for (const auto& d : saved_defs())
    if (d.value("kind", "") == "instance") stored.push_back(d["path"].get<std::string>());
  EXPECT_EQ(stored, (std::vector<std::string>{"[default]Linha/P2", "[default]Linha/P3", "[default]P1"}));
}

TEST_F(TransferRoutes, JsonUploadAsTextOrAsValue) {
  const Json defs = json::parse(R"([{"path": "Novo/a", "datatype": "Int", "value": 1},
                                    {"path": "Area/Beta", "description": "d"}])");
  Json as_value = import({{"content", defs}});
  EXPECT_EQ(as_value.dump(), R"({"created":1,"updated":1,"errors":[]})");
  Json as_text = import({{"format", "xml"}, {"content", defs.dump()}});
  EXPECT_EQ(as_text.dump(), R"({"created":0,"updated":2,"errors":[]})");
  EXPECT_EQ(engine->get(std::string_view("Area/Beta"))->description, "d");
}

TEST_F(TransferRoutes, UnreadableUploadsChangeNothing) {
  struct Case {
    Json body;
    std::string message;
  };
  const Case cases[] = {
      {{{"content", {{"a", 1}}}}, "arquivo inválido: o JSON deve ser uma lista de tags"},
      {{{"content", 5}}, "arquivo inválido: o JSON deve ser uma lista de tags"},
      {{{"content", nullptr}}, "arquivo inválido: o JSON deve ser uma lista de tags"},
      {{{"content", "{\"a\": 1}"}}, "arquivo inválido: o JSON deve ser uma lista de tags"},
      {{{"format", "csv"}, {"content", "path;deadband\nNovo;abc\n"}},
       "arquivo inválido: could not convert string to float: 'abc'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = call("POST", "/api/tags/import", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.code(), "bad_value");
    EXPECT_EQ(r.message(), c.message);
  }
  auto broken = call("POST", "/api/tags/import", {{"content", "[1,"}});
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.message().starts_with("arquivo inválido: ")) << broken.raw;
  EXPECT_EQ(call("POST", "/api/tags/import", {{"format", "csv"}}).status, 422);
  EXPECT_EQ(call("POST", "/api/tags/import", {{"format", 1}, {"content", "[]"}}).status, 422);
  EXPECT_FALSE(has("Novo"));
  EXPECT_FALSE(saved());
  EXPECT_TRUE(events().empty());
}

TEST_F(TransferRoutes, ImportWithNothingAppliedWritesNoFile) {
  EXPECT_EQ(import({{"content", Json::array()}}).dump(), R"({"created":0,"updated":0,"errors":[]})");
  Json failed = import({{"content", {5, {{"path", "[Nope]x"}}}}});
  EXPECT_EQ(failed.dump(),
            R"js({"created":0,"updated":0,"errors":[{"line":1,"path":null,"error":"linha sem 'path'"},)js"
            R"js({"line":2,"path":"[Nope]x","error":"collection não encontrado: Nope (crie o collection antes)"}]})js");
  EXPECT_FALSE(saved());
  EXPECT_EQ(call("POST", "/api/tags/import", {{"content", "[]"}}, "vis").status, 403);
}

TEST_F(TransferRoutes, ImportStoppedByAnUnexpectedErrorKeepsWhatItApplied) {
  engine->history_resolver = [](const std::string& path, Json settings, bool) -> Json {
    if (path.find("Boom") != std::string::npos) throw std::runtime_error("perfil de histórico ilegível");
    return settings;
  };
  auto r = call("POST", "/api/tags/import", {{"content", json::parse(R"([
      {"path": "Novo1", "datatype": "Int", "value": 1},
      {"path": "Boom", "datatype": "Int", "history": {"enabled": true}},
      {"path": "Novo2", "datatype": "Int"}])")}});
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(has("Novo1"));
  EXPECT_FALSE(has("Novo2"));
  // The tag the engine holds is in the file too.
  ASSERT_TRUE(saved());
  EXPECT_NE(files::read_bytes(tags_file()).find("Novo1"), std::string::npos);
  // A paste stopped the same way.
  engine->get(std::string_view("Area/Beta"))->history = Json{{"enabled", true}};
  r = call("POST", "/api/tags/copy", {{"dest", "Boom"}, {"paths", {"Area/alpha", "Area/Beta"}}});
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(files::read_bytes(tags_file()).find("Boom/alpha"), std::string::npos);
}

TEST_F(TransferRoutes, ImportedTagsPassTheFolderGuard) {
  Json result = import({{"content", json::parse(R"([
      {"path": "Area/alpha/x", "datatype": "Int"},
      {"path": "area", "datatype": "Int"},
      {"path": "Novo/", "datatype": "Int"},
      {"path": "Area/Beta", "description": "guard passed for the tag itself"},
      {"path": "Area/gamma", "datatype": "Int"},
      {"path": "Novo/a", "datatype": "Int"},
      {"path": "novo", "datatype": "Int"},
      {"path": "Solo", "datatype": "Int"},
      {"path": "Solo/x", "datatype": "Int"}])")}});
  // Tags created earlier in the same upload count as well.
  EXPECT_EQ(result["created"], 3);
  EXPECT_EQ(result["updated"], 1);
  std::vector<std::string> errors;
  for (const auto& e : result["errors"]) errors.push_back(e["error"].get<std::string>());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "[default]Area/alpha é uma tag: não pode ser pasta de outra tag",
                        "já existe uma pasta [default]area (com a tag [default]Area/alpha): escolha outro nome",
                        "o caminho da tag não pode terminar em / (escreva o nome da tag depois da pasta)",
                        "já existe uma pasta [default]novo (com a tag [default]Novo/a): escolha outro nome",
                        "[default]Solo é uma tag: não pode ser pasta de outra tag"}));
  EXPECT_FALSE(has("Area/alpha/x"));
  EXPECT_FALSE(has("area"));
}

TEST_F(TransferRoutes, ExpressionTestAnswers) {
  struct Case {
    Json body;
    const char* answer;
  };
  const Case cases[] = {
      {{{"code", "{Area/alpha} + 1"}, {"datatype", "float"}},
       R"({"ok":true,"value":2.0,"quality":"Good","error":null,"paths":["Area/alpha"],"dynamic":false})"},
      {{{"code", "{Area/alpha} + 1.6"}, {"datatype", "Int"}},
       R"({"ok":true,"value":3,"quality":"Good","error":null,"paths":["Area/alpha"],"dynamic":false})"},
      {{{"code", "{Area/alpha} + 1"}, {"datatype", "Double"}, {"path", "Calc"}},
       R"({"ok":true,"value":2.0,"quality":"Good","error":null,"paths":["Area/alpha"],"dynamic":false})"},
      // Cut after 20000 characters: the "+ 1" beyond is never seen.
      {{{"code", "1" + std::string(19999, ' ') + "+ 1"}},
       R"({"ok":true,"value":1.0,"quality":"Good","error":null,"paths":[],"dynamic":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump().substr(0, 80));
    auto r = call("POST", "/api/tags/expression-test", c.body, "vis");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.raw, c.answer);
  }
  auto bad = call("POST", "/api/tags/expression-test", {{"code", "1 +"}}, "vis");
  ASSERT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body["ok"], false);
  EXPECT_TRUE(bad.body["pos"].is_number()) << bad.raw;
  EXPECT_FALSE(bad.body.contains("paths"));
  EXPECT_EQ(call("POST", "/api/tags/expression-test", {{"path", "Calc"}}, "vis").status, 422);
  // Never recorded.
  EXPECT_TRUE(events().empty());
}

TEST_F(TransferRoutes, ExpressionTestHidesTagsTheCallerMayNotRead) {
  struct Case {
    const char* code;
    const char* user;
    const char* error;  // null: the answer is left as it is
  };
  const Case cases[] = {
      {"{Secret} + 1", "vis", "sem permissão de leitura em [default]Secret"},
      {"{Nope} + {[default]Hidden} + {Secret}", "vis", "sem permissão de leitura em [default]Hidden"},
      // A path built while the expression runs is checked as well.
      {"tag({Pasta/Sel}) + 1", "vis", "sem permissão de leitura em [default]Secret"},
      {"tag('Hid' + 'den')", "dev", "sem permissão de leitura em [default]Hidden"},
      {"{Secret} + 1", "admin", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.user);
    auto r = call("POST", "/api/tags/expression-test", {{"code", c.code}}, c.user);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["ok"], true) << r.raw;
    if (c.error == nullptr) {
      EXPECT_EQ(r.body["value"], 4243.5);
      continue;
    }
    EXPECT_EQ(r.body["value"], nullptr);
    EXPECT_EQ(r.body["quality"], "Bad");
    EXPECT_EQ(r.body["error"], c.error);
    EXPECT_EQ(r.raw.find("4242"), std::string::npos);
    EXPECT_EQ(r.raw.find("77"), std::string::npos);
  }
}

}  // namespace
}  // namespace ox::api::test_rest
