#pragma once
// The router of the live-values WebSocket: the one route /ws/tags, served by
// the realtime hub of the application state.
namespace ox::http {
class Router;
}
namespace ox::app {
struct AppState;
}

namespace ox::api {

void add_ws_routes(http::Router& r, app::AppState& app);

}  // namespace ox::api
