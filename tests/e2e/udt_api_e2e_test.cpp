// The UDT routes of the real server: UDTs with parameters defined, read,
// renamed and deleted; instances created in batches (with a dry run, and
// with the device variables their members need), read with their members,
// edited through member overrides, moved and deleted; the permission of
// each route and the audit records of the changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"
#include "orvantix/files/store.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace {

using Json = nlohmann::ordered_json;
using ox::test::HeaderList;
using ox::test::HttpResponse;
using ox::test::ServerProcess;
using ox::test::write_json;
namespace fs = std::filesystem;

const char* const kUdtPassword = "Senha-forte-1";

// A UDT with a number and a device parameter: a memory member, a member
// computed from the parameters and a device member whose variable the
// instance's device may still lack.
const char* const kMotor = R"({"name": "Motor", "description": "Motor trifásico",
  "params": [{"name": "Base", "type": "number", "default": 40001},
             {"name": "Dev", "type": "device", "default": "PLC1"}],
  "members": [
    {"name": "Vel", "datatype": "Float", "eng_unit": "rpm"},
    {"name": "Info/Registro", "datatype": "Int", "value": "{Base+1}"},
    {"name": "Corrente", "kind": "device", "datatype": "Float", "address": "{Base}",
     "source": {"device": "{Dev}", "variable": "{Instancia}_I"}}]})";

