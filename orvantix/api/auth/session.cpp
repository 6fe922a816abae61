// Login, logout and the first administrator; the current user, the login
// state and the own password; the open sessions and the permission list.
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvantix/api/auth/internal.hpp"
#include "orvantix/api/security.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/auth/model.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/base/text.hpp"

namespace ox::api::authapi {

namespace {

using http::Request;
using http::Response;

// The typed name of a refused login as the trail keeps it.
std::string typed_user(const std::string& username) { return cut_chars(text::strip(username), 64); }

// The cookie lives as long as the browser session; Secure only when the
// request itself came over TLS, or plain-HTTP installations could not log in.
void set_session_cookie(const Request& req, Response& res, const std::string& token) {
  res.headers().add("set-cookie", fmt::format("{}={}; HttpOnly; Path=/; SameSite=Lax{}", auth::COOKIE, token,
                                              req.scheme() == "https" ? "; Secure" : ""));
}

void delete_session_cookie(const Request& req, Response& res) {
  res.headers().add("set-cookie",
                    fmt::format("{}=\"\"; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Path=/; "
                                "SameSite=Lax{}",
                                auth::COOKIE, req.scheme() == "https" ? "; Secure" : ""));
}

std::optional<std::string> cookie_token(const Request& req) {
  auto c = req.cookie(auth::COOKIE);
  if (c && c->empty()) c.reset();
  return c;
}

// The public record of a fresh session's user: through the token, so it
// carries the zone of the station, else the stored record.
Json fresh_public(auth::AuthManager& a, const auth::Session& s, const auth::UserView& stored) {
  auto seen = a.user_for_token(s.token, s.station);
  return a.public_(seen ? *seen : stored);
}

// Password derivations are reachable without a session: they run on the
// users manager's own bounded pool, never on the event loop nor on the
// server's shared workers, and a full pool answers 503 at once.
asio::awaitable<auth::Session> run_login(auth::AuthManager& a, std::string username, std::string password,
                                         std::string station) {
  co_return co_await a.login_async(std::move(username), std::move(password), std::move(station));
}

asio::awaitable<auth::Session> run_setup(auth::AuthManager& a, std::string username, std::string password,
                                         std::string name, std::string code, bool local, std::string station) {
  co_return co_await a.initial_setup_async(std::move(username), std::move(password), std::move(name),
                                           std::move(code), local, std::move(station));
}

asio::awaitable<Response> login(app::AppState& app, Request& req) {
  auth::AuthManager& a = auth_of(app);
  const Json& body = req.body_valid(login_model());
  const std::string username = body["username"].get<std::string>();
  const bool separate = body["separate"].get<bool>();
  if (!a.enabled()) {
    const auth::UserView& anon = current_user(app, req);
    co_return Response::json(Json{{"ok", true}, {"user", a.public_(anon)}});
  }
  const std::string station = station_of(req);
  const std::string_view client = separate ? "view" : "";
  std::optional<auth::Session> session;
  try {
    session = co_await run_login(a, username, body["password"].get<std::string>(), station);
  } catch (const auth::AuthError& e) {
    security_record(app, req, "login_fail", AuditUser::none(), client,
                    {.detail = e.message(), .user = typed_user(username), .name = std::string()});
    throw auth_fail(e);
  }
  std::shared_ptr<const auth::User> found;
  try {
    found = a.get_user(session->username);
  } catch (const auth::AuthError& e) {
    if (e.code() != "not_found") throw;
    // Deleted while this login was finishing: the session goes, and the
    // answer is that of a wrong name or password.
    a.logout(session->token);
    const auth::AuthError gone("invalid", "usuário ou senha inválidos");
    security_record(app, req, "login_fail", AuditUser::none(), client,
                    {.detail = gone.message(), .user = typed_user(username), .name = std::string()});
    throw auth_fail(gone);
  }
  auth::UserView stored(found);
  security_record(app, req, "login", AuditUser(stored), client,
                  {.detail = separate ? "View" : "Server / Studio"});

  // A client that logs in again leaves no orphan session behind.
  std::optional<std::string> old;
  if (separate) {
    if (auto h = req.header(auth::SESSION_HEADER)) old = std::string(*h);
  } else {
    old = cookie_token(req);
  }
  if (old && !old->empty() && *old != session->token) a.logout(*old);

  Json user = fresh_public(a, *session, stored);
  if (separate) {
    co_return Response::json(Json{{"ok", true}, {"user", std::move(user)}, {"token", session->token}});
  }
  Response res = Response::json(Json{{"ok", true}, {"user", std::move(user)}});
  set_session_cookie(req, res, session->token);
  co_return res;
}

asio::awaitable<Response> setup(app::AppState& app, Request& req) {
  auth::AuthManager& a = auth_of(app);
  const Json& body = req.body_valid(setup_model());
  const std::string username = body["username"].get<std::string>();
  std::optional<auth::Session> session;
  try {
    session = co_await run_setup(a, username, body["password"].get<std::string>(),
                                 body["name"].get<std::string>(), body["code"].get<std::string>(),
                                 is_local_request(req), station_of(req));
  } catch (const auth::AuthError& e) {
    security_record(app, req, "login_fail", AuditUser::none(), "",
                    {.detail = "Configuração inicial: " + e.message(), .user = typed_user(username),
                     .name = std::string()});
    throw auth_fail(e);
  }
  auth::UserView stored(a.get_user(session->username));
  security_record(app, req, "login", AuditUser(stored), "",
                  {.detail = "Configuração inicial: administrador criado"});
  Response res = Response::json(Json{{"ok", true}, {"user", fresh_public(a, *session, stored)}});
  set_session_cookie(req, res, session->token);
  co_return res;
}

asio::awaitable<Response> logout(app::AppState& app, Request& req) {
  auth::AuthManager& a = auth_of(app);
  const std::optional<std::string> token = token_of(req);
  if (auto user = a.user_for_token(token, station_of(req))) {
    security_record(app, req, "logout", AuditUser(*user), "", {});
  }
  a.logout(token);
  Response res = Response::json(Json{{"ok", true}});
  // A logout by header token leaves a cookie holding another session alone.
  if (token == cookie_token(req)) delete_session_cookie(req, res);
  co_return res;
}

asio::awaitable<Response> auth_state(app::AppState& app, Request& req) {
  auth::AuthManager& a = auth_of(app);
  if (!a.enabled()) co_return Response::json(Json{{"auth_enabled", false}, {"logged", true}});
  if (a.needs_setup())
    co_return Response::json(Json{{"auth_enabled", true}, {"logged", false}, {"setup", true}});
  auto user = a.user_for_token(token_of(req), station_of(req));
  Json out{{"auth_enabled", true}, {"logged", user.has_value()}};
  if (user) {
    // Named: a temporary's items() would outlive it in the loop.
    Json seen = a.public_(*user);
    for (auto& [k, v] : seen.items()) out[k] = v;
  }
  co_return Response::json(out);
}

asio::awaitable<Response> change_password(app::AppState& app, Request& req) {
  auth::AuthManager& a = auth_of(app);
  const Json& body = req.body_valid(change_password_model());
  if (!a.enabled()) refuse("bad_value", "o login está desativado neste servidor");
  const auth::UserView& user = request_user(req);
  std::string username = user.username();
  std::optional<std::string> keep = token_of(req);
  std::string current = body["current"].get<std::string>();
  std::string next = body["new"].get<std::string>();
  try {
    co_await a.change_password_async(username, std::move(current), std::move(next), keep);
  } catch (const auth::AuthError& e) {
    throw auth_fail(e);
  }
  security_record(app, req, "users", AuditUser(user), "",
                  {.target = username, .detail = "Trocou a própria senha"});
  co_return Response::json(Json{{"ok", true}});
}

}  // namespace

void add_session_routes(http::Router& r, app::AppState& app) {
  r.post("/auth/login", [&app](Request& req) { return login(app, req); })
      .model(login_model())
      .name("login");
  r.get("/auth/setup", [&app](Request& req) -> asio::awaitable<Response> {
     co_return Response::json(Json{{"needed", auth_of(app).needs_setup()}, {"local", is_local_request(req)}});
   }).name("setup_state");
  r.post("/auth/setup", [&app](Request& req) { return setup(app, req); })
      .model(setup_model())
      .name("setup");
  r.post("/auth/logout", [&app](Request& req) { return logout(app, req); }).name("logout");
  r.get("/auth/me", [&app](Request& req) -> asio::awaitable<Response> {
     auth::AuthManager& a = auth_of(app);
     Json out = a.public_(request_user(req));
     out["auth_enabled"] = a.enabled();
     co_return Response::json(out);
   })
      .check(signed_in(app))
      .name("me");
  r.get("/auth/state", [&app](Request& req) { return auth_state(app, req); }).name("auth_state");
  r.post("/auth/change-password", [&app](Request& req) { return change_password(app, req); })
      .check(signed_in(app))
      .model(change_password_model())
      .name("change_password");
}

void add_session_list_routes(http::Router& r, app::AppState& app) {
  r.get("/auth/sessions", [&app](Request&) -> asio::awaitable<Response> {
     co_return Response::json(auth_of(app).active_sessions());
   })
      .require("manage_users")
      .name("sessions");
  r.get("/auth/permissions", [](Request&) -> asio::awaitable<Response> {
     Json out = Json::array();
     for (const auto& p : auth::PERMISSIONS) out.push_back(Json{{"name", std::string(p.id)}, {"label", std::string(p.label)}});
     co_return Response::json(out);
   })
      .check(signed_in(app))
      .name("permissions");
}

}  // namespace ox::api::authapi
