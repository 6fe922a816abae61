#pragma once
// The users and security API: login and logout (cookie or client-kept
// token), the first administrator, the current user and the own password,
// open sessions, permissions, password policy and network zones, command
// confirmation, and the administration of roles and users. Every handler
// records its own audit events; the automatic audit layer skips these paths.
//
//   application.router().include(api::auth_router(state));   // first router
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/api/audit/audit_api.hpp"
#include "orvantix/http/errors.hpp"
#include "orvantix/http/router.hpp"
#include "orvantix/base/text.hpp"

namespace ox::auth {
class AuthManager;
class AuthError;
}  // namespace ox::auth
namespace ox::app {
struct AppState;
}

namespace ox::api {

// The routes under /api/auth, /api/roles and /api/users on a router with the
// prefix "/api". Needs app.auth; app.audit and app.workers may be null (no
// audit then; password derivations then run on the calling thread).
http::Router auth_router(app::AppState& app);

// The HTTP error that answers a users-service error: the status of its code
// (http::refusal_status), and the detail {code, message} with the error's own
// code and message.
http::HttpError auth_fail(const auth::AuthError& error);

// Fields of one security event. `user` and `name`, when set, replace the
// actor's (a refused login names the typed user this way).
struct SecurityEvent {
  std::string target;
  audit::MaybeJson before;
  audit::MaybeJson after;
  std::string detail;
  std::string by;
  std::optional<std::string> user;
  std::optional<std::string> name;
};

// One audit event of a security action with an explicit actor (a user, the
// session's user, or nobody) and, when `client` is not empty, that client in
// place of the one the referring page tells. Writes nothing when the server
// has no audit store; other failures propagate.
void security_record(app::AppState& app, const http::Request& req, std::string kind, const AuditUser& actor,
                     std::string_view client, SecurityEvent event);

// True when the request's peer address is exactly "127.0.0.1" or "::1".
bool is_local_request(const http::Request& req);

// Permission ids as short labels for audit texts: sorted by id, each label
// cut before its " (" explanation, unknown ids as themselves, joined by
// ", "; "(nenhuma)" when there are none.
std::string perm_names(const std::vector<std::string>& ids);

// The first `n` characters (code points) of UTF-8 text.
using text::cut_chars;

}  // namespace ox::api
