#pragma once
// The follow-up of a tag rename, shared by every route that moves tags: the
// old paths are rewritten wherever they are used (other tag definitions,
// project files), the changed definitions are saved and every changed project
// is announced to the connected clients.
#include <nlohmann/json_fwd.hpp>

#include "orvantix/async/asio.hpp"

namespace ox::app {
struct AppState;
}

namespace ox::api {

using Json = nlohmann::ordered_json;

// pairs: (old path, new path) as JSON values; returns the follow-up result object.
//
// `pairs` is an array whose every element is an array of exactly two values
// (anything else throws before any change). A pair is used when both values
// are non-empty and differ. The result holds `tags`, `projects`, `scripts`
// and `count`; a failed propagation adds `error` (the failure's text) and
// never makes the call fail: what it had rewritten before failing is still
// saved and announced. Runs on the event-loop thread that owns the engine.
asio::awaitable<Json> follow_rename(app::AppState& app, const Json& pairs);

}  // namespace ox::api