void expect_udt_refused(const HttpResponse& r, int status, const std::string& code, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  const Json body = Json::parse(r.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << r.body;
  EXPECT_EQ(body["detail"]["code"], code) << r.body;
  EXPECT_EQ(body["detail"]["message"], message) << r.body;
}

Json udt_names_of(const Json& list, const char* key = "name") {
  Json out = Json::array();
  for (const Json& e : list) out.push_back(e[key]);
  return out;
}

class UdtApi : public ::testing::Test {
 protected:
  void SetUp() override {
    write_json(server.root() / "config" / "server.json", {{"auth_enabled", true}});
    // The Modbus devices point at a port where nothing listens: creating
    // their variables needs no peer.
    const int closed = ox::test::free_port();
    write_json(server.root() / "data" / "devices.json", Json::parse(fmt::format(R"([
      {{"name": "Sim1", "driver": "simulator", "variables": []}},
      {{"name": "PLC1", "driver": "modbus_tcp", "host": "127.0.0.1", "port": {0}, "timeout": 0.2, "variables": []}},
      {{"name": "PLC2", "driver": "modbus_tcp", "host": "127.0.0.1", "port": {0}, "timeout": 0.2, "variables": []}}])",
                                                                                   closed)));
    write_json(server.root() / "data" / "tags.json", Json::parse(R"([
      {"path": "[default]Area/X", "kind": "memory", "datatype": "Float", "value": 1},
      {"path": "[default]N1", "kind": "memory", "datatype": "Float", "value": 2}])"));
    port = server.start_listening();
    auto r = call("POST", "/api/auth/setup", {{"username", "chefe"}, {"password", kUdtPassword}, {"name", "Chefe"}});
    ASSERT_EQ(r.status, 200) << r.body;
    admin = login("chefe");
    r = call("POST", "/api/roles",
             {{"name", "Editor"}, {"description", "Tags sem dispositivos"}, {"permissions", {"read", "edit_tags"}}},
             by(admin));
    ASSERT_EQ(r.status, 201) << r.body;
    for (const auto& [user, role] :
         {std::pair{"vis", "Visualizador"}, std::pair{"edit", "Editor"}, std::pair{"dev", "Desenvolvedor"}}) {
      auto made = call("POST", "/api/users",
                       {{"username", user}, {"password", kUdtPassword}, {"roles", {role}}, {"must_change_password", false}},
                       by(admin));
      ASSERT_EQ(made.status, 201) << made.body;
    }
  }
  void TearDown() override { EXPECT_EQ(server.stop(), 0) << server.output(); }

  HttpResponse call(const char* method, const std::string& target, const Json& body = nullptr, HeaderList headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return ox::test::http_request(port, method, target, body.is_null() ? std::string() : body.dump(), headers,
                                  {.timeout = std::chrono::seconds(60)});
  }
  HttpResponse as_admin(const char* method, const std::string& target, const Json& body = nullptr) {
    return call(method, target, body, by(admin));
  }
  std::string login(const std::string& user) {
    auto r = call("POST", "/api/auth/login", {{"username", user}, {"password", kUdtPassword}, {"separate", true}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json()["token"].get<std::string>() : std::string();
  }
  static HeaderList by(const std::string& token) { return {{"x-ox-session", token}}; }
  Json file(const char* rel) { return ox::json::parse(ox::files::read_bytes(server.root() / rel)); }
  fs::file_time_type tags_file_time() { return fs::last_write_time(server.root() / "data" / "tags.json"); }
  Json instance_record(const std::string& path) {
    for (const Json& d : file("data/tags.json"))
      if (d.value("kind", "") == "instance" && d["path"] == path) return d;
    return nullptr;
  }
  Json device_variables(const std::string& device) {
    for (const Json& d : file("data/devices.json"))
      if (d["name"] == device) return d.value("variables", Json::array());
    return nullptr;
  }
  // "user|target|detail" of the config events, oldest first; waits until
  // `count` are there (the trail is written off the request).
  std::vector<std::string> config_events(std::size_t count) {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) {
      out.clear();
      const Json items = as_admin("GET", "/api/audit/query?limit=500&kinds=config").json()["items"];
      for (auto it = items.rbegin(); it != items.rend(); ++it)
        if ((*it)["target"].get<std::string>().starts_with("udt"))
          out.push_back((*it)["user"].get<std::string>() + "|" + (*it)["target"].get<std::string>() + "|" +
                        (*it)["detail"].get<std::string>());
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }
  void define_motor() {
    auto r = as_admin("POST", "/api/udts/default", Json::parse(kMotor));
    ASSERT_EQ(r.status, 201) << r.body;
  }

  ServerProcess server;
  int port = 0;
  std::string admin;
};

TEST_F(UdtApi, UdtsAreDefinedReadRenamedAndDeleted) {
  EXPECT_EQ(as_admin("GET", "/api/udts").json(), Json::array());
  const auto before = tags_file_time();
  auto created = as_admin("POST", "/api/udts/default", Json::parse(kMotor));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.json()["udt"]["collection"], "default");
  EXPECT_EQ(created.json()["udt"]["name"], "Motor");
  EXPECT_EQ(created.json()["udt"]["description"], "Motor trifásico");
  EXPECT_EQ(udt_names_of(created.json()["udt"]["members"]), Json::parse(R"(["Vel", "Info/Registro", "Corrente"])"));
  EXPECT_EQ(udt_names_of(created.json()["udt"]["params"]), Json::parse(R"(["Base", "Dev"])"));
  EXPECT_EQ(created.json()["udt"]["instances"], 0);
  EXPECT_EQ(created.json()["instances"], 0);
  EXPECT_EQ(created.json()["errors"], Json::array());
  std::vector<std::string> keys;
  const Json udt_summary = created.json()["udt"];
  for (const auto& [k, v] : udt_summary.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"collection", "name", "description", "params", "members", "instances"}));
  EXPECT_EQ(tags_file_time(), before);  // a new UDT has no instance to write
  Json stored = file("data/tag_collections.json");
  ASSERT_TRUE(stored[0].contains("udts")) << stored.dump();
  EXPECT_EQ(stored[0]["udts"][0]["name"], "Motor");

  struct Refusal {
    const char* method;
    std::string target;
    Json body;
    int status;
    std::string code;
    std::string message;
  };
  const Refusal refusals[] = {
      {"POST", "/api/udts/default", {{"name", "motor"}}, 409, "conflict", "já existe um UDT chamado motor"},
      {"POST", "/api/udts/System", {{"name", "X"}}, 400, "read_only", "o collection System não tem UDTs"},
      {"POST", "/api/udts/Nada", {{"name", "X"}}, 404, "not_found", "collection não encontrado: Nada"},
      {"POST", "/api/udts/default", Json::parse(R"({"name": "Y", "params": [{"name": "p", "type": "cor"}]})"), 400,
       "bad_value", "p: tipo inválido 'cor' (use text, number, device)"},
      {"POST", "/api/udts/default", Json::parse(R"({"name": "L", "members": [{"name": "m", "kind": "udt", "udt": "Nada"}]})"),
       400, "bad_value", "m: UDT não existe: Nada"},
      {"PUT", "/api/udts/default/Nada", {{"name", "Nada"}}, 404, "not_found", "UDT não encontrado: Nada"},
      {"GET", "/api/udts/default/motor", nullptr, 404, "not_found", "UDT não encontrado: default/motor"},
      {"GET", "/api/udts?collection=Nada", nullptr, 404, "not_found", "collection não encontrado: Nada"},
      {"DELETE", "/api/udts/System/Motor", nullptr, 400, "read_only", "o collection System não tem UDTs"},
      {"DELETE", "/api/udts/default/Nada", nullptr, 404, "not_found", "UDT não encontrado: Nada"},
  };
  for (const Refusal& r : refusals) expect_udt_refused(as_admin(r.method, r.target, r.body), r.status, r.code, r.message);

  for (const char* name : {"valvula", "Bomba"})
    ASSERT_EQ(as_admin("POST", "/api/udts/default", {{"name", name}}).status, 201);
  ASSERT_EQ(as_admin("POST", "/api/udts/default",
                     Json::parse(R"({"name": "Linha", "members": [{"name": "M", "kind": "udt", "udt": "Motor"}]})"))
                .status,
            201);
  EXPECT_EQ(udt_names_of(as_admin("GET", "/api/udts").json()), Json::parse(R"(["Bomba", "Linha", "Motor", "valvula"])"));
  EXPECT_EQ(as_admin("GET", "/api/udts?collection=system").json(), Json::array());
  auto listed = as_admin("GET", "/api/udts?collection=DEFAULT").json();
  EXPECT_EQ(udt_names_of(listed, "collection"), Json::parse(R"(["default", "default", "default", "default"])"));

  auto one = as_admin("GET", "/api/udts/DEFAULT/Motor");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json()["collection"], "default");
  EXPECT_EQ(one.json()["instances"], 0);
  EXPECT_EQ(one.json()["instance_list"], Json::array());
  EXPECT_EQ(one.json()["used_in"], Json::array({"Linha"}));

  // Only another UDT uses Motor: refused without instances; a UDT nothing
  // uses goes.
  auto in_use = as_admin("DELETE", "/api/udts/default/Motor");
  EXPECT_EQ(in_use.status, 409);
  EXPECT_EQ(in_use.json().dump(),
            R"({"detail":{"code":"conflict","message":"o UDT Motor está em uso – usado nos UDTs Linha","instances":[]}})");
  EXPECT_EQ(as_admin("DELETE", "/api/udts/default/valvula").json(), Json::parse(R"({"ok": true})"));

  // A rename reaches the nesting UDT and rewrites the tag definitions file.
  Json renamed_def = Json::parse(kMotor);
  renamed_def["name"] = "MOTOR";
  auto renamed = as_admin("PUT", "/api/udts/default/Motor", renamed_def);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["udt"]["name"], "MOTOR");
  EXPECT_NE(tags_file_time(), before);
  EXPECT_EQ(as_admin("GET", "/api/udts/default/Linha").json()["members"][0]["udt"], "MOTOR");
  EXPECT_EQ(as_admin("GET", "/api/udts/default/Motor").status, 404);

  const auto events = config_events(6);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "chefe|udts/default|Criou/executou: UDT / instância de UDT/default",
                        "chefe|udts/default|Criou/executou: UDT / instância de UDT/default",
                        "chefe|udts/default|Criou/executou: UDT / instância de UDT/default",
                        "chefe|udts/default|Criou/executou: UDT / instância de UDT/default",
                        "chefe|udts/default/valvula|Excluiu: UDT / instância de UDT/default/valvula",
                        "chefe|udts/default/Motor|Salvou: UDT / instância de UDT/default/Motor",
                    }));
}

