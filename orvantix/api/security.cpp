#include "orvantix/api/security.hpp"

#include "orvantix/app/state.hpp"
#include "orvantix/auth/model.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/request.hpp"

namespace ox::api {

namespace {

[[noreturn]] void unauthenticated() { throw Error("unauthenticated", "faça login para continuar", 401); }

}  // namespace

namespace {

std::optional<auth::UserView> token_user(app::AppState& app, const http::Request& req) {
  if (app.auth == nullptr) return std::nullopt;
  std::string header(req.header(auth::SESSION_HEADER).value_or(""));
  std::string sid = req.query(auth::SESSION_QUERY).value_or("");
  std::string cookie = req.cookie(std::string(auth::COOKIE)).value_or("");
  return app.auth->user_for_token(auth::request_token(header, sid, cookie), req.client_address());
}

}  // namespace

const auth::UserView& current_user(app::AppState& app, http::Request& req) {
  auto user = token_user(app, req);
  if (!user) unauthenticated();
  req.user = std::move(*user);
  return *req.user_as<auth::UserView>();
}

const auth::UserView& require(app::AppState& app, http::Request& req, const std::string& permission) {
  const auth::UserView& user = current_user(app, req);
  if (user.user().must_change_password) {
    throw Error("password_change_required", "troque sua senha para continuar", 403);
  }
  if (!app.auth->perms(user).contains(permission)) {
    throw Error("forbidden", "seu perfil não tem permissão para esta ação", 403);
  }
  return user;
}

const auth::UserView& request_user(const http::Request& req) {
  if (const auto* u = req.user_as<auth::UserView>()) return *u;
  unauthenticated();
}

http::Check signed_in(app::AppState& app) {
  return [&app](http::Request& req) -> asio::awaitable<void> {
    current_user(app, req);
    co_return;
  };
}

void install_security(http::Application& application, app::AppState& app) {
  // Bodies larger than the default limit are read only for a signed-in
  // client: before that, a body costs the server no more than the small
  // default, whoever sends it.
  application.set_session_probe([&app](const http::Request& head) { return token_user(app, head).has_value(); });
  application.set_permission_check([&app](http::Request& req, const std::string& permission) -> asio::awaitable<void> {
    require(app, req, permission);
    co_return;
  });
}

}  // namespace ox::api
