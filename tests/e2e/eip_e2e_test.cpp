// An EtherNet/IP device in the real server against the fake Logix
// controller: scalars, merged array elements and structure members read
// into the tags, writes through the tag API and the device API, the
// device's diagnostics, and the tag browser.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/drivers/ethernetip/fake_plc.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace {

using Json = nlohmann::ordered_json;
using ox::test::ServerProcess;
using ox::test::eip::FakePlc;
using namespace std::chrono_literals;

class EipDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ox::test::write_json(server.root() / "config" / "server.json",
                         Json{{"auth_enabled", false}, {"scan_classes", {{"Normal", 300}}}});
    Json vars = Json::array();
    const std::pair<const char*, const char*> defs[] = {
        {"Contador", "Int"},        {"T2", "Float"},          {"T5", "Float"},   {"T9", "Float"},
        {"Nivel", "Float"},         {"Sint", "Int"},          {"Vetor", "Float"}, {"Naoexiste", "Int"},
    };
    const std::map<std::string, std::string> tag_of = {
        {"Contador", "Contador"}, {"T2", "Temperaturas[2]"}, {"T5", "Temperaturas[5]"}, {"T9", "Temperaturas[9]"},
        {"Nivel", "Tanque1.Nivel"}, {"Sint", "Sint"}, {"Vetor", "Temperaturas"}, {"Naoexiste", "Naoexiste"}};
    Json tags = Json::array();
    for (const auto& [n, dt] : defs) {
      vars.push_back({{"name", n}, {"tag", tag_of.at(n)}, {"datatype", dt}, {"writable", true}});
      tags.push_back({{"path", n}, {"kind", "device"}, {"source", {{"device", "CLP_Teste"}, {"variable", n}}}});
    }
    ox::test::write_json(server.root() / "data" / "devices.json",
                         Json::array({{{"name", "CLP_Teste"},
                                       {"driver", "ethernetip"},
                                       {"host", "127.0.0.1"},
                                       {"port", plc.port},
                                       {"timeout", 1.0},
                                       {"reconnect_delay", 0.5},
                                       {"variables", vars}}}));
    ox::test::write_json(server.root() / "data" / "tags.json", tags);
    port = server.start_listening();
  }
  void TearDown() override { EXPECT_EQ(server.stop(), 0) << server.output(); }

  ox::test::HttpResponse call(const char* method, const std::string& target, const Json& body = nullptr) {
    return ox::test::http_request(port, method, target, body.is_null() ? std::string() : body.dump(),
                                  {{"Content-Type", "application/json"}});
  }
  Json tag(const std::string& path) { return call("GET", "/api/tags/" + path).json(); }
  template <class F>
  bool eventually(F done, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  FakePlc plc{{}};
  ServerProcess server;
  int port = 0;
};

TEST_F(EipDevice, ReadsWritesDiagnosesAndBrowses) {
  ASSERT_TRUE(eventually([&] { return tag("Contador")["value"] == 12345; })) << tag("Contador").dump();
  const std::pair<const char*, Json> reads[] = {
      {"T2", 22.5}, {"T5", 25.5}, {"T9", 29.5}, {"Nivel", 12.3}, {"Sint", -5},
  };
  for (const auto& [path, want] : reads) {
    const Json t = tag(path);
    EXPECT_EQ(t["value"], want) << t.dump();
    EXPECT_EQ(t["quality"], "Good") << t.dump();
  }
  EXPECT_EQ(tag("Vetor")["quality"], "Bad");

  const Json dev = call("GET", "/api/devices/CLP_Teste").json();
  const Json& diag = dev["diagnostics"];
  EXPECT_EQ(diag["status"], "Conectado") << diag.dump();
  EXPECT_EQ(diag["revision"], "33.11");
  EXPECT_EQ(diag["host"], "127.0.0.1:" + std::to_string(plc.port));
  EXPECT_EQ(diag["isolated_addresses"], 1) << diag.dump();
  EXPECT_FALSE(diag.contains("library"));
  EXPECT_NE(diag["isolated"][0].get<std::string>().find("Naoexiste: a tag 'Naoexiste' não existe no CLP"),
            std::string::npos);

  // Writes: through the tag API, read back on the next scans.
  auto w = call("POST", "/api/tags/write", {{"path", "Nivel"}, {"value", 7.25}});
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(eventually([&] { return tag("Nivel")["value"] == 7.25; })) << tag("Nivel").dump();
  auto refused = call("POST", "/api/devices/CLP_Teste/write", {{"variable", "Sint"}, {"value", 128}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.json()["detail"]["message"], "128 fora da faixa do SINT (-128 a 127)") << refused.body;

  // The browser.
  auto top = call("GET", "/api/devices/CLP_Teste/browse");
  ASSERT_EQ(top.status, 200) << top.body;
  const Json b = top.json();
  EXPECT_EQ(b["device"], "CLP_Teste");
  EXPECT_EQ(b["node"], "");
  EXPECT_EQ(b["children"].back()["node_id"], "Program:MainProgram");
  auto leaf = call("GET", "/api/devices/CLP_Teste/browse?node=Contador");
  EXPECT_EQ(leaf.status, 503) << leaf.body;
  EXPECT_EQ(leaf.json()["detail"]["message"], "'Contador' não existe na lista de tags do CLP");
  auto big = call("GET", "/api/devices/CLP_Teste/browse?node=Big").json();
  EXPECT_EQ(big["children"].size(), 1000u);
  EXPECT_EQ(big["children"][299]["quality"], "Good");
  EXPECT_EQ(big["children"][300]["quality"], "Uncertain");
  auto tree = call("GET", "/api/devices/CLP_Teste/browse?node=Tanque1&recursive=true").json();
  EXPECT_EQ(tree["truncated"], false) << tree.dump();
  EXPECT_EQ(tree["children"].size(), 3u) << tree.dump();

  // Reset frees the isolated tags.
  auto reset = call("POST", "/api/devices/CLP_Teste/reset");
  EXPECT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(call("GET", "/api/devices/CLP_Teste").json()["diagnostics"]["isolated_addresses"], 0);
}

}  // namespace
