// S7 devices in the real server, against the S7 simulator: data-block,
// input, output and marker values read into tags on their scan classes, a
// refused address isolated from its neighbours and released by the
// device's reset, the controller going away and coming back, a tag write
// down to the controller, and the connection messages for a wrong address,
// a wrong rack/slot and a refused TSAP.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "orvantix/base/json.hpp"
#include "tests/drivers/s7/peer.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace {

using Json = nlohmann::ordered_json;
using ox::test::ServerProcess;
using ox::test::write_json;
using ox::test::s7::S7Sim;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> plant_args(int port) {
  return {"--port", std::to_string(port), "--db", "1:12", "--set", "DB1@4=012c",
          "--i", "4", "--set", "I@0=05", "--q", "4", "--set", "Q@1=ff",
          "--m", "8", "--set", "M@2=fffe"};
}

class S7DeviceIo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(ox::test::s7::s7_sim_binary()))
      GTEST_SKIP() << "no S7 simulator at " << ox::test::s7::s7_sim_binary();
    plant_port = ox::test::free_port();
    plant = std::make_unique<S7Sim>(plant_args(plant_port));
    // Accepts only the called TSAP 0x0102 (rack 0, slot 2): the S7-1200
    // device (slot 1) and the LOGO! (TSAP 20.00) are turned away.
    picky = std::make_unique<S7Sim>(std::vector<std::string>{"--called-tsap", "0102"});
    nobody_port = ox::test::free_port();
    write_json(
        server.root() / "config" / "server.json",
        Json{{"auth_enabled", false}, {"scan_classes", {{"Normal", 1000}, {"Rapida", 200}}}});
    auto device = [](const char* name, int port, const char* model, Json vars) {
      return Json{{"name", name},      {"driver", "s7"},        {"host", "127.0.0.1"},
                  {"port", port},      {"model", model},        {"timeout", 0.5},
                  {"reconnect_delay", 0.2}, {"variables", std::move(vars)}};
    };
    const Json one_var = Json::parse(R"([{"name": "x", "address": "DB1.DBW0"}])");
    write_json(server.root() / "data" / "devices.json",
               Json::array({
                   device("CLP", plant_port, "S7-300", Json::parse(R"([
                     {"name": "nivel", "address": "DB1.DBW4", "s7_type": "Int", "writable": true,
                      "scan_class": "Rapida"},
                     {"name": "fora", "address": "DB1.DBW12", "s7_type": "Int", "scan_class": "Rapida"},
                     {"name": "entrada", "address": "IB0", "scan_class": "Normal"},
                     {"name": "saida", "address": "QB1", "scan_class": "Normal"},
                     {"name": "marca", "address": "MW2", "s7_type": "Int", "scan_class": "Rapida"}])")),
                   device("Longe", nobody_port, "S7-300", one_var),
                   device("Slot", picky->port, "S7-1200", one_var),
                   device("Logo", picky->port, "LOGO!", one_var),
               }));
    write_json(server.root() / "data" / "tags.json", Json::parse(R"([
      {"path": "Nivel", "kind": "device", "source": {"device": "CLP", "variable": "nivel"}},
      {"path": "Fora", "kind": "device", "source": {"device": "CLP", "variable": "fora"}},
      {"path": "Entrada", "kind": "device", "source": {"device": "CLP", "variable": "entrada"}},
      {"path": "Saida", "kind": "device", "source": {"device": "CLP", "variable": "saida"}},
      {"path": "Marca", "kind": "device", "source": {"device": "CLP", "variable": "marca"}},
      {"path": "Longe", "kind": "device", "source": {"device": "Longe", "variable": "x"}},
      {"path": "Slot", "kind": "device", "source": {"device": "Slot", "variable": "x"}},
      {"path": "Logo", "kind": "device", "source": {"device": "Logo", "variable": "x"}}])"));
    port = server.start_listening();
  }
  ox::test::HttpResponse call(const char* method, const std::string& target,
                              const Json& body = nullptr) {
    return ox::test::http_request(port, method, target,
                                  body.is_null() ? std::string() : body.dump(),
                                  {{"Content-Type", "application/json"}});
  }
  Json tag(const std::string& path) { return call("GET", "/api/tags/" + path).json(); }
  Json diagnostics(const std::string& device) {
    return call("GET", "/api/devices/" + device).json()["diagnostics"];
  }
  template <class F>
  bool eventually(F done, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  ServerProcess server;
  int port = 0;
  int plant_port = 0;
  int nobody_port = 0;
  std::unique_ptr<S7Sim> plant;
  std::unique_ptr<S7Sim> picky;
};

