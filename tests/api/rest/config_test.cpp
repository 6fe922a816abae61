// The server settings routes: the shown settings, the checks of a change,
// the restart hint for the port, and that a refused or unsaved change leaves
// the running server and the configuration file exactly as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "orvantix/api/rest/rest.hpp"
#include "orvantix/api/security.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/async/asio.hpp"
#include "orvantix/async/blocking.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/config/config.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/realtime/hub.hpp"
#include "orvantix/tags/engine.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::api {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr int kRunningPort = 18090;

class ConfigRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    log::root().set_level(log::INFO);
    dir.write("config/server.json", R"({"http_port": 18090, "batch_ms": 100, "log_level": "INFO",
                                        "history_dir": "D:/historico"})");
    cfg = config::load_config(dir / "config/server.json");
    auth = std::make_unique<auth::AuthManager>(dir / "data/users.json", false, 8, dir / "data/roles.json");
    engine = std::make_unique<tags::TagEngine>(json::parse(R"({"Normal": 1000})"));
    hub = std::make_unique<realtime::RealtimeHub>(io.get_executor(), *engine, 100);
    state.auth = auth.get();
    state.engine = engine.get();
    state.hub = hub.get();
    state.config = &cfg;
    state.running_port = kRunningPort;
    state.workers = &pool;
    app = std::make_shared<http::Application>();
    install_security(*app, state);
    app->router().include(tags_router(state));
  }
  void TearDown() override {
    log::root().set_level(log::INFO);
    pool.stop();
  }

  std::pair<int, Json> call(const std::string& method, const std::string& body = {}) {
    http::Request req;
    req.set_method(method);
    EXPECT_TRUE(req.set_target("/api/config"));
    req.set_client("127.0.0.1", 50000);
    if (!body.empty()) {
      req.set_body(body);
      req.headers().add("content-type", "application/json");
    }
    http::Response res = test::run_co(app->handle(req));
    return {res.status(), res.body().empty() ? Json() : json::parse(res.body())};
  }
  Json shown() { return call("GET").second; }
  std::string file() { return dir.read("config/server.json"); }

  test::TempDir dir;
  boost::asio::io_context io;
  WorkerPool pool{"config", 1};
  Json cfg;
  std::unique_ptr<auth::AuthManager> auth;
  std::unique_ptr<tags::TagEngine> engine;
  std::unique_ptr<realtime::RealtimeHub> hub;
  app::AppState state;
  std::shared_ptr<http::Application> app;
};

TEST_F(ConfigRoutes, ShowsTheSevenSettingsInOrder) {
  const Json got = shown();
  std::vector<std::string> keys;
  for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"http_port", "batch_ms", "log_level", "bind", "tags_file", "projects_dir",
                                            "config_file"}));
  EXPECT_EQ(got["http_port"], kRunningPort);
  EXPECT_EQ(got["bind"], "0.0.0.0");
  EXPECT_EQ(got["projects_dir"], "projects");
  EXPECT_EQ(got["config_file"], (dir / "config/server.json").string());
  // The delay shown is the hub's, in whole milliseconds.
  hub->set_batch_ms(1001);
  EXPECT_EQ(shown()["batch_ms"], 1001);
}

