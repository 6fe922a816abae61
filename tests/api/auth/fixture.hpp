#pragma once
// The security API on a fresh installation in its own folder: a users
// service, an audit store, a worker pool and the application with request
// security and the security router. Requests go through the whole
// application in-process, so each can come from any peer address.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvantix/api/auth/auth_api.hpp"
#include "orvantix/api/security.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/async/blocking.hpp"
#include "orvantix/audit/audit.hpp"
#include "orvantix/auth/model.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/base/json.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::api::testing_auth {

using Json = nlohmann::ordered_json;
inline constexpr const char* kPw = "Senha#1234";
inline constexpr const char* kLan = "10.0.0.7";

struct Reply {
  int status = 0;
  Json body;
  http::Headers headers;
  std::string code() const { return body.contains("detail") ? body["detail"].value("code", "") : ""; }
  std::string message() const { return body.contains("detail") ? body["detail"].value("message", "") : ""; }
  std::vector<std::string> cookies() const {
    std::vector<std::string> out;
    for (auto v : headers.get_all("set-cookie")) out.emplace_back(v);
    return out;
  }
};

struct Send {
  std::string peer = kLan;
  std::string token;   // sent as the session header
  std::string cookie;  // sent as the session cookie
  std::string scheme = "http";
  std::vector<std::pair<std::string, std::string>> headers;
};

class AuthApiTest : public ::testing::Test {
 protected:
  void SetUp() override { build(true); }
  void TearDown() override { pool.stop(); }

  void build(bool enabled) {
    state = {};
    app.reset();
    store.reset();
    auth.reset();
    auth::AuthOptions opts;
    opts.clock = [this] {
      if (std::this_thread::get_id() != loop_thread) off_loop_clock_calls.fetch_add(1);
      return clock_offset + std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    opts.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    auth = std::make_unique<auth::AuthManager>(dir / "data/users.json", enabled, 8, dir / "data/roles.json",
                                               dir / "data/security.json", dir / "data/ldap.json", opts);
    store = std::make_unique<audit::AuditStore>(dir / "data/audit");
    state.auth = auth.get();
    state.audit = store.get();
    state.workers = &pool;
    app = std::make_shared<http::Application>();
    install_security(*app, state);
    app->router().include(auth_router(state));
  }

  void add_user(const std::string& name, std::vector<std::string> roles, bool must_change = false,
                const std::string& full = "") {
    auth->create_user(name, kPw, full, roles, true, must_change);
  }
  std::string token_for(const std::string& name, const std::string& station = "127.0.0.1") {
    return auth->login(name, kPw, station).token;
  }

  Reply call(const std::string& method, const std::string& target, const Json& body = Json(),
             const Send& s = Send{}) {
    http::Request req;
    req.set_method(method);
    EXPECT_TRUE(req.set_target(target));
    req.set_client(s.peer, 50000);
    req.set_scheme(s.scheme);
    if (!body.is_null()) {
      req.set_body(body.dump());
      req.headers().add("content-type", "application/json");
    }
    if (!s.token.empty()) req.headers().add("x-ox-session", s.token);
    if (!s.cookie.empty()) req.headers().add("cookie", std::string(auth::COOKIE) + "=" + s.cookie);
    for (const auto& [k, v] : s.headers) req.headers().add(k, v);
    loop_thread = std::this_thread::get_id();
    http::Response res = test::run_co(app->handle(req));
    Reply r;
    r.status = res.status();
    r.headers = res.headers();
    if (!res.body().empty()) r.body = json::parse(res.body());
    return r;
  }
  Reply as(const std::string& token, const std::string& method, const std::string& target,
           const Json& body = Json(), std::string peer = "127.0.0.1") {
    Send s;
    s.token = token;
    s.peer = std::move(peer);
    return call(method, target, body, s);
  }

  // Every stored event, oldest first.
  Json events() {
    Json items = store->query(audit::QueryOptions{0, INT64_MAX / 2, std::nullopt, "", "", 5000, {}});
    std::reverse(items.begin(), items.end());
    return items;
  }
  Json events_of(const std::string& kind) {
    Json out = Json::array();
    for (auto& e : events())
      if (e["kind"] == kind) out.push_back(e);
    return out;
  }

  test::TempDir dir;
  WorkerPool pool{"authapi", 2};
  std::unique_ptr<auth::AuthManager> auth;
  std::unique_ptr<audit::AuditStore> store;
  app::AppState state;
  std::shared_ptr<http::Application> app;
  double clock_offset = 0;
  std::thread::id loop_thread = std::this_thread::get_id();
  std::atomic<int> off_loop_clock_calls{0};
};

}  // namespace ox::api::testing_auth
