// The tag routes of the real server: listing and reading with read roles,
// writes with their refusals and audit records, a simulator device tag with
// its first value, and scan classes saved to the configuration file.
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

class TagRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    write_json(server.root() / "config" / "server.json", {{"auth_enabled", false}});
    write_json(server.root() / "data" / "devices.json",
               Json::parse(R"([{"name": "Sim", "driver": "simulator", "variables": [
                  {"name": "rampa", "func": "ramp", "min": 10, "max": 20, "period_s": 10}]}])"));
    write_json(server.root() / "data" / "tags.json", Json::parse(R"([
      {"path": "Nivel", "kind": "memory", "datatype": "Float", "value": 1.5},
      {"path": "Dobro", "kind": "expression", "datatype": "Float", "expression": "{Nivel} * 2"},
      {"path": "Rampa", "kind": "device", "source": {"device": "Sim", "variable": "rampa"}}])"));
    port = server.start_listening();
  }
  ox::test::HttpResponse call(const char* method, const std::string& target, const Json& body = nullptr) {
    return ox::test::http_request(port, method, target, body.is_null() ? std::string() : body.dump(),
                                  {{"Content-Type", "application/json"}});
  }
  ServerProcess server;
  int port = 0;
};

TEST_F(TagRoutes, ReadWriteAndFollowTheDerivedTag) {
  auto list = call("GET", "/api/tags");
  ASSERT_EQ(list.status, 200) << list.body;
  auto rampa = call("GET", "/api/tags/Rampa").json();
  ASSERT_TRUE(rampa.contains("value")) << rampa.dump();
  // The simulator's first reading is in its range at once.
  ASSERT_TRUE(rampa["value"].is_number()) << rampa.dump();
  EXPECT_GE(rampa["value"].get<double>(), 10.0);
  EXPECT_LE(rampa["value"].get<double>(), 20.0);

  auto w = call("POST", "/api/tags/write", {{"path", "Nivel"}, {"value", 4}});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.json()["tag"]["value"], 4.0);
  Json dobro;
  for (int i = 0; i < 50; ++i) {
    dobro = call("GET", "/api/tags/Dobro").json();
    if (dobro["value"] == 8.0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(dobro["value"], 8.0) << dobro.dump();

  // Refusals name their reason; the device write path is not there yet.
  auto missing = call("POST", "/api/tags/write", {{"path", "Nada"}, {"value", 1}});
  EXPECT_EQ(missing.status, 404) << missing.body;
  auto device = call("POST", "/api/tags/write", {{"path", "Rampa"}, {"value", 1}});
  EXPECT_GE(device.status, 400) << device.body;
  auto audit = call("GET", "/api/audit/query?kinds=write,write_denied").json()["items"];
  std::vector<std::string> kinds;
  for (const auto& e : audit) kinds.push_back(e["kind"].get<std::string>() + " " + e["target"].get<std::string>());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "write [default]Nivel"), kinds.end()) << audit.dump();
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(TagRoutes, SimulatorValuesChangeOnTheirScanClass) {
  const double first = call("GET", "/api/tags/Rampa").json()["value"].get<double>();
  double now = first;
  for (int i = 0; i < 60 && now == first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = call("GET", "/api/tags/Rampa").json()["value"].get<double>();
  }
  EXPECT_NE(now, first);
  EXPECT_GE(now, 10.0);
  EXPECT_LE(now, 20.0);
  EXPECT_EQ(call("GET", "/api/tags/Rampa").json()["quality"], "Good");
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(TagRoutes, StatusAndRecentLogLines) {
  auto status = call("GET", "/api/status").json();
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"produto", "versao", "uptime_s", "tags", "tags_sistema", "tags_por_tipo",
                                            "clientes", "sessoes", "scan_classes", "http_port", "batch_ms",
                                            "log_level", "dispositivos", "projetos"}));
  EXPECT_EQ(status["produto"], "Orvantix Server");
  EXPECT_EQ(status["tags"], 3);
  // The server's own [System] tags are counted apart from the user's.
  EXPECT_EQ(status["tags_por_tipo"].dump(),
            Json({{"memory", 1}, {"expression", 1}, {"device", 1}, {"system", status["tags_sistema"]}}).dump());
  EXPECT_GT(status["tags_sistema"].get<int>(), 0);
  EXPECT_EQ(status["dispositivos"], 1);
  EXPECT_EQ(status["sessoes"].dump(), R"({"studio":0,"view":0,"outros":0,"projetos":{}})");
  EXPECT_EQ(status["http_port"], port);

  auto logs = call("GET", "/api/logs?level=info&limit=1000").json();
  bool loaded = false;
  for (const auto& r : logs["records"]) {
    if (r["message"] == "3 tags carregadas, 1 variáveis de dispositivo") loaded = true;
  }
  EXPECT_TRUE(loaded) << logs.dump();
  auto later = call("GET", "/api/logs?after=" + std::to_string(logs["last"].get<std::int64_t>())).json();
  EXPECT_GE(later["last"].get<std::int64_t>(), logs["last"].get<std::int64_t>());
  EXPECT_EQ(call("GET", "/api/logs?after=x").status, 422);
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(TagRoutes, ScanClassChangesReachTheConfigurationFile) {
  auto put = call("PUT", "/api/scan-classes/Lenta", {{"ms", 5000}});
  ASSERT_EQ(put.status, 200) << put.body;
  auto bad = call("PUT", "/api/scan-classes/Lenta", {{"ms", -1}});
  EXPECT_EQ(bad.status, 400) << bad.body;
  Json cfg = ox::json::parse(ox::files::read_bytes(server.root() / "config" / "server.json"));
  EXPECT_EQ(cfg["scan_classes"]["Lenta"], 5000) << cfg.dump();
  auto list = call("GET", "/api/scan-classes").json();
  EXPECT_NE(list.dump().find("5000"), std::string::npos) << list.dump();
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
