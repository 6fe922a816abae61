#pragma once
// The /ws/tags endpoint: the check of the upgrade request (refused with 403
// before the WebSocket opens) and the life of one connection as a Session of
// the realtime hub.
#include <cstddef>

#include "orvantix/async/asio.hpp"

namespace ox::http {
class Request;
class Router;
class WebSocket;
}  // namespace ox::http
namespace ox::app {
struct AppState;
}

namespace ox::realtime {

// Frames from clients are bounded before they are decoded; a frame beyond
// these bounds closes that connection (1009 too large, 1008 too deep).
inline constexpr std::size_t WS_MAX_FRAME = 1024 * 1024;
inline constexpr std::size_t WS_MAX_DEPTH = 64;

// Resolves the user of the upgrade request (token from the x-ox-session
// header, the sid parameter or the cookie) or refuses it with 403: no user,
// a password to change, no "read" permission, or a cookie token sent from a
// page of another origin.
asio::awaitable<void> ws_check(app::AppState& app, http::Request& req);
// Serves one accepted connection until it ends.
asio::awaitable<void> ws_serve(app::AppState& app, http::Request& req, http::WebSocket& ws);
// The route /ws/tags on `r`.
void add_ws_route(http::Router& r, app::AppState& app);

}  // namespace ox::realtime