TEST_F(S7DeviceIo, ReadsIsolatesRecoversWritesAndSaysWhyConnectionsFail) {
  const std::pair<const char*, Json> values[] = {
      {"Nivel", 300}, {"Entrada", 5}, {"Saida", 255}, {"Marca", -2}};
  for (const auto& [path, want] : values) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(eventually([&] { return tag(path)["value"] == want; })) << tag(path).dump();
    EXPECT_EQ(tag(path)["quality"], "Good");
  }
  // The refused address is Bad on its own; its neighbour in the data block
  // reads on.
  const std::string refused =
      "DB1.DBW12: endereço fora da área (o DB ou a área é menor que o endereço)";
  ASSERT_TRUE(eventually([&] { return diagnostics("CLP")["isolated_addresses"] == 1; }))
      << diagnostics("CLP").dump();
  EXPECT_EQ(diagnostics("CLP")["isolated"],
            Json::array({"DB1.byte 12 (2 byte(s)): endereço fora da área (o DB ou a área é menor "
                         "que o endereço)"}));
  EXPECT_EQ(tag("Fora")["quality"], "Bad");
  EXPECT_EQ(tag("Nivel")["quality"], "Good");

  // The reset releases the isolation; the next scans find the address again.
  auto reset = call("POST", "/api/devices/CLP/reset");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.json()["diagnostics"]["isolated_addresses"], 0);
  EXPECT_TRUE(eventually([&] { return diagnostics("CLP")["isolated_addresses"] == 1; }));
  EXPECT_EQ(tag("Nivel")["quality"], "Good");

  // A write lands in the controller and comes back through the read.
  auto w = call("POST", "/api/tags/write", {{"path", "Nivel"}, {"value", 1234}});
  ASSERT_EQ(w.status, 200) << w.body;
  const auto writes = plant->events_of("writevar");
  EXPECT_NE(std::find(writes.begin(), writes.end(), "writevar byte DB1@4 04d2"), writes.end())
      << ::testing::PrintToString(writes);
  EXPECT_TRUE(eventually([&] { return tag("Nivel")["value"] == 1234; }));

  // The controller goes away and comes back on the same port.
  plant.reset();
  ASSERT_TRUE(eventually([&] { return tag("Nivel")["quality"] == "Bad"; })) << tag("Nivel").dump();
  EXPECT_EQ(diagnostics("CLP")["status"], "Sem comunicação");
  plant = std::make_unique<S7Sim>(plant_args(plant_port));
  EXPECT_TRUE(eventually([&] { return tag("Nivel")["quality"] == "Good"; }, 15s))
      << tag("Nivel").dump();
  EXPECT_EQ(tag("Nivel")["value"], 300);

  // Connections that fail say why.
  const std::string picky_target = "127.0.0.1:" + std::to_string(picky->port);
  const std::pair<const char*, std::string> failures[] = {
      {"Longe", "o CLP recusou a conexão em 127.0.0.1:" + std::to_string(nobody_port) +
                    ": confira o IP e se a porta " + std::to_string(nobody_port) +
                    " está liberada"},
      {"Slot", "o CLP " + picky_target +
                   " recusou a conexão ISO (rack 0, slot 1): confira rack e slot (S7-300: rack 0 "
                   "slot 2; S7-400: confira o slot da CPU; S7-1200/1500: rack 0 slot 1)"},
      {"Logo", "o CLP " + picky_target +
                   " recusou a conexão (TSAP do CLP 20.00, do Orvantix 10.00): confira os TSAPs na "
                   "conexão de servidor do LOGO!Soft (TSAP local = do CLP, remoto = do Orvantix) "
                   "e se o acesso S7 está liberado"},
  };
  for (const auto& [device, msg] : failures) {
    SCOPED_TRACE(device);
    EXPECT_TRUE(eventually([&] { return diagnostics(device)["last_error"] == msg; }))
        << diagnostics(device).dump();
    EXPECT_EQ(diagnostics(device)["status"], "Sem comunicação");
  }
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
