// Device I/O of the real server: simulator values moving on their own scan
// classes, a disabled device reported in the log once (five lines and a
// summary), a Modbus device that goes silent and recovers, and a tag write
// that reaches the Modbus slave and comes back through the read-back.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "orvantix/base/json.hpp"
#include "orvantix/files/store.hpp"
#include "tests/drivers/modbus/peer.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace {

using Json = nlohmann::ordered_json;
using ox::test::ServerProcess;
using ox::test::modbus::Slave;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ox::test::write_json;

class DeviceIo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(ox::test::modbus::peer_binary()))
      GTEST_SKIP() << "no Modbus slave program at " << ox::test::modbus::peer_binary();
    slave_port = ox::test::free_port();
    start_slave();
    write_json(
        server.root() / "config" / "server.json",
        Json{{"auth_enabled", false}, {"scan_classes", {{"Normal", 1000}, {"Rapida", 200}}}});
    Json off_vars = Json::array();
    for (int i = 0; i < 8; ++i)
      off_vars.push_back({{"name", "v" + std::to_string(i)}, {"func", "ramp"}});
    write_json(
        server.root() / "data" / "devices.json",
        Json::array({
            {{"name", "Sim"},
             {"driver", "simulator"},
             {"variables",
              Json::parse(
                  R"([{"name": "rapida", "func": "ramp", "period_s": 10, "scan_class": "Rapida"},
                                     {"name": "lenta", "func": "ramp", "period_s": 10, "scan_class": "Normal"}])")}},
            {{"name", "Off"}, {"driver", "simulator"}, {"enabled", false}, {"variables", off_vars}},
            {{"name", "CLP"},
             {"driver", "modbus_tcp"},
             {"host", "127.0.0.1"},
             {"port", slave_port},
             {"timeout", 0.3},
             {"reconnect_delay", 0.2},
             {"variables",
              Json::parse(R"([{"name": "nivel", "address": "40011", "data_type": "float32",
                                                   "writable": true, "scan_class": "Rapida"}])")}},
        }));
    write_json(server.root() / "data" / "tags.json", Json::parse(R"([
      {"path": "Rapida", "kind": "device", "source": {"device": "Sim", "variable": "rapida"}},
      {"path": "Lenta", "kind": "device", "source": {"device": "Sim", "variable": "lenta"}},
      {"path": "Nivel", "kind": "device", "source": {"device": "CLP", "variable": "nivel"}}])"));
    port = server.start_listening();
  }
  void start_slave() {
    slave = std::make_unique<Slave>(server.root() / ("slave" + std::to_string(++slaves) + ".log"),
                                    Slave::tcp({"--hr", "10=16320,11=0"}, slave_port));
  }
  ox::test::HttpResponse call(const char* method, const std::string& target,
                              const Json& body = nullptr) {
    return ox::test::http_request(port, method, target,
                                  body.is_null() ? std::string() : body.dump(),
                                  {{"Content-Type", "application/json"}});
  }
  Json tag(const std::string& path) { return call("GET", "/api/tags/" + path).json(); }
  // The server's log messages so far that start with `prefix`.
  std::vector<std::string> log_lines(const std::string& prefix) {
    std::vector<std::string> out;
    auto logs = call("GET", "/api/logs?level=info&limit=5000").json();
    for (const auto& r : logs["records"]) {
      const std::string m = r["message"].get<std::string>();
      if (m.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
  }
  // Polls `done` for at most `limit`.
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
  int slave_port = 0;
  int slaves = 0;
  std::unique_ptr<Slave> slave;
};

TEST_F(DeviceIo, ScanClassesDisabledDeviceRecoveryAndWrite) {
  // Values move on their own scan class: the 200 ms one changes several
  // times while the 1 s one changes at most a few times.
  std::vector<double> fast, slow;
  for (int i = 0; i < 12; ++i) {
    double f = tag("Rapida")["value"].get<double>(), s = tag("Lenta")["value"].get<double>();
    if (fast.empty() || fast.back() != f) fast.push_back(f);
    if (slow.empty() || slow.back() != s) slow.push_back(s);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(fast.size(), 4u);
  EXPECT_LE(slow.size(), 3u);
  EXPECT_EQ(tag("Rapida")["quality"], "Good");

  // The disabled device: five lines, then one summary, and nothing more on
  // later scans although every scan fails again.
  ASSERT_TRUE(eventually([&] { return log_lines("Off").size() >= 6; }));
  std::this_thread::sleep_for(2500ms);
  auto off = log_lines("Off");
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i)
    want.push_back("Off/v" + std::to_string(i) + ": Dispositivo desabilitado");
  want.push_back("Off: e mais 3 variável(is) com falha: Dispositivo desabilitado");
  EXPECT_EQ(off, want);

  // The Modbus slave holds 1.5 (0x3fc0 0x0000) at 40011.
  ASSERT_TRUE(eventually([&] { return tag("Nivel")["value"] == 1.5; })) << tag("Nivel").dump();

  // A write reaches the slave (one FC16) and the read-back comes right after.
  slave->forget();
  auto w = call("POST", "/api/tags/write", {{"path", "Nivel"}, {"value", 2.5}});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.json()["tag"]["value"], 2.5) << w.body;
  auto reqs = slave->requests();
  auto fc16 = std::find(reqs.begin(), reqs.end(), "fc=16 unit=1 addr=10 regs=0x4020,0x0000");
  ASSERT_NE(fc16, reqs.end()) << ::testing::PrintToString(reqs);
  ASSERT_NE(fc16 + 1, reqs.end());
  EXPECT_EQ(*(fc16 + 1), "fc=3 unit=1 addr=10 n=2");
  EXPECT_EQ(tag("Nivel")["value"], 2.5);
  auto written = log_lines("escrita: ");
  EXPECT_NE(std::find(written.begin(), written.end(), "escrita: CLP/nivel = 2.5"), written.end());
  EXPECT_NE(std::find(written.begin(), written.end(), "escrita: [default]Nivel = 2.5"),
            written.end());

  // A WebSocket write takes the same road to the slave.
  {
    ox::test::WsClient ws(port, "/ws/tags");
    ws.send_text(R"({"op":"write","req":3,"path":"Nivel","value":-4})");
    Json ack = Json::object();
    for (int i = 0; i < 50 && ack.value("op", "") != "write_ack"; ++i) {
      auto m = ws.receive(5s);
      ASSERT_TRUE(m.has_value());
      ack = Json::parse(m->data);
    }
    EXPECT_EQ(ack["ok"], true) << ack.dump();
    EXPECT_EQ(tag("Nivel")["value"], -4.0);
    reqs = slave->requests();
    EXPECT_NE(std::find(reqs.begin(), reqs.end(), "fc=16 unit=1 addr=10 regs=0xc080,0x0000"),
              reqs.end())
        << ::testing::PrintToString(reqs);
  }

  // A value that is not finite never reaches the slave.
  slave->forget();
  auto nan = call("POST", "/api/tags/write", {{"path", "Nivel"}, {"value", "nan"}});
  EXPECT_EQ(nan.status, 400) << nan.body;
  for (const auto& r : slave->requests()) EXPECT_EQ(r.rfind("fc=16", 0), std::string::npos) << r;

  // The slave goes away: a failure line; it comes back: a recovery line.
  slave->stop();
  ASSERT_TRUE(eventually([&] { return tag("Nivel")["quality"] == "Bad"; })) << tag("Nivel").dump();
  auto failed = log_lines("CLP/nivel: ");
  ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(failed);
  start_slave();
  ASSERT_TRUE(eventually([&] { return tag("Nivel")["quality"] == "Good"; }, 15s))
      << tag("Nivel").dump();
  auto clp = log_lines("CLP/nivel: ");
  ASSERT_EQ(clp.size(), 2u) << ::testing::PrintToString(clp);
  EXPECT_EQ(clp[1], "CLP/nivel: comunicação restabelecida");
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