TEST_F(UdtApi, InstancesAreValidatedCreatedEditedMovedAndDeleted) {
  define_motor();
  // A batch with a refused element creates nothing, unless it is a dry run,
  // which tells what would be created.
  const Json twice = Json::parse(R"({"instances": [{"path": "[default]A/M1", "udt": "Motor"},
                                                   {"path": "[default]a/m1", "udt": "Motor"}]})");
  auto refused = as_admin("POST", "/api/udt-instances", twice);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json().dump(),
            R"({"detail":{"code":"bad_value","message":"instância repetida: [default]a/m1","errors":[{"path":"[default]a/m1","message":"instância repetida: [default]a/m1"}]}})");
  EXPECT_EQ(as_admin("GET", "/api/udt-instances").json(), Json::array());

  Json dry = Json::parse(R"({"dry_run": true, "create_variables": true, "instances": [
    {"path": "[default]A/M1", "udt": "Motor"}, {"path": "[default]a/m1", "udt": "Motor"},
    5, {"path": "Area", "udt": "Motor"}, {"path": "N1", "udt": "Motor"}, {"path": "Q", "udt": " "},
    {"path": "Q2", "udt": "Nada"}, {"path": "[Nada]Q3", "udt": "Motor"},
    {"path": "Q4", "udt": "Motor", "params": {"Base": "x"}}, {"path": "Q5", "udt": "Motor", "params": "x"},
    {"path": "[default]A/M1/Sub", "udt": "Motor"}]})");
  auto planned = as_admin("POST", "/api/udt-instances", dry);
  ASSERT_EQ(planned.status, 200) << planned.body;
  EXPECT_EQ(planned.json(), Json::parse(R"j({"instances": 2, "tags": 6,
    "missing_variables": [
      {"device": "PLC1", "name": "M1_I", "address": "40001", "var_type": "", "writable": true, "datatype": "Float"},
      {"device": "PLC1", "name": "Sub_I", "address": "40001", "var_type": "", "writable": true, "datatype": "Float"}],
    "errors": [
      {"path": "[default]a/m1", "message": "instância repetida: [default]a/m1"},
      {"path": null, "message": "caminho de instância inválido: ''"},
      {"path": "Area", "message": "já existe [default]Area (tag ou pasta)"},
      {"path": "N1", "message": "já existe uma tag em [default]N1"},
      {"path": "Q", "message": "Q: escolha o UDT da instância"},
      {"path": "Q2", "message": "[default]Q2: UDT não existe: Nada"},
      {"path": "[Nada]Q3", "message": "collection não encontrado: Nada (crie o collection antes)"},
      {"path": "Q4", "message": "[default]Q4: Base: valor não é número: 'x'"},
      {"path": "Q5", "message": "Q5: params, overrides e values devem ser objetos"}]})j"));
  EXPECT_EQ(as_admin("GET", "/api/udt-instances").json(), Json::array());
  EXPECT_EQ(device_variables("PLC1"), Json::array());  // a dry run creates no variable

  // Batch limits.
  const Json empty_batches[] = {Json::object(), {{"instances", Json::array()}}, {{"instances", "x"}}};
  for (const Json& body : empty_batches)
    expect_udt_refused(as_admin("POST", "/api/udt-instances", body), 400, "bad_value",
                   "informe instances: lista de {path, udt, params}");
  Json large = Json::array();
  for (int i = 0; i < 5001; ++i) large.push_back({{"path", fmt::format("Lote/M{:04}", i)}, {"udt", "Motor"}});
  expect_udt_refused(as_admin("POST", "/api/udt-instances", {{"instances", large}}), 400, "bad_value",
                 "no máximo 5000 instâncias por vez");
  large.erase(large.size() - 1);
  auto large_dry = as_admin("POST", "/api/udt-instances", {{"instances", large}, {"dry_run", true}});
  ASSERT_EQ(large_dry.status, 200) << large_dry.body;
  EXPECT_EQ(large_dry.json()["instances"], 5000);
  EXPECT_EQ(large_dry.json()["tags"], 15000);
  EXPECT_EQ(large_dry.json()["missing_variables"].size(), 5000u);
  EXPECT_EQ(large_dry.json()["errors"], Json::array());
  auto large_made = as_admin("POST", "/api/udt-instances", {{"instances", large}});
  ASSERT_EQ(large_made.status, 200) << large_made.body.substr(0, 300);
  EXPECT_EQ(large_made.json()["created"].size(), 5000u);
  EXPECT_EQ(large_made.json()["created"][4999], "[default]Lote/M4999");
  EXPECT_EQ(large_made.json()["tags"], 15000);
  EXPECT_EQ(large_made.json()["errors"], Json::array());

  // Two valid elements, one inside the other: the second fails only when
  // the first exists.
  const auto before = tags_file_time();
  auto made = as_admin("POST", "/api/udt-instances", Json::parse(R"({"instances": [
    {"path": "Area1/M1", "udt": "Motor", "params": {"Base": 40010}, "description": " Primeiro "},
    {"path": "Area1/M1/Sub", "udt": "Motor"}]})"));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json(), Json::parse(R"j({"created": ["[default]Area1/M1"], "tags": 3, "variables_created": [],
    "variable_errors": [], "errors": [{"path": "[default]Area1/M1/Sub",
    "message": "[default]Area1/M1/Sub fica dentro de outra instância ([default]Area1/M1)"}]})j"));
  EXPECT_NE(tags_file_time(), before);
  EXPECT_EQ(instance_record("[default]Area1/M1"),
            Json::parse(R"({"path": "[default]Area1/M1", "kind": "instance", "udt": "Motor", "params": {"Base": 40010},
                            "description": "Primeiro", "values": {"Vel": null, "Info/Registro": 40011}})"));

  // Lists and detail.
  auto listed = as_admin("GET", "/api/udt-instances?collection=DEFAULT&udt=Motor").json();
  ASSERT_EQ(listed.size(), 5001u);
  EXPECT_EQ(listed[0]["path"], "[default]Area1/M1");
  EXPECT_EQ(listed[0]["tags"], 3);
  EXPECT_EQ(as_admin("GET", "/api/udt-instances?udt=motor").json(), Json::array());
  EXPECT_EQ(as_admin("GET", "/api/udt-instances?collection=Area1").json(), Json::array());

  // A member edit becomes an override of the instance; a reset drops it.
  auto edited = as_admin("PUT", "/api/tags/[default]Area1/M1/Vel", {{"eng_unit", "Hz"}, {"description", "v"}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  auto detail = as_admin("GET", "/api/udt-instance?path=%5Bdefault%5Darea1/m1");
  ASSERT_EQ(detail.status, 200) << detail.body;
  const Json d = detail.json();
  EXPECT_EQ(nlohmann::json(d["overrides"]), nlohmann::json::parse(R"({"Vel": {"eng_unit": "Hz", "description": "v"}})"));
  EXPECT_EQ(d["udt_def"]["name"], "Motor");
  EXPECT_EQ(udt_names_of(d["members"], "member"), Json::parse(R"(["Corrente", "Info/Registro", "Vel"])"));
  const Json vel = d["members"][2];
  EXPECT_EQ(vel["overridden"], Json::parse(R"(["description", "eng_unit"])"));
  EXPECT_EQ(vel["definition"]["eng_unit"], "Hz");
  EXPECT_EQ(vel["base"]["eng_unit"], "rpm");
  EXPECT_EQ(vel["tag"]["path"], "[default]Area1/M1/Vel");
  EXPECT_EQ(d["members"][1]["overridden"], Json::array());
  EXPECT_EQ(d["members"][1]["definition"]["value"], 40011);
  EXPECT_EQ(d["members"][0]["tag"]["error"], "variável 'M1_I' não existe no dispositivo 'PLC1'");

  auto reset = as_admin("POST", "/api/udt-instances/reset", {{"tag", "[default]Area1/M1/Vel"}, {"fields", {"eng_unit"}}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.json()["eng_unit"], "rpm");
  EXPECT_EQ(instance_record("[default]Area1/M1")["overrides"], Json::parse(R"({"Vel": {"description": "v"}})"));
  ASSERT_EQ(as_admin("POST", "/api/udt-instances/reset", {{"tag", "[default]Area1/M1/Vel"}}).status, 200);
  EXPECT_FALSE(instance_record("[default]Area1/M1").contains("overrides"));
  expect_udt_refused(as_admin("POST", "/api/udt-instances/reset", {{"tag", "[default]Nope"}}), 404, "not_found",
                 "tag não encontrada: [default]Nope");
  expect_udt_refused(as_admin("POST", "/api/udt-instances/reset", {{"tag", "[default]N1"}}), 400, "bad_value",
                 "[default]N1 não é membro de instância");

  // A move follows the members' renames; a description change has none.
  auto moved = as_admin("PUT", "/api/udt-instance?path=%5Bdefault%5DArea1/M1", {{"path", "[default]Area2/M1"}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json()["path"], "[default]Area2/M1");
  ASSERT_TRUE(moved.json().contains("updated")) << moved.body;
  for (const char* key : {"tags", "projects", "scripts", "count"}) EXPECT_TRUE(moved.json()["updated"].contains(key));
  EXPECT_EQ(as_admin("GET", "/api/tags/[default]Area2/M1/Vel").status, 200);
  auto described = as_admin("PUT", "/api/udt-instance?path=%5Bdefault%5DArea2/M1", {{"description", "x"}});
  ASSERT_EQ(described.status, 200) << described.body;
  EXPECT_FALSE(described.json().contains("updated"));
  EXPECT_EQ(described.json()["description"], "x");
  expect_udt_refused(as_admin("PUT", "/api/udt-instance?path=%5Bdefault%5DArea2/M1", {{"path", "[default]N1"}}), 409,
                 "conflict", "já existe uma tag em [default]N1");
  expect_udt_refused(as_admin("PUT", "/api/udt-instance?path=%5Bdefault%5DArea2/M1", {{"params", 3}}), 400, "bad_value",
                 "params deve ser um objeto");
  expect_udt_refused(as_admin("PUT", "/api/udt-instance?path=%5Bdefault%5DNada", {{"description", "x"}}), 404,
                 "not_found", "instância não encontrada: [default]Nada");

  // A UDT with instances cannot go; its message names the first five.
  auto in_use = as_admin("DELETE", "/api/udts/default/Motor");
  EXPECT_EQ(in_use.status, 409);
  EXPECT_TRUE(in_use.json()["detail"]["message"].get<std::string>().starts_with(
      "o UDT Motor está em uso – 5001 instância(s): [default]Area2/M1, [default]Lote/M0000, [default]Lote/M0001, "
      "[default]Lote/M0002, [default]Lote/M0003 …"))
      << in_use.body.substr(0, 300);
  EXPECT_EQ(in_use.json()["detail"]["instances"].size(), 5001u);

  auto deleted = as_admin("DELETE", "/api/udt-instance?path=%5Bdefault%5DArea2/M1");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json(), Json::parse(R"({"ok": true, "deleted": {"path": "[default]Area2/M1", "kind": "instance",
    "udt": "Motor", "params": {"Base": 40010}, "description": "x",
    "values": {"Vel": null, "Info/Registro": 40011}}})"));
  expect_udt_refused(as_admin("DELETE", "/api/udt-instance?path=%5Bdefault%5DArea2/M1"), 404, "not_found",
                 "instância não encontrada: [default]Area2/M1");
  EXPECT_EQ(instance_record("[default]Area2/M1"), nullptr);
  EXPECT_EQ(as_admin("GET", "/api/tags/[default]Area2/M1/Vel").status, 404);

  // What was saved comes back after a restart.
  ASSERT_EQ(server.stop(), 0);
  port = server.start_listening();
  admin = login("chefe");
  EXPECT_EQ(as_admin("GET", "/api/udt-instance?path=%5Bdefault%5DLote/M0007").json()["tags"], 3);
  EXPECT_EQ(as_admin("GET", "/api/tags/[default]Lote/M0007/Info/Registro").json()["value"], 40002);
}

TEST_F(UdtApi, PermissionsAndTheDeviceVariablesOfNewMembers) {
  define_motor();
  const std::string vis = login("vis");
  const std::string edit = login("edit");
  const std::string dev = login("dev");
  expect_udt_refused(call("GET", "/api/udts"), 401, "unauthenticated", "faça login para continuar");
  EXPECT_EQ(call("GET", "/api/udts", nullptr, by(vis)).status, 200);
  EXPECT_EQ(call("GET", "/api/udt-instances", nullptr, by(vis)).status, 200);
  struct Change {
    const char* method;
    const char* target;
    Json body;
  };
  const Change changes[] = {
      {"POST", "/api/udts/default", {{"name", "X"}}},
      {"PUT", "/api/udts/default/Motor", Json::parse(kMotor)},
      {"DELETE", "/api/udts/default/Motor", nullptr},
      {"POST", "/api/udt-instances", {{"instances", {{{"path", "V"}, {"udt", "Motor"}}}}}},
      {"PUT", "/api/udt-instance?path=V", {{"description", "x"}}},
      {"DELETE", "/api/udt-instance?path=V", nullptr},
      {"POST", "/api/udt-instances/reset", {{"tag", "V/Vel"}}},
  };
  for (const Change& c : changes)
    expect_udt_refused(call(c.method, c.target, c.body, by(vis)), 403, "forbidden",
                   "seu perfil não tem permissão para esta ação");

  const Json batch = Json::parse(R"({"create_variables": true, "instances": [
    {"path": "L/M1", "udt": "Motor"}, {"path": "L/M2", "udt": "Motor", "params": {"Base": 40003}},
    {"path": "L/M3", "udt": "Motor", "params": {"Dev": "PLC2", "Base": 40005}},
    {"path": "L/S1", "udt": "Motor", "params": {"Dev": "Sim1"}},
    {"path": "L/X1", "udt": "Motor", "params": {"Dev": "Nada"}}]})");
  // Variables are made on devices: a user who may edit tags but not devices
  // is refused before anything changes, also the instances.
  expect_udt_refused(call("POST", "/api/udt-instances", batch, by(edit)), 403, "forbidden",
                 "seu perfil não tem permissão para esta ação");
  EXPECT_EQ(as_admin("GET", "/api/udt-instances").json(), Json::array());
  EXPECT_EQ(device_variables("PLC1"), Json::array());
  Json dry = batch;
  dry["dry_run"] = true;
  auto planned = call("POST", "/api/udt-instances", dry, by(edit));
  ASSERT_EQ(planned.status, 200) << planned.body;
  EXPECT_EQ(udt_names_of(planned.json()["missing_variables"]), Json::parse(R"(["M1_I", "M2_I", "M3_I", "S1_I", "X1_I"])"));

  auto made = call("POST", "/api/udt-instances", batch, by(dev));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json(), Json::parse(R"({
    "created": ["[default]L/M1", "[default]L/M2", "[default]L/M3", "[default]L/S1", "[default]L/X1"],
    "tags": 15,
    "variables_created": ["PLC1/M1_I", "PLC1/M2_I", "PLC2/M3_I"],
    "variable_errors": [
      {"variable": "Sim1/S1_I", "message": "o driver simulator não cria variável pelo endereço: crie no dispositivo"},
      {"variable": "Nada/X1_I", "message": "dispositivo não encontrado: Nada"}],
    "errors": []})"));
  const Json plc1 = device_variables("PLC1");
  EXPECT_EQ(udt_names_of(plc1), Json::parse(R"(["M1_I", "M2_I"])"));
  for (const Json& v : plc1) EXPECT_EQ(v["data_type"], "float32") << plc1.dump();
  EXPECT_EQ(plc1[1]["address"], "40003") << plc1.dump();
  EXPECT_EQ(udt_names_of(device_variables("PLC2")), Json::array({"M3_I"}));
  EXPECT_EQ(device_variables("Sim1"), Json::array());
  // The member reads its new variable: no "missing variable" error.
  const Json corrente = as_admin("GET", "/api/tags/[default]L/M1/Corrente").json();
  EXPECT_NE(corrente.value("error", Json()), "variável 'M1_I' não existe no dispositivo 'PLC1'") << corrente.dump();

  // Without new variables the tag editor creates instances on its own.
  auto no_vars = call("POST", "/api/udt-instances",
                      Json::parse(R"({"instances": [{"path": "L/M4", "udt": "Motor"}]})"), by(edit));
  ASSERT_EQ(no_vars.status, 200) << no_vars.body;
  EXPECT_EQ(no_vars.json()["created"], Json::array({"[default]L/M4"}));
  EXPECT_EQ(no_vars.json()["variables_created"], Json::array());

  // Refused calls leave no record.
  const auto events = config_events(4);
  EXPECT_EQ(events, (std::vector<std::string>{"chefe|udts/default|Criou/executou: UDT / instância de UDT/default",
                                              "edit|udt-instances|Criou/executou: UDT / instância de UDT",
                                              "dev|udt-instances|Criou/executou: UDT / instância de UDT",
                                              "edit|udt-instances|Criou/executou: UDT / instância de UDT"}));
}

