// The devices API of the real server: devices created, listed, changed,
// renamed (with the tags that read their variables following), reset and
// deleted; device variables created, read, saved as a table, changed and
// deleted; the serial ports of this machine; permissions and hidden values.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"
#include "orvantix/files/store.hpp"
#include "tests/drivers/modbus/peer.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace {

using Json = nlohmann::ordered_json;
using ox::test::HeaderList;
using ox::test::HttpResponse;
using ox::test::ServerProcess;
namespace fs = std::filesystem;

const char* const kPassword = "Senha-forte-1";

using ox::test::write_json;

void expect_refused(const HttpResponse& r, int status, const std::string& code, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  Json body = Json::parse(r.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << r.body;
  EXPECT_EQ(body["detail"]["code"], code) << r.body;
  EXPECT_EQ(body["detail"]["message"], message) << r.body;
}

std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

class DevicesApi : public ::testing::Test {
 protected:
  void SetUp() override {
    write_json(server.root() / "config" / "server.json", {{"auth_enabled", auth}});
    Json devices = Json::parse(R"([
      {"name": "Sim", "driver": "simulator", "variables": [
         {"name": "Nivel", "func": "ramp", "min": 0, "max": 100, "period_s": 60}]}])");
    for (const Json& d : more_devices) devices.push_back(d);
    write_json(server.root() / "data" / "devices.json", devices);
    write_json(server.root() / "data" / "tag_collections.json",
               Json::parse(R"([{"name": "default", "links": [{"device": "Sim", "folder": "Sim"}]}])"));
    Json tags = Json::parse(R"([
      {"path": "[default]Sim/Nivel", "kind": "device", "source": {"device": "Sim", "variable": "Nivel"}},
      {"path": "Painel", "kind": "device", "source": {"device": "Sim", "variable": "Nivel"},
       "read_roles": ["Supervisor"], "write_roles": ["Supervisor"]}])");
    for (const Json& t : more_tags) tags.push_back(t);
    write_json(server.root() / "data" / "tags.json", tags);
    port = server.start_listening();
  }
  void TearDown() override { EXPECT_EQ(server.stop(), 0) << server.output(); }

  HttpResponse call(const char* method, const std::string& target, const Json& body = nullptr,
                    HeaderList headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return ox::test::http_request(port, method, target, body.is_null() ? std::string() : body.dump(), headers);
  }
  Json file(const char* rel) { return ox::json::parse(ox::files::read_bytes(server.root() / rel)); }
  Json tag_def(const std::string& path) {
    // A definition keeps the path as written until the tag is changed.
    for (const Json& d : file("data/tags.json"))
      if (d["path"] == path || "[default]" + d["path"].get<std::string>() == path) return d;
    return nullptr;
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    auto r = call("GET", "/api/logs?level=info&limit=5000", nullptr, admin_headers());
    const Json body = r.json();
    for (const Json& rec : body["records"]) out.push_back(rec["message"].get<std::string>());
    if (out.empty()) ADD_FAILURE() << r.body;
    return out;
  }
  bool logged(const std::string& line) {
    auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  virtual HeaderList admin_headers() { return {}; }

  bool auth = false;
  Json more_devices = Json::array();
  Json more_tags = Json::array();
  ServerProcess server;
  int port = 0;
};

