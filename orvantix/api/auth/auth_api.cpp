// The frame of the security API: request bodies, the error mapping, the
// module's own audit record and the loopback test, and the route table.
#include "orvantix/api/auth/auth_api.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvantix/api/auth/internal.hpp"
#include "orvantix/api/security.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/audit/audit.hpp"
#include "orvantix/auth/model.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/http/errors.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/base/text.hpp"

namespace ox::api {

http::HttpError auth_fail(const auth::AuthError& error) {
  return http::HttpError(http::refusal_status(error), error.code(), error.message());
}

void security_record(app::AppState& app, const http::Request& req, std::string kind, const AuditUser& actor,
                     std::string_view client, SecurityEvent event) {
  if (app.audit == nullptr) return;
  Actor a = who(app, req, actor);
  audit::Event e;
  e.kind = std::move(kind);
  e.user = event.user ? std::move(*event.user) : std::move(a.user);
  e.name = event.name ? std::move(*event.name) : std::move(a.name);
  e.station = std::move(a.station);
  e.client = client.empty() ? std::move(a.client) : std::string(client);
  e.target = std::move(event.target);
  e.before = std::move(event.before);
  e.after = std::move(event.after);
  e.detail = std::move(event.detail);
  e.by = std::move(event.by);
  app.audit->record(std::move(e));
}

bool is_local_request(const http::Request& req) {
  const std::string& host = req.client_address();
  return host == "127.0.0.1" || host == "::1";
}

std::string perm_names(const std::vector<std::string>& ids) {
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> labels;
  labels.reserve(sorted.size());
  for (const auto& id : sorted) {
    std::string_view label = auth::perm_label(id);
    if (label.empty()) label = id;
    if (auto cut = label.find(" ("); cut != std::string_view::npos) label = label.substr(0, cut);
    labels.emplace_back(label);
  }
  if (labels.empty()) return "(nenhuma)";
  return authapi::join(labels, ", ");
}

namespace authapi {

auth::AuthManager& auth_of(app::AppState& app) {
  if (app.auth == nullptr) throw Error("unavailable", "usuários indisponíveis");
  return *app.auth;
}

const std::string& station_of(const http::Request& req) { return req.client_address(); }

std::optional<std::string> token_of(const http::Request& req) {
  std::string header(req.header(auth::SESSION_HEADER).value_or(""));
  std::string sid = req.query(auth::SESSION_QUERY).value_or("");
  std::string cookie = req.cookie(auth::COOKIE).value_or("");
  return auth::request_token(header, sid, cookie);
}

void refuse(std::string code, std::string message) {
  throw auth_fail(auth::AuthError(std::move(code), std::move(message)));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<std::vector<std::string>> texts(const Json& v) {
  if (v.is_null()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(item.get<std::string>());
  return out;
}

using T = http::FieldType;

const http::Model& login_model() {
  static const auto m = http::Model("LoginRequest")
                            .required("username", T::string())
                            .required("password", T::string())
                            .optional("separate", T::boolean(), false);
  return m;
}

const http::Model& setup_model() {
  static const auto m = http::Model("SetupRequest")
                            .required("username", T::string())
                            .required("password", T::string())
                            .optional("name", T::string(), "")
                            .optional("code", T::string(), "");
  return m;
}

const http::Model& change_password_model() {
  static const auto m =
      http::Model("ChangePasswordRequest").required("current", T::string()).required("new", T::string());
  return m;
}

const http::Model& authorize_model() {
  static const auto m = http::Model("AuthorizeRequest")
                            .required("mode", T::string())
                            .required("password", T::string())
                            .optional("username", T::string(), "")
                            .optional("roles", T::list_of(T::string()), Json::array())
                            .optional("target", T::string(), "")
                            .optional("before", T::any().or_null(), nullptr)
                            .optional("after", T::any().or_null(), nullptr)
                            .optional("reason", T::string(), "")
                            .optional("text", T::string(), "")
                            .optional("screen", T::string(), "");
  return m;
}

const http::Model& role_create_model() {
  static const auto m = http::Model("RoleCreate")
                            .required("name", T::string())
                            .optional("description", T::string(), "")
                            .required("permissions", T::list_of(T::string()))
                            .optional("projects", T::list_of(T::string()).or_null(), nullptr);
  return m;
}

const http::Model& role_update_model() {
  static const auto m = http::Model("RoleUpdate")
                            .optional("name", T::string().or_null(), nullptr)
                            .optional("description", T::string().or_null(), nullptr)
                            .optional("permissions", T::list_of(T::string()).or_null(), nullptr)
                            .optional("projects", T::list_of(T::string()).or_null(), nullptr)
                            .optional("all_projects", T::boolean().or_null(), nullptr);
  return m;
}

const http::Model& user_create_model() {
  static const auto m = http::Model("UserCreate")
                            .required("username", T::string())
                            .required("password", T::string())
                            .optional("name", T::string(), "")
                            .required("roles", T::list_of(T::string()))
                            .optional("enabled", T::boolean(), true)
                            .optional("must_change_password", T::boolean(), true);
  return m;
}

const http::Model& user_update_model() {
  static const auto m = http::Model("UserUpdate")
                            .optional("name", T::string().or_null(), nullptr)
                            .optional("roles", T::list_of(T::string()).or_null(), nullptr)
                            .optional("enabled", T::boolean().or_null(), nullptr)
                            .optional("password", T::string().or_null(), nullptr)
                            .optional("must_change_password", T::boolean().or_null(), nullptr);
  return m;
}

const http::Model& object_model() {
  static const auto m = http::Model::free_object("object");
  return m;
}

}  // namespace authapi

http::Router auth_router(app::AppState& app) {
  http::Router r("/api");
  authapi::add_session_routes(r, app);
  authapi::add_policy_routes(r, app);
  authapi::add_session_list_routes(r, app);
  authapi::add_authorize_route(r, app);
  authapi::add_role_routes(r, app);
  authapi::add_user_routes(r, app);
  return r;
}

}  // namespace ox::api
