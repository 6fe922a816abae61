// A MELSEC device in the real server against the MC protocol peer: D, W, ZR,
// M, X, Y and word-bit variables scanned into tags in planned blocks, an
// address the controller refuses isolated without spoiling its neighbours,
// recovery after the controller goes away, tag writes reaching the
// controller, and the device's diagnostics.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "orvantix/base/json.hpp"
#include "tests/drivers/melsec/peer.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace {

using Json = nlohmann::ordered_json;
using ox::test::ServerProcess;
using ox::test::melsec::McPeer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MelsecServer : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_port = ox::test::free_port();
    start_peer();
    ox::test::write_json(server.root() / "config" / "server.json",
                         Json{{"auth_enabled", false}, {"scan_classes", {{"Normal", 1000}, {"Rapida", 200}}}});
    Json vars = Json::parse(R"([
      {"name": "nivel", "address": "d 100", "mc_type": "real", "writable": true, "scan_class": "Rapida"},
      {"name": "alarme", "address": "D104.3", "writable": true, "scan_class": "Rapida"},
      {"name": "contagem", "address": "D110", "mc_type": "Int16", "scan_class": "Rapida"},
      {"name": "link", "address": "W1A", "mc_type": "UInt16", "scan_class": "Rapida"},
      {"name": "arquivo", "address": "ZR5", "mc_type": "Int32", "scan_class": "Rapida"},
      {"name": "rele", "address": "M20", "writable": true, "scan_class": "Rapida"},
      {"name": "entrada", "address": "X1F", "writable": true, "scan_class": "Rapida"},
      {"name": "saida", "address": "Y2", "writable": true, "scan_class": "Rapida"},
      {"name": "fora", "address": "D8000", "scan_class": "Rapida"},
      {"name": "borda", "address": "D7999", "scan_class": "Rapida"}])");
    ox::test::write_json(server.root() / "data" / "devices.json",
                         Json::array({{{"name", "PLC1"},
                                       {"driver", "melsec"},
                                       {"host", "127.0.0.1"},
                                       {"port", peer_port},
                                       {"plc_type", "iQ-R"},
                                       {"timeout", 0.3},
                                       {"reconnect_delay", 0.2},
                                       {"variables", vars}}}));
    Json tags = Json::array();
    for (const auto& v : vars) {
      const std::string n = v["name"];
      tags.push_back({{"path", n}, {"kind", "device"}, {"source", {{"device", "PLC1"}, {"variable", n}}}});
    }
    ox::test::write_json(server.root() / "data" / "tags.json", tags);
    port = server.start_listening();
  }
  void start_peer() {
    peer.reset();
    peer = std::make_unique<McPeer>(
        "tcp", "3E",
        std::vector<std::string>{"--w", "D100=0xCCCD,0x4144", "--w", "D104=0x0008", "--w", "D110=0xFFFE", "--w",
                                 "W1A=0x0102", "--w", "ZR5=0x0007,0x0001", "--bits", "M20=1", "--bits", "X1F=1",
                                 "--limit", "D=8000", "--w", "D7999=77"},
        peer_port);
  }
  ox::test::HttpResponse call(const char* method, const std::string& target, const Json& body = nullptr) {
    return ox::test::http_request(port, method, target, body.is_null() ? std::string() : body.dump(),
                                  {{"Content-Type", "application/json"}});
  }
  Json tag(const std::string& path) { return call("GET", "/api/tags/" + path).json(); }
  Json diagnostics() { return call("GET", "/api/devices/PLC1").json()["diagnostics"]; }
  template <class F>
  bool eventually(F done, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  ServerProcess server;
  int port = 0;
  int peer_port = 0;
  std::unique_ptr<McPeer> peer;
};

TEST_F(MelsecServer, ScansIsolatesWritesAndRecovers) {
  ASSERT_TRUE(eventually([&] { return tag("nivel")["quality"] == "Good"; })) << tag("nivel").dump();
  struct Want {
    const char* path;
    Json value;
  };
  const Want want[] = {{"nivel", 12.3},  {"alarme", true},         {"contagem", -2}, {"link", 0x0102},
                       {"arquivo", 0x00010007}, {"rele", true}, {"entrada", true}, {"saida", false},
                       {"borda", 77}};
  for (const auto& w : want) {
    const Json t = tag(w.path);
    EXPECT_EQ(t["quality"], "Good") << w.path << " " << t.dump();
    EXPECT_EQ(t["value"], w.value) << w.path;
  }
  // The refused address is Bad on its own; its neighbour D7999 reads fine.
  const Json fora = tag("fora");
  EXPECT_EQ(fora["quality"], "Bad") << fora.dump();
  Json diag = diagnostics();
  EXPECT_EQ(diag["isolated_addresses"], 1) << diag.dump();
  EXPECT_EQ(diag["isolated"], Json::array({"D8000: endereço acima da faixa do dispositivo no CLP"}));
  for (const char* key : {"name", "driver", "status", "connected", "host", "plc_type", "frame", "protocol",
                          "isolated_addresses", "isolated", "requests", "errors", "timeouts", "last_error",
                          "last_error_at", "last_ok_at", "avg_response_ms"})
    EXPECT_TRUE(diag.contains(key)) << key;
  EXPECT_EQ(diag["status"], "Conectado");
  EXPECT_EQ(diag["host"], "127.0.0.1:" + std::to_string(peer_port));
  EXPECT_GT(diag["requests"].get<int>(), 0);

  // Variable definitions were stored canonical.
  const Json vars = call("GET", "/api/devices/PLC1/variables").json();
  bool seen = false;
  for (const auto& v : vars.is_array() ? vars : vars.value("variables", Json::array())) {
    if (v.value("name", "") != "nivel") continue;
    seen = true;
    EXPECT_EQ(v["address"], "D100") << v.dump();
    EXPECT_EQ(v["mc_type"], "Float") << v.dump();
  }
  EXPECT_TRUE(seen) << vars.dump();

  // Writes: a real, a bit of a word, a bit device; an input refuses.
  auto w = call("POST", "/api/tags/write", {{"path", "nivel"}, {"value", 1.5}});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.json()["tag"]["value"], 1.5) << w.body;
  const auto reqs = peer->requests();
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), "500000ffff0300100001000114000064" "0000a80200" "0000c03f"),
            reqs.end())
      << ::testing::PrintToString(reqs);
  w = call("POST", "/api/tags/write", {{"path", "alarme"}, {"value", false}});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.json()["tag"]["value"], false) << w.body;
  w = call("POST", "/api/tags/write", {{"path", "saida"}, {"value", true}});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.json()["tag"]["value"], true) << w.body;
  w = call("POST", "/api/tags/write", {{"path", "entrada"}, {"value", false}});
  EXPECT_NE(w.status, 200) << w.body;
  w = call("POST", "/api/tags/write", {{"path", "nivel"}, {"value", "nan"}});
  EXPECT_EQ(w.status, 400) << w.body;
  EXPECT_EQ(tag("nivel")["value"], 1.5);

  // Reset: the isolation starts over.
  auto r = call("POST", "/api/devices/PLC1/reset");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["diagnostics"]["isolated_addresses"], 0) << r.body;

  // The controller goes away and comes back.
  peer.reset();
  ASSERT_TRUE(eventually([&] { return tag("contagem")["quality"] == "Bad"; })) << tag("contagem").dump();
  EXPECT_EQ(diagnostics()["status"], "Sem comunicação");
  start_peer();
  ASSERT_TRUE(eventually([&] { return tag("contagem")["quality"] == "Good"; }, 15s)) << tag("contagem").dump();
  EXPECT_EQ(tag("borda")["value"], 77);
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
