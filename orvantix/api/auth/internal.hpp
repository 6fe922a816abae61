#pragma once
// Shared pieces of the security API's route files. Not for other features.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/api/auth/auth_api.hpp"
#include "orvantix/auth/model.hpp"
#include "orvantix/http/model.hpp"

namespace ox::api::authapi {

using Json = nlohmann::ordered_json;

// The users service of the application (always present where these routes
// are mounted).
auth::AuthManager& auth_of(app::AppState& app);

// The peer address of the request, "" when unknown.
const std::string& station_of(const http::Request& req);

// The session token the request carries (header, then ?sid=, then cookie).
std::optional<std::string> token_of(const http::Request& req);

// A plain users-service refusal made by a route itself.
[[noreturn]] void refuse(std::string code, std::string message);

// Runs `fn` and answers its users-service error through auth_fail.
template <class F>
auto mapped(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const auth::AuthError& e) {
    throw auth_fail(e);
  }
}

// " · " and " → ", the separators of every audit text.
inline constexpr std::string_view kDot = " \u00b7 ";
inline constexpr std::string_view kArrow = " \u2192 ";

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// A list of texts from a validated body member (null gives nullopt).
std::optional<std::vector<std::string>> texts(const Json& v);

// Request bodies.
const http::Model& login_model();
const http::Model& setup_model();
const http::Model& change_password_model();
const http::Model& authorize_model();
const http::Model& role_create_model();
const http::Model& role_update_model();
const http::Model& user_create_model();
const http::Model& user_update_model();
const http::Model& object_model();

// Route groups, each in the order of the route table.
void add_session_routes(http::Router& r, app::AppState& app);    // login .. change-password
void add_policy_routes(http::Router& r, app::AppState& app);     // policy and zones
void add_session_list_routes(http::Router& r, app::AppState& app);  // sessions, permissions
void add_authorize_route(http::Router& r, app::AppState& app);
void add_role_routes(http::Router& r, app::AppState& app);
void add_user_routes(http::Router& r, app::AppState& app);

}  // namespace ox::api::authapi
