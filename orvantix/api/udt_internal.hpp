#pragma once
// Shared pieces of the UDT route files.
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/async/asio.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/http/router.hpp"
#include "orvantix/tags/engine_fwd.hpp"

namespace ox::app {
struct AppState;
}
namespace ox::tags {
class TagCollections;
}

namespace ox::api::udt_detail {

using Json = nlohmann::ordered_json;

// The collection store of the engine; 503 when the engine keeps none.
tags::TagCollections& collection_store(tags::TagEngine& engine);

// The summary of a UDT definition of the collection `coll` (stored name):
// the collection, every field of the definition, then the number of
// instances that use it directly.
Json udt_out(tags::TagEngine& engine, const std::string& coll, const Json& def);

// The summary of an instance record: its stored form, the number of member
// tags it has now and, when its last build failed, the error.
using ReadCheck = std::function<bool(const tags::TagPtr&)>;
Json inst_out(tags::TagEngine& engine, const Json& inst, const ReadCheck& may_read);

// An answer that may be large (every instance of the server): built on the
// loop, written out as text on the worker pool so the scans go on meanwhile.
asio::awaitable<http::Response> large_answer(app::AppState& app, Json out);

// Runs one UDT operation of the engine; its refusals (tag errors and invalid
// values) leave as the HTTP error of `fail`.
void udt_call(const std::function<void()>& change);

void add_definition_routes(http::Router& r, app::AppState& app);  // /udts
void add_instance_routes(http::Router& r, app::AppState& app);    // /udt-instances, /udt-instance

}  // namespace ox::api::udt_detail
