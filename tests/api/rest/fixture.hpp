#pragma once
// The tag API served in-process through the whole application (security,
// audit layer, router) over an engine the test fills, with users of the
// built-in roles, the definitions file in a temporary folder and the audit
// trail to read back.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvantix/api/audit/audit_api.hpp"
#include "orvantix/api/rest/rest.hpp"
#include "orvantix/api/security.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/async/blocking.hpp"
#include "orvantix/audit/audit.hpp"
#include "orvantix/auth/model.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/config/config.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/tags/collections.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/save.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::api::test_rest {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct Reply {
  int status = 0;
  std::string raw;
  Json body;
  std::map<std::string, std::string> headers;
  std::string code() const { return body.is_object() && body.contains("detail") ? body["detail"].value("code", "") : ""; }
  std::string message() const {
    return body.is_object() && body.contains("detail") ? body["detail"].value("message", "") : "";
  }
};

// Users: admin (Administrador), dev (Desenvolvedor: edits tags, lacks the
// role "Supervisor" that guards the secret tags), vis (Visualizador: reads),
// oper (Operador: writes values, edits no definitions), sup (Supervisor). Project and script
// folders lie in the temporary folder too.
class RestFixture : public ::testing::Test {
 protected:
  static constexpr const char* kPw = "Senha#1234";

  void SetUp() override {
    auth::AuthOptions opts;
    opts.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    auth = std::make_unique<auth::AuthManager>(dir / "data/users.json", true, 8, dir / "data/roles.json",
                                               dir / "data/security.json", dir / "data/ldap.json", opts);
    store = std::make_unique<audit::AuditStore>(dir / "data/audit");
    // A collection store in memory, so that the collections can hold UDTs.
    auto colls = std::make_shared<tags::TagCollections>();
    colls->load();
    colls->create(Json("Plant"));
    colls->create(Json("Remota"));
    colls->items()["Remota"]["remote"] = Json{{"server", "s1"}, {"server_name", "Outro"}};
    engine = std::make_unique<tags::TagEngine>(json::parse(R"({"Normal": 1000})"), colls);

    state.auth = auth.get();
    state.audit = store.get();
    state.engine = engine.get();
    state.workers = &pool;
    cfg = config::load_config(dir / "config/server.json");
    cfg["tags_file"] = tags_file().string();
    cfg["projects_dir"] = (dir / "projects").string();
    cfg["scripts_dir"] = (dir / "scripts").string();
    state.config = &cfg;
    // Saves go through the server's saver: on its thread, awaited by the route.
    saver = std::make_unique<tags::TagsSaver>(cfg, *engine);
    state.tags_saver = saver.get();
    app = std::make_shared<http::Application>();
    install_security(*app, state);
    app->use(audit_middleware(state));
    app->router().include(tags_router(state));

    auth->create_user("admin", kPw, "", std::vector<std::string>{"Administrador"}, true, false);
    auth->create_user("dev", kPw, "", std::vector<std::string>{"Desenvolvedor"}, true, false);
    auth->create_user("vis", kPw, "", std::vector<std::string>{"Visualizador"}, true, false);
    auth->create_user("oper", kPw, "", std::vector<std::string>{"Operador"}, true, false);
    auth->create_user("sup", kPw, "", std::vector<std::string>{"Supervisor"}, true, false);
    for (const char* u : {"admin", "dev", "vis", "oper", "sup"}) tokens[u] = auth->login(u, kPw, "127.0.0.1").token;
  }
  void TearDown() override { pool.stop(); }

  void add(std::initializer_list<const char*> defs) {
    for (const char* d : defs) engine->add_tag(json::parse(d));
  }

  // A UDT "Pump" in the default collection: member m1 takes the parameter N,
  // m2 is a plain memory value; then the instances given.
  void add_pump_instances(std::initializer_list<const char*> defs) {
    if (!engine->udts("default").contains("Pump"))
      engine->save_udt("default", json::parse(R"({"name": "Pump",
          "params": [{"name": "N", "type": "number", "default": 1}],
          "members": [{"name": "m1", "datatype": "Int", "value": "{N}"},
                      {"name": "m2", "datatype": "Float", "value": 0.5}]})"));
    for (const char* d : defs) engine->add_instance(json::parse(d));
  }

  fs::path tags_file() const { return dir / "data" / "tags.json"; }
  bool saved() const { return fs::exists(tags_file()); }
  Json saved_defs() const { return json::parse(files::read_bytes(tags_file())); }

  Reply raw_call(const std::string& method, const std::string& target, const std::string& body,
                 const std::string& user = "admin") {
    http::Request req;
    req.set_method(method);
    EXPECT_TRUE(req.set_target(target));
    req.set_client("127.0.0.1", 50000);
    if (!body.empty()) {
      req.set_body(body);
      req.headers().add("content-type", "application/json");
    }
    if (!user.empty()) req.headers().add("x-ox-session", tokens.at(user));
    http::Response res = test::run_co(app->handle(req));
    Reply r;
    r.status = res.status();
    r.raw = res.body();
    for (const char* h : {"content-type", "content-disposition"})
      if (auto v = res.header(h)) r.headers[h] = std::string(*v);
    const bool is_json = r.headers["content-type"].starts_with("application/json");
    if (!r.raw.empty() && is_json) r.body = json::parse(r.raw);
    return r;
  }
  Reply call(const std::string& method, const std::string& target, const Json& body = Json(),
             const std::string& user = "admin") {
    return raw_call(method, target, body.is_null() ? std::string() : body.dump(), user);
  }
  // The audit events as "kind|target|detail", oldest first.
  std::vector<std::string> events() {
    Json items = store->query(audit::QueryOptions{0, INT64_MAX / 2, std::nullopt, "", "", 5000, {}});
    std::vector<std::string> out;
    for (auto it = items.rbegin(); it != items.rend(); ++it)
      out.push_back((*it)["kind"].get<std::string>() + "|" + (*it)["target"].get<std::string>() + "|" +
                    (*it)["detail"].get<std::string>());
    return out;
  }
  bool has(const std::string& path) const { return engine->tags_by_path().find(path) != nullptr; }

  test::TempDir dir;
  WorkerPool pool{"rest", 2};
  std::unique_ptr<auth::AuthManager> auth;
  std::unique_ptr<audit::AuditStore> store;
  std::unique_ptr<tags::TagEngine> engine;
  app::AppState state;
  Json cfg;
  std::shared_ptr<http::Application> app;
  std::map<std::string, std::string> tokens;
  std::unique_ptr<tags::TagsSaver> saver;
};

}  // namespace ox::api::test_rest