TEST_F(DevicesApi, DevicesAreCreatedListedChangedResetAndDeleted) {
  auto list = call("GET", "/api/devices");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json().size(), 1u);
  const Json sim = list.json()[0];
  EXPECT_EQ(keys_of(sim), (std::vector<std::string>{"name", "driver", "enabled", "description", "diagnostics", "tags",
                                                    "variables", "variables_bad"}));
  EXPECT_EQ(sim["tags"], 2);
  EXPECT_EQ(sim["variables"], 1);
  EXPECT_EQ(sim["variables_bad"], 0);
  EXPECT_EQ(sim["diagnostics"]["status"], "Conectado");

  auto made = call("POST", "/api/devices", {{"name", " Sim 2 "}, {"driver", "simulator"}, {"tags", 9}});
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json()["name"], "Sim 2");
  EXPECT_EQ(made.json()["tags"], 0);
  expect_refused(call("POST", "/api/devices", {{"name", "Sim 2"}, {"driver", "simulator"}}), 409, "conflict",
                 "já existe um dispositivo chamado 'Sim 2'");
  expect_refused(call("POST", "/api/devices", {{"name", "a/b"}, {"driver", "simulator"}}), 400, "bad_value",
                 "nome inválido (letras, números, espaço, _ - e ., até 60 caracteres)");
  expect_refused(call("POST", "/api/devices", {{"name", "   "}}), 400, "bad_value",
                 "nome inválido (letras, números, espaço, _ - e ., até 60 caracteres)");
  expect_refused(call("POST", "/api/devices", {{"name", ".."}, {"driver", "simulator"}}), 400, "bad_value",
                 "nome inválido (letras, números, espaço, _ - e ., até 60 caracteres)");
  EXPECT_EQ(call("POST", "/api/devices", {{"name", "v1.2"}, {"driver", "simulator"}}).status, 201);
  EXPECT_EQ(call("DELETE", "/api/devices/v1.2").status, 200);
  EXPECT_EQ(call("POST", "/api/devices", {{"driver", "simulator"}}).status, 400);
  expect_refused(call("POST", "/api/devices", {{"name", "Serial"}, {"driver", "modbus_rtu"}, {"serial_port", "/etc/x"}}),
                 400, "bad_value",
                 "Serial: porta serial inválida: '/etc/x' (use um dispositivo de /dev, ex.: /dev/ttyUSB0)");
  expect_refused(call("POST", "/api/devices", {{"name", "Lento"}, {"host", "10.0.0.1"}, {"timeout", 600}}), 400,
                 "bad_value", "Lento: timeout deve ser de no máximo 30 segundos");
  EXPECT_EQ(call("POST", "/api/devices", "x").status, 422);

  for (const char* n : {"bomba 2", "Bomba 1", "bomba 1"})
    ASSERT_EQ(call("POST", "/api/devices", {{"name", n}, {"driver", "simulator"}}).status, 201);
  std::vector<std::string> names;
  const Json listed = call("GET", "/api/devices").json();
  for (const Json& d : listed) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Bomba 1", "bomba 1", "bomba 2", "Sim", "Sim 2"}));
  std::vector<std::string> stored;
  for (const Json& d : file("data/devices.json")) stored.push_back(d["name"]);
  EXPECT_EQ(stored.size(), 5u);

  expect_refused(call("GET", "/api/devices/sim"), 404, "not_found", "dispositivo não encontrado: sim");
  auto view = call("GET", "/api/devices/Sim%202").json();
  view["description"] = "segunda";
  auto changed = call("PUT", "/api/devices/Sim%202", view);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["description"], "segunda");
  expect_refused(call("PUT", "/api/devices/Sim%202", {{"name", "bomba 1"}}), 409, "conflict",
                 "já existe um dispositivo chamado 'bomba 1'");
  auto cased = call("PUT", "/api/devices/Sim%202", {{"name", "sim 2"}});
  EXPECT_EQ(cased.status, 200) << cased.body;

  auto reset = call("POST", "/api/devices/Sim/reset");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.json()["ok"], true);
  EXPECT_EQ(reset.json()["diagnostics"]["name"], "Sim");
  expect_refused(call("POST", "/api/devices/Nada/reset"), 404, "not_found", "dispositivo não encontrado: Nada");

  // A device still used by tags is kept unless forced; forced, its tags stay
  // without a device.
  expect_refused(call("DELETE", "/api/devices/Sim"), 409, "conflict",
                 "dispositivo em uso por 2 tag(s), ex.: [default]Painel");
  auto gone = call("DELETE", "/api/devices/Sim?force=true");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, R"({"ok":true,"name":"Sim","tags_orfas":2,"tags_excluidas":0})");
  EXPECT_FALSE(tag_def("[default]Painel").is_null());
  EXPECT_EQ(call("GET", "/api/tags/Painel").json()["quality"], "Bad");
  auto quiet = call("DELETE", "/api/devices/bomba%202");
  EXPECT_EQ(quiet.body, R"({"ok":true,"name":"bomba 2","tags_orfas":0,"tags_excluidas":0})");
  EXPECT_EQ(call("GET", "/api/devices").json().size(), 3u);
  EXPECT_EQ(call("DELETE", "/api/devices/Bomba%201?force=maybe").status, 422);
  EXPECT_TRUE(logged("dispositivo criado: Sim 2 (simulator)"));
  EXPECT_TRUE(logged("dispositivo alterado: Sim 2 -> sim 2"));
  EXPECT_TRUE(logged("dispositivo excluído: Sim"));

  // Every change is in the audit trail.
  std::vector<std::string> details;
  const Json events = call("GET", "/api/audit/query?limit=200&kinds=config").json();
  for (const Json& e : events["items"]) details.push_back(e["detail"]);
  EXPECT_NE(std::find(details.begin(), details.end(), "Excluiu: Dispositivo Sim"), details.end())
      << Json(details).dump();
}

