// The [System] tags of the real server, read over HTTP: the catalogue's
// folders and tags, values refreshed every second that follow the process,
// the devices (added and deleted through the API) and the audit trail.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "orvantix/base/version.hpp"
#include "orvantix/system_tags/catalogue.hpp"
#include "tests/drivers/modbus/peer.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace st = ox::system_tags;

class SystemTagsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    Json devices = Json::parse(R"([{"name": "Sim", "driver": "simulator",
        "variables": [{"name": "a", "func": "ramp"}, {"name": "b", "func": "sine"}]}])");
    Json tags = Json::parse(R"([
      {"path": "A", "kind": "device", "source": {"device": "Sim", "variable": "a"}},
      {"path": "M", "kind": "memory", "datatype": "Int", "value": 1}])");
    // The Modbus half needs the slave written by others.
    modbus = std::filesystem::exists(ox::test::modbus::peer_binary());
    if (modbus) {
      const int slave_port = ox::test::free_port();
      slave = std::make_unique<ox::test::modbus::Slave>(
          server.root() / "slave.log",
          ox::test::modbus::Slave::tcp({"--hr", "10=16320,11=0"}, slave_port));
      devices.push_back(Json{{"name", "CLP"},
                             {"driver", "modbus_tcp"},
                             {"host", "127.0.0.1"},
                             {"port", slave_port},
                             {"timeout", 0.3},
                             {"reconnect_delay", 0.2},
                             {"variables", Json::parse(R"([{"name": "nivel", "address": "40011",
                                                            "data_type": "float32"}])")}});
      tags.push_back(Json{{"path", "Nivel"},
                          {"kind", "device"},
                          {"source", {{"device", "CLP"}, {"variable", "nivel"}}}});
    }
    ox::test::write_json(server.root() / "config" / "server.json",
                         Json{{"auth_enabled", false}, {"scan_classes", {{"Normal", 200}}}});
    ox::test::write_json(server.root() / "data" / "devices.json", devices);
    ox::test::write_json(server.root() / "data" / "tags.json", tags);
    port = server.start_listening();
  }
  ox::test::HttpResponse call(const char* method, const std::string& target,
                              const Json& body = nullptr) {
    return ox::test::http_request(port, method, target,
                                  body.is_null() ? std::string() : body.dump(),
                                  {{"Content-Type", "application/json"}});
  }
  // path -> {value, quality}, or {error} for a path that holds no tag.
  Json read(const std::vector<std::string>& paths) {
    auto r = call("POST", "/api/tags/read", Json{{"paths", paths}});
    EXPECT_EQ(r.status, 200) << r.body;
    Json out = Json::object();
    const Json body = r.json();
    for (const auto& e : body["values"]) out[e["path"].get<std::string>()] = e;
    return out;
  }
  Json value(const std::string& path) { return read({path})[path]["value"]; }
  template <class F>
  bool eventually(F done, std::chrono::milliseconds limit = 15s) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

  ox::test::ServerProcess server;
  int port = 0;
  bool modbus = false;
  std::unique_ptr<ox::test::modbus::Slave> slave;
};