TEST_F(ConfigRoutes, ChangesAreCheckedAppliedAndSavedAsAWhole) {
  const std::string levels = "nível de log inválido (use DEBUG, INFO, WARNING, ERROR)";
  struct Case {
    const char* body;
    int status;
    const char* message;  // refusals
    bool restart = false;  // successes
    Json port{}, batch{}, level{};  // shown after a success
  } cases[] = {
      {R"({})", 200, "", false, kRunningPort, 100, "INFO"},
      {R"({"http_port": null, "batch_ms": null, "log_level": null})", 200, "", false, kRunningPort, 100, "INFO"},
      {R"({"http_port": 0})", 400, "porta deve estar entre 1 e 65535"},
      {R"({"http_port": 65536})", 400, "porta deve estar entre 1 e 65535"},
      {R"({"http_port": 1})", 200, "", true, 1, 100, "INFO"},
      {R"({"http_port": 65535})", 200, "", true, 65535, 100, "INFO"},
      // Back to the port in use: no restart, whatever an earlier request stored.
      {R"({"http_port": 18090})", 200, "", false, kRunningPort, 100, "INFO"},
      {R"({"batch_ms": -1})", 400, "batch deve estar entre 0 e 5000 ms"},
      {R"({"batch_ms": 5001})", 400, "batch deve estar entre 0 e 5000 ms"},
      {R"({"batch_ms": 0})", 200, "", false, kRunningPort, 0, "INFO"},
      {R"({"batch_ms": 5000})", 200, "", false, kRunningPort, 5000, "INFO"},
      {R"({"batch_ms": 1001})", 200, "", false, kRunningPort, 1001, "INFO"},
      {R"({"log_level": "TRACE"})", 400, levels.c_str()},
      {R"({"log_level": ""})", 400, levels.c_str()},
      {R"({"log_level": "warning"})", 200, "", false, kRunningPort, 1001, "WARNING"},
      // A refused field refuses the whole request: the valid fields before
      // it are not kept either.
      {R"({"http_port": 8095, "batch_ms": 9000})", 400, "batch deve estar entre 0 e 5000 ms"},
      {R"({"http_port": 8095, "batch_ms": 200, "log_level": "x"})", 400, levels.c_str()},
      {R"({"http_port": 8095, "batch_ms": 200, "log_level": "debug"})", 200, "", true, 8095, 200, "DEBUG"},
      {R"({"http_port": "abc"})", 422, ""},
      {R"({"batch_ms": 1.5})", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Json before = shown();
    const std::string file_before = file();
    const std::int64_t hub_before = hub->batch_ms();
    const int level_before = log::root().level();

    auto [status, body] = call("PUT", c.body);
    ASSERT_EQ(status, c.status) << body.dump();
    if (status != 200) {
      if (status == 400) {
        EXPECT_EQ(body["detail"]["code"], "bad_value");
        EXPECT_EQ(body["detail"]["message"], c.message);
      }
      EXPECT_EQ(shown(), before);
      EXPECT_EQ(file(), file_before);
      EXPECT_EQ(hub->batch_ms(), hub_before);
      EXPECT_EQ(log::root().level(), level_before);
      continue;
    }
    EXPECT_EQ(body.dump(), Json({{"ok", true}, {"restart_required", c.restart}}).dump());
    const Json now = shown();
    EXPECT_EQ(now["http_port"], c.port);
    EXPECT_EQ(now["batch_ms"], c.batch);
    EXPECT_EQ(now["log_level"], c.level);
    EXPECT_EQ(hub->batch_ms(), c.batch.get<std::int64_t>());
    EXPECT_EQ(log::level_name(log::root().level()), c.level.get<std::string>());
    // The file holds the same settings, and keys this route does not know
    // survive the save.
    const Json saved = json::parse(file());
    EXPECT_EQ(saved["http_port"], c.port);
    EXPECT_EQ(saved["batch_ms"], c.batch);
    EXPECT_EQ(saved["log_level"], c.level);
    EXPECT_EQ(saved["history_dir"], "D:/historico");
    EXPECT_FALSE(saved.contains("_path"));
  }
}

TEST_F(ConfigRoutes, AFailedSaveChangesNothing) {
  // The configuration file's folder is a plain file: the save cannot write.
  dir.write("blocked", "x");
  cfg["_path"] = (dir / "blocked" / "server.json").string();
  const Json before = shown();
  auto [status, body] = call("PUT", R"({"http_port": 8095, "batch_ms": 300, "log_level": "ERROR"})");
  EXPECT_EQ(status, 500) << body.dump();
  EXPECT_EQ(shown(), before);
  EXPECT_EQ(hub->batch_ms(), 100);
  EXPECT_EQ(log::root().level(), log::INFO);
}

}  // namespace
}  // namespace ox::api
