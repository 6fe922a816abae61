#pragma once
// The devices API under /api/devices: device listings with their live state,
// device create, change, rename, reset and delete, the serial ports of the
// computer, and the routes of device variables (list, values, create, save
// the whole table, read, change, delete, write).
//
//   application.router().include(ox::api::devices_router(state));
#include "orvantix/http/router.hpp"

namespace ox::app {
struct AppState;
}

namespace ox::api {

// Only the routes that are built are registered.
http::Router devices_router(app::AppState& app);

}  // namespace ox::api
