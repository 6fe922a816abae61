#pragma once
// The UDT routes under /api: the user-defined tag types of each Tag
// Collection (/udts) and their instances in the tag tree (/udt-instances,
// /udt-instance), including batch creation with a dry run and the creation
// of the device variables that new members need.
//
//   application.router().include(ox::api::udts_router(state));
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/http/router.hpp"
#include "orvantix/tags/engine_fwd.hpp"

namespace ox::app {
struct AppState;
}

namespace ox::api {

using Json = nlohmann::ordered_json;

// The router with prefix /api, routes in the order of the route table.
http::Router udts_router(app::AppState& app);

// Creates the device variables `specs` (as TagEngine::missing_variables
// gives them) one by one on their devices, without tags; returns the labels
// "device/name" created and the failures [{variable, message}], both in the
// order of `specs`. Each device that gained a variable has its variable list
// saved once, at the end.
std::pair<Json, Json> create_missing_variables(tags::TagEngine& engine, const Json& specs);

}  // namespace ox::api
