#pragma once
// What the projects API offers the other routers: the announcement of a
// changed project to the clients that have it open.
#include <string>

#include "orvantix/async/asio.hpp"

namespace ox::app {
struct AppState;
}

namespace ox::api {

// Tells the connected clients that project `name` changed (`what`: the kind
// of change, `path`: the item). The project's `view_update` property
// (default "notify") is the mode of the notice; "none" sends nothing. A
// project that cannot be read (no folder, unreadable or invalid
// project.json, a name that is not a single folder name) and a server
// without a hub send nothing. Errors of the hub reach the caller.
asio::awaitable<void> changed(app::AppState& app, std::string name, std::string what, std::string path = {});

}  // namespace ox::api
