#include "orvantix/api/security.hpp"

#include "orvantix/app/state.hpp"
#include "orvantix/auth/model.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/origin.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"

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

bool changes_state(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

// A browser adds the session cookie to every request a page sends here,
// whatever site the page comes from; a session header or the sid parameter
// is only sent by a client that holds the token itself.
bool signed_in_by_cookie_only(const http::Request& req) {
  return req.header(auth::SESSION_HEADER).value_or("").empty() && req.query(auth::SESSION_QUERY).value_or("").empty() &&
         !req.cookie(std::string(auth::COOKIE)).value_or("").empty();
}

// Whether a changing request that rides on the cookie may pass: the page
// that sent it (Origin, else Referer) must be one of this server's. A
// request with neither passes: browsers send Origin with every POST, PUT,
// PATCH and DELETE of a form or a script (a page that hides its address
// sends Origin "null", which is refused), so such a request comes from a
// program that keeps the cookie itself (a script, curl with a cookie jar),
// not from a page of another site.
bool from_own_page(const http::Request& req) {
  if (auto origin = req.header("origin")) return http::same_host(*origin, req);
  if (auto referer = req.header("referer")) return http::same_host(*referer, req);
  return true;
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
  // Checked before the route runs, so a refused request changes nothing.
  // Requests that only read pass: the browser shows their answer to no
  // page of another site, as this server grants no cross-origin reads.
  application.use([&app](http::Request& req, http::Next next) -> asio::awaitable<http::Response> {
    if (app.auth != nullptr && app.auth->enabled() && changes_state(req.method()) && signed_in_by_cookie_only(req) &&
        !from_own_page(req)) {
      co_return http::Response::error(403, "forbidden", "pedido de outra origem recusado");
    }
    co_return co_await next(req);
  });
  application.set_permission_check([&app](http::Request& req, const std::string& permission) -> asio::awaitable<void> {
    require(app, req, permission);
    co_return;
  });
}

}  // namespace ox::api
