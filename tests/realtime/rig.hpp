#pragma once
// A served application with the /ws/tags route, a tag engine, a users
// manager and the realtime hub, for tests that talk to it over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvantix/app/state.hpp"
#include "orvantix/auth/model.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/msgpack.hpp"
#include "orvantix/realtime/endpoint.hpp"
#include "orvantix/realtime/hub.hpp"
#include "orvantix/tags/engine.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::test {

// The request security of the application for routes that name a
// permission (this test executable does not link the API routers).
inline void use_permissions(http::Application& application, auth::AuthManager& auth) {
  application.set_permission_check([&auth](http::Request& req,
                                           const std::string& perm) -> asio::awaitable<void> {
    const std::string header(req.header(auth::SESSION_HEADER).value_or(""));
    const std::string sid = req.query(auth::SESSION_QUERY).value_or("");
    const std::string cookie = req.cookie(std::string(auth::COOKIE)).value_or("");
    auto user = auth.user_for_token(auth::request_token(header, sid, cookie), req.client_address());
    if (!user) throw Error("unauthenticated", "faça login para continuar", 401);
    if (!auth.perms(*user).contains(perm))
      throw Error("forbidden", "seu perfil não tem permissão para esta ação", 403);
    req.user = std::move(*user);
    co_return;
  });
}

struct RigOptions {
  bool auth_enabled = false;
  std::int64_t batch_ms = 0;
  realtime::AlarmFeed* alarms = nullptr;
};

class Rig {
 public:
  explicit Rig(RigOptions o = {}) {
    engine = std::make_unique<tags::TagEngine>(Json::parse(R"({"Normal": 1000})"));
    engine->add_tag(Json{{"path", "t1"}, {"datatype", "Float"}, {"value", 1.5}});
    engine->add_tag(Json{{"path", "s1"}, {"datatype", "String"}, {"value", "ação"}});
    engine->add_tag(Json{{"path", "Sec"},
                         {"datatype", "Float"},
                         {"value", 0},
                         {"read_roles", Json::array({"chefe"})},
                         {"write_roles", Json::array({"chefe"})}});
    auth = std::make_unique<auth::AuthManager>(dir / "data/users.json", o.auth_enabled);
    if (o.auth_enabled) {
      auth->create_user("admin", "Admin#1234", "Chefe", std::vector<std::string>{"Administrador"},
                        true, false);
      admin = std::make_unique<auth::UserView>(auth->get_user("admin"));
    }
    state.engine = engine.get();
    state.auth = auth.get();
    application = std::make_shared<http::Application>();
    use_permissions(*application, *auth);
    realtime::add_ws_route(application->router(), state);
    served = std::make_unique<ServedApp>(application);
    served->call([&] {
      hub = std::make_unique<realtime::RealtimeHub>(served->executor(), *engine, o.batch_ms,
                                                    o.alarms);
      hub->audit = [this](const realtime::WriteAudit& a) {
        std::lock_guard l(audit_lock);
        audits.push_back(a);
      };
      state.hub = hub.get();
    });
  }

  ~Rig() {
    // Every connection's endpoint must have left the hub before it goes.
    for (int i = 0; i < 300; ++i) {
      bool empty = false;
      served->call([&] { empty = hub->sessions.empty(); });
      if (empty) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    served->call([&] {
      state.hub = nullptr;
      hub.reset();
    });
    served.reset();
  }

  // A logged-in user's token.
  std::string login(const std::string& user, const std::vector<std::string>& roles,
                    bool must_change = false) {
    auth->create_user(user, "Senha#1234", "Nome " + user, roles, true, must_change);
    return auth->login(user, "Senha#1234").token;
  }

  std::vector<realtime::WriteAudit> audit_records() {
    std::lock_guard l(audit_lock);
    return audits;
  }

  void on_loop(std::function<void()> fn) { served->call(std::move(fn)); }
  int port() const { return served->port(); }

  TempDir dir;
  app::AppState state;
  std::unique_ptr<tags::TagEngine> engine;
  std::unique_ptr<auth::AuthManager> auth;
  std::unique_ptr<auth::UserView> admin;
  std::shared_ptr<http::Application> application;
  std::unique_ptr<realtime::RealtimeHub> hub;
  std::mutex audit_lock;
  std::vector<realtime::WriteAudit> audits;
  std::unique_ptr<ServedApp> served;
};

// The next frame as JSON (binary frames decoded as MessagePack).
inline Json next_json(WsClient& c,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto m = c.receive(limit);
  if (!m) throw std::runtime_error("conexão fechada");
  return m->binary ? msgpack::unpack(m->data) : json::parse(m->data);
}

// True when nothing arrives within `ms` (and the connection stays open).
inline bool quiet(WsClient& c, int ms) {
  try {
    c.receive(std::chrono::milliseconds(ms));
    return false;
  } catch (const std::runtime_error&) {
    return true;
  }
}

inline std::string next_text(WsClient& c,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto m = c.receive(limit);
  if (!m) throw std::runtime_error("conexão fechada");
  return m->data;
}

}  // namespace ox::test