TEST_F(SystemTagsE2e, CatalogueValuesDevicesAndAudit) {
  // Every row of the catalogue, with its datatype and description.
  auto listed = call("GET", "/api/tags?collection=System");
  ASSERT_EQ(listed.status, 200) << listed.body;
  Json by_path = Json::object();
  const Json list = listed.json();
  for (const auto& t : list) by_path[t["path"].get<std::string>()] = t;
  const std::pair<std::string, const st::Defs*> folders[] = {
      {st::SERVER, &st::SERVER_DEFS},
      {st::PERF_ROOT, &st::PERF_DEFS},
      {st::AUDIT, &st::AUDIT_DEFS},
      {st::DIAG, &st::DIAG_DEFS},
      {st::SECURITY, &st::SECURITY_DEFS},
      {st::TRANSFER, &st::TRANSFER_DEFS},
      {st::DEVICES + "/Sim", &st::DEVICE_DEFS}};
  for (const auto& [folder, defs] : folders) {
    for (const auto& d : *defs) {
      const std::string path = folder + "/" + d.name;
      ASSERT_TRUE(by_path.contains(path)) << path;
      EXPECT_EQ(by_path[path]["datatype"], d.datatype) << path;
      EXPECT_EQ(by_path[path]["description"], d.description) << path;
    }
  }

  // Refreshed every second, and following the process.
  const std::string up = st::SERVER + "/TempoLigado";
  ASSERT_TRUE(value(up).is_number_integer()) << read({up}).dump();
  const auto first = value(up).get<std::int64_t>();
  ASSERT_TRUE(eventually([&] { return value(up).get<std::int64_t>() >= first + 2; }, 5s));
  const Json system = call("GET", "/api/system").json();
  const Json pid = system.value("pid", Json());
  ASSERT_TRUE(pid.is_number_integer()) << system.dump();
  long rss_kb = 0;
  {
    std::ifstream in("/proc/" + std::to_string(pid.get<int>()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) rss_kb = std::stol(line.substr(6));
  }
  const Json s =
      read({st::SERVER + "/Versao", st::SERVER + "/Memoria_MB", st::SERVER + "/CPU",
            st::SERVER + "/Tags", st::SERVER + "/Dispositivos", st::SERVER + "/Variaveis"});
  EXPECT_EQ(s[st::SERVER + "/Versao"]["value"], std::string(ox::VERSION));
  EXPECT_NEAR(s[st::SERVER + "/Memoria_MB"]["value"].get<double>(), rss_kb / 1024.0,
              rss_kb / 1024.0 * 0.25);
  const double cpu = s[st::SERVER + "/CPU"]["value"].get<double>();
  EXPECT_GE(cpu, 0.0);
  EXPECT_LE(cpu, 100.0);
  EXPECT_EQ(s[st::SERVER + "/Tags"]["value"], modbus ? 3 : 2);
  EXPECT_EQ(s[st::SERVER + "/Dispositivos"]["value"], modbus ? 2 : 1);
  EXPECT_EQ(s[st::SERVER + "/Variaveis"]["value"], modbus ? 3 : 2);
  EXPECT_EQ(s[st::SERVER + "/Versao"]["quality"], "Good");

  // The device's status and its counters, which move with its reads.
  const std::string sim = st::DEVICES + "/Sim/";
  ASSERT_TRUE(eventually([&] { return value(sim + "Status") == "Conectado"; }))
      << value(sim + "Status");
  EXPECT_EQ(value(sim + "Conectado"), true);
  EXPECT_EQ(value(sim + "Variaveis"), 2);
  const auto requests = value(sim + "Requisicoes").get<std::int64_t>();
  ASSERT_TRUE(
      eventually([&] { return value(sim + "Requisicoes").get<std::int64_t>() > requests; }));

  // The Modbus device talks to its peer; when the peer goes away its
  // folder says so and counts the failed requests.
  const std::string clp = st::DEVICES + "/CLP/";
  if (modbus) {
    ASSERT_TRUE(eventually([&] { return value(clp + "Conectado") == true; }))
        << read({clp + "Status"}).dump();
    EXPECT_EQ(value(clp + "Status"), "Conectado");
    slave->stop();
    ASSERT_TRUE(eventually([&] { return value(clp + "Status") == "Sem comunicação"; }))
        << value(clp + "Status");
    EXPECT_EQ(value(clp + "Conectado"), false);
    EXPECT_TRUE(eventually([&] {
      return value(clp + "Erros").get<std::int64_t>() +
                 value(clp + "Timeouts").get<std::int64_t>() >
             0;
    }));
    EXPECT_NE(value(clp + "UltimoErro"), "");
    EXPECT_TRUE(eventually([&] { return value(st::SERVER + "/DispositivosConectados") == 1; }));
  }

  // The audit trail counted the server's start; a device added through the
  // API is counted within the next 10 s, and gets its folder at once.
  const std::string events = st::AUDIT + "/EventosHoje";
  ASSERT_TRUE(eventually([&] { return value(events).get<std::int64_t>() >= 1; }));
  const auto before = value(events).get<std::int64_t>();
  auto made = call("POST", "/api/devices", {{"name", "Forno"}, {"driver", "simulator"}});
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_TRUE(eventually([&] { return value(st::DEVICES + "/Forno/Status").is_string(); }, 5s));
  EXPECT_TRUE(eventually([&] { return value(events).get<std::int64_t>() > before; }, 25s));
  EXPECT_TRUE(
      eventually([&] { return value(st::SERVER + "/Dispositivos") == (modbus ? 3 : 2); }, 5s));

  // A deleted device loses its folder.
  auto gone = call("DELETE", "/api/devices/Forno");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_TRUE(eventually(
      [&] {
        return read({st::DEVICES + "/Forno/Status"})[st::DEVICES + "/Forno/Status"].contains(
            "error");
      },
      5s));
}

}  // namespace
