// The administration routes of the real server: its settings shown and
// changed (with the file, the restart hint and the log level applied at
// once), the status overview and the host and process record.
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

std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

class AdminRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(server.root() / "config");
    std::ofstream(server.root() / "config" / "server.json") << R"({"auth_enabled": false, "history_dir": "hist"})";
    port = server.start_listening();
  }
  ox::test::HttpResponse call(const char* method, const std::string& target, const std::string& body = {}) {
    return ox::test::http_request(port, method, target, body, {{"Content-Type", "application/json"}});
  }
  Json file() { return ox::json::parse(ox::files::read_bytes(server.root() / "config" / "server.json")); }
  bool logged_since(std::int64_t after, const std::string& text) {
    const Json page = call("GET", "/api/logs?after=" + std::to_string(after)).json();
    for (const auto& r : page["records"])
      if (r["message"].get<std::string>().find(text) != std::string::npos) return true;
    return false;
  }
  std::int64_t last_log() { return call("GET", "/api/logs?limit=1").json()["last"].get<std::int64_t>(); }

  ServerProcess server;
  int port = 0;
};

TEST_F(AdminRoutes, SettingsShownChangedAndSaved) {
  auto shown = call("GET", "/api/config").json();
  EXPECT_EQ(keys_of(shown), (std::vector<std::string>{"http_port", "batch_ms", "log_level", "bind", "tags_file",
                                                       "projects_dir", "config_file"}));
  EXPECT_EQ(shown["http_port"], port);
  EXPECT_EQ(fs::path(shown["config_file"].get<std::string>()), server.root() / "config" / "server.json");

  auto since = last_log();
  auto r = call("PUT", "/api/config", R"({"batch_ms": 1001})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"restart_required":false})");
  EXPECT_EQ(call("GET", "/api/config").json()["batch_ms"], 1001);
  EXPECT_EQ(file()["batch_ms"], 1001);
  EXPECT_EQ(file()["history_dir"], "hist");
  EXPECT_TRUE(logged_since(since, "configuração salva em"));

  // A refused field keeps the whole request out, in memory and on disk.
  const auto before = ox::files::read_bytes(server.root() / "config" / "server.json");
  r = call("PUT", "/api/config", R"({"http_port": 8095, "batch_ms": 9000})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"]["message"], "batch deve estar entre 0 e 5000 ms");
  EXPECT_EQ(call("GET", "/api/config").json()["http_port"], port);
  EXPECT_EQ(ox::files::read_bytes(server.root() / "config" / "server.json"), before);

  // Another port waits for a restart; the server keeps its own.
  r = call("PUT", "/api/config", Json{{"http_port", port + 1}}.dump());
  EXPECT_EQ(r.json()["restart_required"], true) << r.body;
  EXPECT_EQ(call("GET", "/api/config").json()["http_port"], port + 1);
  EXPECT_EQ(file()["http_port"], port + 1);

  // The log level applies at once: the next save's INFO line is not logged.
  r = call("PUT", "/api/config", R"({"log_level": "warning"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(file()["log_level"], "WARNING");
  since = last_log();
  ASSERT_EQ(call("PUT", "/api/config", "{}").status, 200);
  EXPECT_FALSE(logged_since(since, "configuração salva em"));
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(AdminRoutes, OverviewAndSystem) {
  auto o = call("GET", "/api/overview");
  ASSERT_EQ(o.status, 200) << o.body;
  const Json overview = o.json();
  EXPECT_EQ(keys_of(overview), (std::vector<std::string>{"services", "redundancy", "alerts"}));
  ASSERT_EQ(overview["services"].size(), 18u);
  for (const auto& line : overview["services"]) {
    EXPECT_NE(line["status"], "error") << line.dump();
  }
  EXPECT_EQ(overview["services"][6]["detail"], "login desligado");
  EXPECT_EQ(overview["services"][11]["detail"], "nenhum device cadastrado");

  auto s = call("GET", "/api/system");
  ASSERT_EQ(s.status, 200) << s.body;
  const Json sys = s.json();
  const auto keys = keys_of(sys);
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
            (std::vector<std::string>{"versao", "uptime_s", "pid"}));
  EXPECT_EQ(sys["versao"], "1.1.0");
  // The script run time the server links, with its implementation and size.
  EXPECT_EQ(sys["python"].get<std::string>().rfind("3.", 0), 0u) << sys["python"];
  EXPECT_NE(sys["python"].get<std::string>().find("(CPython, 64 bits)"), std::string::npos);
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
