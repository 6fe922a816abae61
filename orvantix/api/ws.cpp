#include "orvantix/api/ws.hpp"

#include "orvantix/realtime/endpoint.hpp"

namespace ox::api {

void add_ws_routes(http::Router& r, app::AppState& app) { realtime::add_ws_route(r, app); }

}  // namespace ox::api