TEST_F(DevicesApi, DeletingWithTheTagsCountsWhatWasDeleted) {
  auto gone = call("DELETE", "/api/devices/Sim?delete_tags=true");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, R"({"ok":true,"name":"Sim","tags_orfas":0,"tags_excluidas":2})");
  EXPECT_TRUE(tag_def("[default]Painel").is_null());
  EXPECT_EQ(file("data/tag_collections.json")[0]["links"], Json::array());
  EXPECT_EQ(file("data/devices.json"), Json::array());
}

TEST_F(DevicesApi, ARenameIsFollowedByTheTagsThatReadTheDevice) {
  auto renamed = call("PUT", "/api/devices/Sim", {{"name", "Linha"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["tags"], 2);
  EXPECT_EQ(renamed.json()["variables"], 1);
  // The linked tag moved with the link's folder; the other kept its path.
  EXPECT_TRUE(tag_def("[default]Sim/Nivel").is_null());
  EXPECT_EQ(tag_def("[default]Linha/Nivel")["source"], (Json{{"device", "Linha"}, {"variable", "Nivel"}}));
  EXPECT_EQ(tag_def("[default]Painel")["source"]["device"], "Linha");
  EXPECT_EQ(file("data/tag_collections.json")[0]["links"], Json::parse(R"([{"device":"Linha","folder":"Linha"}])"));
  EXPECT_EQ(file("data/devices.json")[0]["variables"][0]["name"], "Nivel");
  // The tag keeps reading the renamed device.
  Json first = call("GET", "/api/tags/Linha/Nivel").json();
  Json later = first;
  for (int i = 0; i < 60 && later["value"] == first["value"]; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    later = call("GET", "/api/tags/Linha/Nivel").json();
  }
  EXPECT_EQ(later["quality"], "Good") << later.dump();
  EXPECT_NE(later["value"], first["value"]);
  EXPECT_TRUE(logged("dispositivo alterado: Sim -> Linha"));
  expect_refused(call("GET", "/api/devices/Sim/variables"), 404, "not_found", "dispositivo não encontrado: Sim");
}

TEST_F(DevicesApi, VariablesAreCreatedReadSavedChangedAndDeleted) {
  auto made = call("POST", "/api/devices/Sim/variables", {{"name", "Vazao"}, {"func", "sine"}});
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json()["variable"]["type"], "sim");
  EXPECT_EQ(made.json()["variable"]["quality"], "Good");
  EXPECT_EQ(made.json()["tags"], Json::array({"[default]Sim/Vazao"}));
  EXPECT_EQ(made.json()["tag"]["path"], "[default]Sim/Vazao");
  EXPECT_FALSE(tag_def("[default]Sim/Vazao").is_null());
  auto bare = call("POST", "/api/devices/Sim/variables", {{"name", "Solta"}, {"func", "ramp"}, {"create_tag", false}});
  ASSERT_EQ(bare.status, 201) << bare.body;
  EXPECT_TRUE(bare.json()["tag"].is_null());
  EXPECT_EQ(bare.json()["tags"], Json::array());
  expect_refused(call("POST", "/api/devices/Sim/variables", {{"name", "Vazao"}, {"func", "sine"}}), 409, "conflict",
                 "já existe a variável 'Vazao' no dispositivo 'Sim'");
  expect_refused(call("POST", "/api/devices/Sim/variables", {{"name", "X"}, {"func", "saw"}}), 400, "bad_value",
                 "X: função de simulação inválida 'saw' (use ramp, sine, square, tank, random, toggle)");
  expect_refused(call("POST", "/api/devices/Nada/variables", {{"name", "X"}}), 404, "not_found",
                 "dispositivo não encontrado: Nada");

  std::vector<std::string> names;
  const Json vars = call("GET", "/api/devices/Sim/variables").json();
  for (const Json& v : vars) names.push_back(v["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Nivel", "Solta", "Vazao"}));
  auto values = call("POST", "/api/devices/Sim/variables/values", {{"names", {" Nivel/ ", "nada", "Vazao", 5}}});
  ASSERT_EQ(values.status, 200) << values.body;
  ASSERT_EQ(values.json()["values"].size(), 2u);
  EXPECT_EQ(keys_of(values.json()["values"][0]),
            (std::vector<std::string>{"name", "value", "quality", "error", "timestamp"}));
  // At most 500 names are looked up; a name given twice gives two rows.
  const Json many = call("POST", "/api/devices/Sim/variables/values",
                         {{"names", Json(std::vector<std::string>(600, "Nivel"))}}).json();
  EXPECT_EQ(many["values"].size(), 500u);
  expect_refused(call("POST", "/api/devices/Sim/variables/values", {{"names", "Nivel"}}), 400, "bad_value",
                 "names deve ser uma lista de nomes de variáveis");
  auto one = call("GET", "/api/devices/Sim/variables/Nivel").json();
  EXPECT_EQ(one["tags"], Json::array({"[default]Sim/Nivel", "[default]Painel"}));
  expect_refused(call("GET", "/api/devices/Sim/variables/a/b"), 404, "not_found",
                 "variável 'a/b' não encontrada no dispositivo 'Sim'");

  // A rename of the variable is followed by its tags and its linked path.
  auto changed = call("PUT", "/api/devices/Sim/variables/Nivel", {{"name", "Altura"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["tags"], Json::array({"[default]Sim/Altura", "[default]Painel"}));
  EXPECT_EQ(tag_def("[default]Painel")["source"]["variable"], "Altura");
  expect_refused(call("PUT", "/api/devices/Sim/variables/Altura", {{"name", "Vazao"}}), 409, "conflict",
                 "já existe a variável 'Vazao' no dispositivo 'Sim'");

  // The whole table: Solta goes, Vazao takes a new name, Nova comes.
  auto table = call("PUT", "/api/devices/Sim/variables",
                    {{"variables", Json::parse(R"([{"name": "Altura", "func": "ramp", "min": 0, "max": 100,
                       "period_s": 60}, {"name": "Fluxo", "orig": "Vazao", "func": "sine"},
                       {"name": "Nova", "func": "toggle"}])")}});
  ASSERT_EQ(table.status, 200) << table.body;
  EXPECT_EQ(table.json()["created"], 1);
  EXPECT_EQ(table.json()["updated"], 1);
  EXPECT_EQ(table.json()["removed"], 1);
  EXPECT_EQ(table.json()["variables"].size(), 3u);
  EXPECT_FALSE(tag_def("[default]Sim/Fluxo").is_null());
  EXPECT_FALSE(tag_def("[default]Sim/Nova").is_null());
  expect_refused(call("PUT", "/api/devices/Sim/variables", {{"variables", "x"}}), 400, "bad_value",
                 "a lista de variáveis deve ser uma lista");
  expect_refused(call("PUT", "/api/devices/Sim/variables",
                      {{"variables", Json::parse(R"([{"name": "a", "func": "ramp"}, {"name": "A", "func": "ramp"}])")}}),
                 400, "bad_value", "linha 2: variável repetida 'A'");
  Json rows = file("data/devices.json")[0]["variables"];
  EXPECT_EQ(rows.size(), 3u);

  // Kept without source, the tags are not reported as deleted.
  auto kept = call("DELETE", "/api/devices/Sim/variables/Altura?delete_tags=false");
  EXPECT_EQ(kept.body, R"({"ok":true,"tags":[],"tags_excluidas":false})");
  EXPECT_EQ(call("GET", "/api/tags/Painel").json()["error"], "variável 'Altura' não existe no dispositivo 'Sim'");
  auto dropped = call("DELETE", "/api/devices/Sim/variables/Fluxo");
  EXPECT_EQ(dropped.body, R"({"ok":true,"tags":["[default]Sim/Fluxo"],"tags_excluidas":true})");
  EXPECT_TRUE(tag_def("[default]Sim/Fluxo").is_null());
  expect_refused(call("DELETE", "/api/devices/Sim/variables/Fluxo"), 404, "not_found",
                 "variável 'Fluxo' não encontrada no dispositivo 'Sim'");
  EXPECT_EQ(call("GET", "/api/devices/Sim").json()["variables"], 1);
}

TEST_F(DevicesApi, SerialPortsOfThisMachine) {
  auto ports = call("GET", "/api/devices/serial-ports");
  ASSERT_EQ(ports.status, 200) << ports.body;
  std::vector<std::string> expected;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/class/tty", ec)) {
    if (!fs::exists(e.path() / "device" / "driver")) continue;
    if (fs::canonical(e.path() / "device" / "driver").filename() == "serial8250") continue;
    expected.push_back("/dev/" + e.path().filename().string());
  }
  std::vector<std::string> listed, non_8250;
  for (const Json& p : ports.json()) {
    listed.push_back(p["device"]);
    EXPECT_TRUE(p["description"].is_string());
  }
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  for (const auto& e : expected) EXPECT_NE(std::find(listed.begin(), listed.end(), e), listed.end()) << e;
}

class SecuredDevicesApi : public DevicesApi {
 protected:
  void SetUp() override {
    auth = true;
    DevicesApi::SetUp();
    auto r = call("POST", "/api/auth/setup", {{"username", "chefe"}, {"password", kPassword}, {"name", "Chefe"}});
    ASSERT_EQ(r.status, 200) << r.body;
    admin = login("chefe");
    for (const auto& [user, role] : {std::pair{"vis", "Visualizador"}, std::pair{"oper", "Operador"},
                                     std::pair{"sup", "Supervisor"}}) {
      auto made = call("POST", "/api/users", {{"username", user}, {"password", kPassword}, {"roles", {role}}, {"must_change_password", false}},
                       by(admin));
      ASSERT_EQ(made.status, 201) << made.body;
    }
  }
  std::string login(const std::string& user) {
    auto r = call("POST", "/api/auth/login", {{"username", user}, {"password", kPassword}, {"separate", true}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json()["token"].get<std::string>() : std::string();
  }
  static HeaderList by(const std::string& token) { return {{"x-ox-session", token}}; }
  HeaderList admin_headers() override { return by(admin); }
  std::string admin;
};

TEST_F(SecuredDevicesApi, EachRouteAsksItsPermissionAndValuesAreHidden) {
  const std::string vis = login("vis");
  expect_refused(call("GET", "/api/devices"), 401, "unauthenticated", "faça login para continuar");
  EXPECT_EQ(call("GET", "/api/devices", nullptr, by(vis)).status, 200);
  expect_refused(call("GET", "/api/devices/serial-ports", nullptr, by(vis)), 403, "forbidden",
                 "seu perfil não tem permissão para esta ação");
  EXPECT_EQ(call("GET", "/api/devices/serial-ports", nullptr, by(admin)).status, 200);
  // Browsing shows controller values outside every tag's read roles.
  expect_refused(call("GET", "/api/devices/Sim/browse", nullptr, by(vis)), 403, "forbidden",
                 "seu perfil não tem permissão para esta ação");
  expect_refused(call("POST", "/api/devices", {{"name", "X"}, {"driver", "simulator"}}, by(vis)), 403, "forbidden",
                 "seu perfil não tem permissão para esta ação");
  expect_refused(call("DELETE", "/api/devices/Sim/variables/Nivel", nullptr, by(vis)), 403, "forbidden",
                 "seu perfil não tem permissão para esta ação");

  // One tag the reader may not read hides the variable; a variable that
  // feeds no tag is never hidden.
  auto hidden = call("GET", "/api/devices/Sim/variables/Nivel", nullptr, by(vis)).json();
  EXPECT_TRUE(hidden["value"].is_null()) << hidden.dump();
  EXPECT_EQ(hidden["quality"], "Bad");
  EXPECT_EQ(hidden["error"], "sem permissão de leitura");
  EXPECT_EQ(hidden["no_read"], true);
  EXPECT_EQ(hidden["tags"], Json::array({"[default]Sim/Nivel", "[default]Painel"}));
  auto row = call("POST", "/api/devices/Sim/variables/values", {{"names", {"Nivel"}}}, by(vis)).json()["values"][0];
  EXPECT_EQ(row["error"], "sem permissão de leitura");
  const std::string sup = login("sup");
  auto seen = call("GET", "/api/devices/Sim/variables/Nivel", nullptr, by(sup)).json();
  EXPECT_FALSE(seen.contains("no_read")) << seen.dump();
  EXPECT_TRUE(seen["value"].is_number());
  ASSERT_EQ(call("POST", "/api/devices/Sim/variables", {{"name", "Livre"}, {"func", "ramp"}, {"create_tag", false}},
                 by(admin)).status, 201);
  EXPECT_TRUE(call("GET", "/api/devices/Sim/variables/Livre", nullptr, by(vis)).json()["value"].is_number());
}

// A device write is a tag write for every tag the variable feeds: the same
// write roles, and the same audit records.
class DeviceWrites : public SecuredDevicesApi {
 protected:
  void SetUp() override {
    namespace peer = ox::test::modbus;
    if (!fs::exists(peer::peer_binary())) GTEST_SKIP() << "no Modbus slave program at " << peer::peer_binary();
    slave = std::make_unique<peer::Slave>(server.root() / "slave.log", peer::Slave::tcp({"--hr", "10=16320,11=0"}));
    more_devices.push_back({{"name", "CLP"},
                            {"driver", "modbus_tcp"},
                            {"host", "127.0.0.1"},
                            {"port", slave->port},
                            {"timeout", 0.5},
                            {"variables", Json::parse(R"([{"name": "nivel", "address": "40011",
                               "data_type": "float32", "writable": true}])")}});
    more_tags.push_back(Json::parse(R"({"path": "Tanque", "kind": "device", "source": {"device": "CLP",
      "variable": "nivel"}, "write_roles": ["Supervisor"]})"));
    SecuredDevicesApi::SetUp();
  }
  Json audit(const std::string& kinds) {
    const Json r = call("GET", "/api/audit/query?limit=200&kinds=" + kinds, nullptr, by(admin)).json();
    return r["items"];
  }
  std::unique_ptr<ox::test::modbus::Slave> slave;
};

TEST_F(DeviceWrites, TheWriteRolesOfTheFedTagsApplyAndWritesAreAudited) {
  const std::string oper = login("oper");
  const std::string vis = login("vis");
  const std::string sup = login("sup");
  expect_refused(call("POST", "/api/devices/CLP/write", {{"variable", "nivel"}, {"value", 2.5}}, by(vis)), 403,
                 "forbidden", "seu perfil não tem permissão para esta ação");
  expect_refused(call("POST", "/api/devices/CLP/write", {{"variable", "nivel"}, {"value", 2.5}}, by(oper)), 403,
                 "forbidden", "seu perfil não pode escrever em [default]Tanque");
  const auto requests = slave->requests();
  EXPECT_TRUE(std::none_of(requests.begin(), requests.end(),
                           [](const std::string& r) { return r.rfind("fc=16", 0) == 0; }));

  auto done = call("POST", "/api/devices/CLP/write", {{"variable", "nivel"}, {"value", 2.5}}, by(sup));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["ok"], true);
  EXPECT_EQ(done.json()["variable"]["value"], 2.5);
  EXPECT_EQ(done.json()["variable"]["tags"], Json::array({"[default]Tanque"}));

  expect_refused(call("POST", "/api/devices/Sim/write", {{"variable", "Nivel"}, {"value", 1}}, by(admin)), 400,
                 "read_only", "variável somente leitura: Sim/Nivel");
  expect_refused(call("POST", "/api/devices/CLP/write", {{"value", 1}}, by(admin)), 404, "not_found",
                 "variável '' não encontrada no dispositivo 'CLP'");

  const Json writes = audit("write,write_denied");
  std::vector<std::string> seen;
  for (const Json& e : writes) seen.push_back(e["kind"].get<std::string>() + " " + e["target"].get<std::string>());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "write_denied CLP/nivel"), 1) << writes.dump();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "write CLP/nivel"), 1) << writes.dump();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "write_denied Sim/Nivel"), 1) << writes.dump();
  for (const Json& e : writes) {
    if (e["kind"] == "write" && e["target"] == "CLP/nivel") {
      EXPECT_EQ(e["user"], "sup");
      EXPECT_EQ(e["after"], 2.5) << e.dump();
    }
  }
  // The write has its own records; no generic change record is added.
  for (const Json& e : audit("config")) EXPECT_EQ(e["target"].get<std::string>().find("/write"), std::string::npos);
}

}  // namespace
