#pragma once
// The tag API under /api: listing, reading and writing tags, changing their
// definitions (further route groups join the same table in their place as
// they are built).
//
//   application.router().include(ox::api::tags_router(state));
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/async/asio.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/http/router.hpp"
#include "orvantix/tags/engine_fwd.hpp"

namespace ox::app {
struct AppState;
}

namespace ox::api {

using Json = nlohmann::ordered_json;

// Log levels, lowest first.
inline constexpr std::array<std::string_view, 4> LOG_LEVELS{"DEBUG", "INFO", "WARNING", "ERROR"};

// The HTTP error for a failure of a tag operation, as http::refusal gives it:
// a tag error keeps its code with the status of its code, a value error is
// 400 "bad_value" with its text, and a fault of the server is thrown on to
// become a logged 500. Call it in the handler that caught `e`; the caller
// throws the result.
Error fail(const std::exception& e);

// The router with prefix /api. Only fully built routes are registered.
http::Router tags_router(app::AppState& app);

// The engine's write routed by the tag's kind (references to their source,
// device tags to their device). Completes with the tag addressed.
asio::awaitable<std::shared_ptr<tags::Tag>> write_async(tags::TagEngine& engine, const Json& ref, const Json& value);

// Rewrites the tag definitions file from the engine (backup first) after a
// change: through the application's tags saver when it has one, so the loop
// goes on while the file is written, else in place. Completes once the
// change is on disk; rethrows the failure of the save that carried it.
asio::awaitable<void> save_tags(app::AppState& app, const tags::TagEngine& engine);

}  // namespace ox::api
