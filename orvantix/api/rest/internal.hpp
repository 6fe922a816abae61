#pragma once
// Shared pieces of the tag API's route files.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/api/rest/rest.hpp"
#include "orvantix/http/model.hpp"
#include "orvantix/tags/folder_index.hpp"

namespace ox::auth {
class UserView;
class AuthManager;
}  // namespace ox::auth

namespace ox::log {
struct RingEntry;
}

namespace ox::api::rest_detail {

using TagPtr = std::shared_ptr<tags::Tag>;

// Request bodies.
const http::Model& write_request_model();
const http::Model& read_request_model();
const http::Model& write_many_request_model();

// The tag engine of the application; 503 when the server has none.
tags::TagEngine& engine_of(app::AppState& app);

// The server configuration; 503 when the server has none. Routes ask for it
// before they change the engine, so that a change is never made without the
// file that keeps it.
Json& config_of(app::AppState& app);

// The current value of the tag at `path`, or null when there is no such tag.
Json value_of(tags::TagEngine& engine, const Json& path);

// The caller of a request, resolved once and held by the functions below.
struct Caller {
  const auth::UserView* user = nullptr;
  const auth::AuthManager* auth = nullptr;
  bool may_read(const TagPtr& tag) const;
  bool may_write(const TagPtr& tag) const;
};
Caller caller_of(app::AppState& app, const http::Request& req);

// The caller's full view of a tag (masked when it may not read the tag),
// with non-finite numbers written as null.
std::function<Json(const TagPtr&)> viewer(app::AppState& app, const http::Request& req);
std::function<bool(const TagPtr&)> reader_ok(app::AppState& app, const http::Request& req);

// Throws TagError "forbidden" when the caller fails the write roles of the
// tag at `path` (along its reference chain); nothing for a path naming no tag.
void check_tag_roles(app::AppState& app, const http::Request& req, tags::TagEngine& engine, const Json& path);

// Non-finite numbers anywhere in `v` become null: browsers cannot read
// NaN or Infinity, and one such value must not break a whole answer.
void finite_only(Json& v);

// Checks a path that is about to receive a new tag (`me` empty) or to become
// the path of the tag with id `me`; throws TagError to refuse it.
using PathGuard = std::function<void(const Json& path, std::optional<std::int64_t> me)>;
// The guard of the routes that place many tags (paste, import).
// Cheap per path: it follows the engine's changes while it lives (the engine
// must outlive it).
PathGuard path_guard(tags::TagEngine& engine);

// Runs a change of many tags and saves the definitions when `changed` finds
// changes in its result. When it stops part way with an error, what it had
// already changed is saved before the error goes on (a failed save then is
// only logged), so that the definitions file never lacks a change the
// engine holds.
asio::awaitable<Json> saving_partial_work(app::AppState& app, tags::TagEngine& engine, std::function<Json()> change,
                                          std::function<bool(const Json&)> changed);

// A pasted name free among `taken` (lower-cased names): `base` itself, else
// its stem (a trailing "_" and digits dropped) with "_1", "_2", ...
std::string free_name(const std::unordered_set<std::string>& taken, const std::string& base);

// Runs one change of the tag engine; its refusals (tag errors, invalid
// definitions, values of the wrong type) leave as the HTTP error of `fail`.
TagPtr engine_call(const std::function<TagPtr()>& change);

using tags::lower_starts_with;

// The folder guard of every route that places a tag at `path`: the path may
// not end with "/", no folder above it may be a tag, and it may not be a
// folder that holds tags (letter case ignored). `me` is the id of the tag
// being moved, which never counts. Throws TagError "bad_value" or "conflict".
void folder_clash(const tags::TagEngine& engine, const Json& path, std::optional<std::int64_t> me = std::nullopt);

// Route groups, registered by tags_router in the order of the route table.
void add_list_route(http::Router& r, app::AppState& app);        // GET /tags
void add_write_route(http::Router& r, app::AppState& app);       // POST /tags/write
void add_export_route(http::Router& r, app::AppState& app);      // GET /tags/export
void add_import_route(http::Router& r, app::AppState& app);      // POST /tags/import
void add_expression_test_route(http::Router& r, app::AppState& app);  // POST /tags/expression-test
void add_read_route(http::Router& r, app::AppState& app);        // POST /tags/read
void add_write_many_route(http::Router& r, app::AppState& app);  // POST /tags/write-many
void add_snapshots_route(http::Router& r, app::AppState& app);   // POST /tags/snapshots
void add_create_tag_route(http::Router& r, app::AppState& app);  // POST /tags
void add_copy_route(http::Router& r, app::AppState& app);        // POST /tags/copy
void add_batch_delete_route(http::Router& r, app::AppState& app);  // POST /tags/batch-delete
void add_rename_folder_route(http::Router& r, app::AppState& app);  // POST /tags/rename-folder
void add_batch_update_route(http::Router& r, app::AppState& app);   // POST /tags/batch-update
void add_get_tag_route(http::Router& r, app::AppState& app);     // GET /tags/{path}
void add_update_tag_route(http::Router& r, app::AppState& app);  // PUT /tags/{path}
void add_delete_tag_route(http::Router& r, app::AppState& app);  // DELETE /tags/{path}
void add_scan_class_routes(http::Router& r, app::AppState& app);  // /scan-classes
void add_status_route(http::Router& r, app::AppState& app);     // GET /status
void add_overview_route(http::Router& r, app::AppState& app);   // GET /overview
void add_system_route(http::Router& r, app::AppState& app);     // GET /system
void add_logs_route(http::Router& r);                           // GET /logs
void add_config_routes(http::Router& r, app::AppState& app);    // GET and PUT /config

// The answer of GET /status.
Json server_status(app::AppState& app);
// The answer of GET /system: version and uptime, then the collected record.
Json system_record(app::AppState& app, const Json& collected);
// The answer of GET /config.
Json server_config(app::AppState& app);
// The rows of the log ring after `after` at `level` or above (CRITICAL
// always), the newest `limit` (1 to 5000) of them, and the newest number.
Json recent_logs(const std::vector<log::RingEntry>& ring, std::int64_t after, std::string level,
                 std::int64_t limit);

}  // namespace ox::api::rest_detail
