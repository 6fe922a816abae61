// The real server stopped by SIGTERM in the middle of its work: HTTP clients
// reading tags, a WebSocket client following changing values, the scans of a
// simulator and of a Modbus device, and a write waiting for a slow slave. The
// executable is the AddressSanitizer build: a use after free while the
// services stop, or memory left behind at the exit, ends the run with a
// report and a non-zero status.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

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

fs::path sanitized_executable() { return fs::path(OX_ASAN_BINARY_DIR) / "bin" / "orvantix"; }

TEST(Shutdown, SigtermUnderLoadStopsEveryServiceCleanly) {
  ASSERT_TRUE(fs::exists(sanitized_executable()))
      << "no sanitizer build at " << sanitized_executable() << " (made by `make test`, target asan)";
  ASSERT_TRUE(fs::exists(ox::test::modbus::peer_binary())) << ox::test::modbus::peer_binary();

  ServerProcess server(sanitized_executable());
  // Every answer of the slave waits, so the write below is still on its way
  // when the stop arrives.
  Slave slave(server.root() / "slave.log", Slave::tcp({"--hr", "10=16320,11=0", "--delay-ms", "400"}));
  write_json(server.root() / "config" / "server.json",
             Json{{"auth_enabled", false}, {"scan_classes", {{"Normal", 1000}, {"Rapida", 100}}}});
  write_json(server.root() / "data" / "devices.json", Json::parse(R"([
    {"name": "Sim", "driver": "simulator", "variables": [
      {"name": "a", "func": "ramp", "period_s": 2, "scan_class": "Rapida"},
      {"name": "b", "func": "sine", "period_s": 3, "scan_class": "Rapida"}]},
    {"name": "CLP", "driver": "modbus_tcp", "host": "127.0.0.1", "port": )" +
                                                                  std::to_string(slave.port) + R"(,
     "timeout": 5, "variables": [
      {"name": "nivel", "address": "40011", "data_type": "float32", "writable": true,
       "scan_class": "Normal"}]}])"));
  write_json(server.root() / "data" / "tags.json", Json::parse(R"([
    {"path": "A", "kind": "device", "source": {"device": "Sim", "variable": "a"}},
    {"path": "B", "kind": "device", "source": {"device": "Sim", "variable": "b"}},
    {"path": "Nivel", "kind": "device", "source": {"device": "CLP", "variable": "nivel"}},
    {"path": "Mem", "kind": "memory", "value": 0}])"));
  // Leaks are reported at the exit; an error report turns into a status of
  // its own so that it cannot pass for a clean stop.
  server.set_env("ASAN_OPTIONS", "detect_leaks=1:exitcode=86:abort_on_error=0");
  const int port = server.start_listening({}, 60s);

  std::atomic<bool> stopping{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&, i] {
      ox::test::HttpClient http("127.0.0.1", port, {.timeout = 10s});
      while (!stopping) {
        try {
          auto r = http.get(i % 2 ? "/api/tags/A" : "/api/tags");
          if (r.status == 200) ++reads;
          http.post("/api/tags/write", R"({"path":"Mem","value":)" + std::to_string(i) + "}",
                    {{"Content-Type", "application/json"}});
        } catch (const std::exception&) {
          // The server going away mid-request is what this test makes happen.
        }
      }
    });
  }
  std::atomic<int> frames{0};
  load.emplace_back([&] {
    try {
      ox::test::WsClient ws(port, "/ws/tags");
      ws.send_text(R"({"op":"subscribe","req":1,"paths":["A","B","Nivel"]})");
      while (!stopping) {
        if (!ws.receive(2s)) break;
        ++frames;
      }
    } catch (const std::exception&) {
    }
  });
  std::atomic<bool> write_answered{false};
  load.emplace_back([&] {
    try {
      ox::test::HttpClient http("127.0.0.1", port, {.timeout = 30s});
      http.post("/api/tags/write", R"({"path":"Nivel","value":2.5})", {{"Content-Type", "application/json"}});
    } catch (const std::exception&) {
    }
    write_answered = true;
  });

  for (int i = 0; i < 200 && (reads < 20 || frames < 5); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(reads.load(), 20);
  EXPECT_GE(frames.load(), 5);
  EXPECT_FALSE(write_answered.load()) << "the write was no longer in flight at the stop";

  const int code = server.stop(SIGTERM, 60s);
  stopping = true;
  for (auto& t : load) t.join();
  const std::string out = server.output();
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("Orvantix Server parado"), std::string::npos) << out;
  for (const char* fault : {"terminou com erro", "destruído com tarefas", "destruído sem parar",
                            "ainda em execução", "laço de eventos ainda com trabalho", "parada: falha",
                            "AddressSanitizer", "LeakSanitizer"}) {
    EXPECT_EQ(out.find(fault), std::string::npos) << fault << "\n" << out;
  }
}

}  // namespace
