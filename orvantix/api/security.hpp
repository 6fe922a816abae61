#pragma once
// Request security: the signed-in user of a request, and the per-route check
// that a route names with its one permission.
//
//   r.get("/api/x", handler).require("read");          // the guard only
//   const auth::UserView& u = api::request_user(req);  // in the handler
#include <string>

#include "orvantix/http/router.hpp"

namespace ox::http {
class Application;
}
namespace ox::auth {
class UserView;
}
namespace ox::app {
struct AppState;
}

namespace ox::api {

// The session token of the request (header x-ox-session, then the query
// parameter sid, then the cookie orvantix_session; the first that is present
// and not empty), resolved through the user manager. Refuses with 401
// "unauthenticated" when there is no user. Sets req.user.
const auth::UserView& current_user(app::AppState& app, http::Request& req);

// current_user, then the password-change rule (403
// "password_change_required"), then the permission (403 "forbidden").
const auth::UserView& require(app::AppState& app, http::Request& req, const std::string& permission);

// The user a check already resolved for this request; 401 when none did.
const auth::UserView& request_user(const http::Request& req);

// A route check that only needs a signed-in user.
http::Check signed_in(app::AppState& app);

// Makes RouteBuilder::require(permission) run `require` above, and lets a
// route's larger body limit apply only to a request that carries a session.
void install_security(http::Application& application, app::AppState& app);

}  // namespace ox::api