// A member whose tag the caller may not read keeps its value hidden in the
// instance answers too, as the tag's own view hides it.
TEST_F(UdtApi, MemberValuesFollowTheTagsReadRoles) {
  auto r = as_admin("POST", "/api/udts/default", Json::parse(R"({"name": "Cofre", "members": [
    {"name": "Aberto", "datatype": "Float", "value": 7},
    {"name": "Segredo", "datatype": "Float", "value": 42, "read_roles": ["Auditoria"]}]})"));
  ASSERT_EQ(r.status, 201) << r.body;
  r = as_admin("POST", "/api/udt-instances", Json::parse(R"({"instances": [{"path": "C1", "udt": "Cofre"}]})"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string vis = login("vis");

  struct Case {
    const char* who;
    bool sees_secret;
  };
  for (const Case& c : {Case{"vis", false}, Case{"chefe", true}}) {
    const HeaderList as = by(std::string(c.who) == "vis" ? vis : admin);
    const Json listed = call("GET", "/api/udt-instances", nullptr, as).json();
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["values"]["Aberto"], 7) << c.who;
    EXPECT_EQ(listed[0]["values"].contains("Segredo"), c.sees_secret) << c.who << listed.dump();
    const Json in_udt = call("GET", "/api/udts/default/Cofre", nullptr, as).json();
    EXPECT_EQ(in_udt["instance_list"][0]["values"].contains("Segredo"), c.sees_secret) << c.who << in_udt.dump();

    const Json detail = call("GET", "/api/udt-instance?path=C1", nullptr, as).json();
    for (const Json& m : detail["members"]) {
      if (m["member"] != "Segredo") continue;
      const Json want = c.sees_secret ? Json(42) : Json(nullptr);
      EXPECT_EQ(m["definition"]["value"], want) << c.who << m.dump();
      EXPECT_EQ(m["base"]["value"], want) << c.who << m.dump();
    }
  }
}

}  // namespace
