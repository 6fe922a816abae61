// The tag API frame: the route table in its order, the request models, the
// error mapping and the helpers the handlers share.
#include "orvantix/api/rest/rest.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvantix/api/rest/internal.hpp"
#include "orvantix/api/security.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/auth/model.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/http/errors.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/snapshots.hpp"
#include "orvantix/base/text.hpp"

namespace ox::api {

Error fail(const std::exception& e) { return http::refusal(e); }

asio::awaitable<std::shared_ptr<tags::Tag>> write_async(tags::TagEngine& engine, const Json& ref, const Json& value) {
  co_return co_await engine.write_async(ref, value);
}

namespace rest_detail {

using http::FieldType;

const http::Model& write_request_model() {
  static const auto m =
      http::Model("WriteRequest").required("path", FieldType::string()).required("value", FieldType::any().or_null());
  return m;
}

const http::Model& read_request_model() {
  static const auto m = http::Model("ReadRequest").required("paths", FieldType::list_of(FieldType::string()));
  return m;
}

const http::Model& write_many_request_model() {
  static const auto m = http::Model("WriteManyRequest")
                            .required("writes", FieldType::list_of(FieldType::of(write_request_model())));
  return m;
}

tags::TagEngine& engine_of(app::AppState& app) {
  if (app.engine == nullptr) throw Error("unavailable", "tag engine indisponível");
  return *app.engine;
}

TagPtr engine_call(const std::function<TagPtr()>& change) {
  try {
    return change();
  } catch (const tags::TagError& e) {
    throw fail(e);
  } catch (const std::invalid_argument& e) {
    throw fail(e);  // an invalid definition
  } catch (const nlohmann::json::type_error& e) {
    // A member of the request's definition of the wrong type: the caller's
    // value, unlike a type error of the server's own records.
    throw fail(std::invalid_argument(e.what()));
  }
}

Json& config_of(app::AppState& app) {
  if (app.config == nullptr) throw Error("unavailable", "configuração indisponível");
  return *app.config;
}

Json value_of(tags::TagEngine& engine, const Json& path) {
  try {
    return engine.get(path)->value;
  } catch (const tags::TagError&) {
    return nullptr;  // no such tag
  }
}

namespace {

template <class Pick>
bool chain_ok(const Caller& c, const TagPtr& tag, Pick pick, bool write) {
  if (c.auth == nullptr) return true;
  const auto chain = tags::write_chain(tag);
  std::vector<const auth::RoleList*> lists;
  lists.reserve(chain.size());
  for (const auto& t : chain) lists.push_back(&pick(*t));
  const auth::RoleChain roles(lists.data(), lists.size());
  return write ? c.auth->tag_roles_ok(c.user, roles) : c.auth->can_read_tag(c.user, roles);
}

}  // namespace

bool Caller::may_read(const TagPtr& tag) const {
  return chain_ok(*this, tag, [](const tags::Tag& t) -> const auth::RoleList& { return t.read_roles; }, false);
}

bool Caller::may_write(const TagPtr& tag) const {
  return chain_ok(*this, tag, [](const tags::Tag& t) -> const auth::RoleList& { return t.write_roles; }, true);
}

Caller caller_of(app::AppState& app, const http::Request& req) {
  Caller c;
  c.auth = app.auth;
  // The route's permission check resolved the user already; reuse it so a
  // request costs one session lookup.
  c.user = req.user_as<auth::UserView>();
  return c;
}

void finite_only(Json& v) {
  if (v.is_number_float()) {
    if (!std::isfinite(v.get<double>())) v = nullptr;
  } else if (v.is_structured()) {
    for (auto& x : v) finite_only(x);
  }
}

std::function<Json(const TagPtr&)> viewer(app::AppState& app, const http::Request& req) {
  Caller c = caller_of(app, req);
  return [c](const TagPtr& tag) {
    Json snap = tag->snapshot();
    if (!c.may_read(tag)) snap = tags::mask_snapshot(snap);
    finite_only(snap);
    return snap;
  };
}

std::function<bool(const TagPtr&)> reader_ok(app::AppState& app, const http::Request& req) {
  Caller c = caller_of(app, req);
  return [c](const TagPtr& tag) { return c.may_read(tag); };
}

void check_tag_roles(app::AppState& app, const http::Request& req, tags::TagEngine& engine, const Json& path) {
  TagPtr tag;
  try {
    tag = engine.get(path);
  } catch (const tags::TagError&) {
    return;  // the write itself reports the missing tag
  }
  if (!caller_of(app, req).may_write(tag))
    throw tags::TagError("forbidden", "seu perfil não pode escrever em " + tag->path);
}

}  // namespace rest_detail

http::Router tags_router(app::AppState& app) {
  using namespace rest_detail;
  http::Router r("/api");
  // The table in its order: every fixed path under /tags/ before the routes
  // on /tags/{path}. Groups not listed here are not built yet.
  add_status_route(r, app);                    // GET /status
  add_overview_route(r, app);                  // GET /overview
  add_system_route(r, app);                    // GET /system
  add_list_route(r, app);                      // GET /tags
  add_export_route(r, app);                    // GET /tags/export
  add_import_route(r, app);                    // POST /tags/import
  add_create_tag_route(r, app);                // POST /tags
  add_write_route(r, app);                     // POST /tags/write
  add_expression_test_route(r, app);           // POST /tags/expression-test
  add_read_route(r, app);                      // POST /tags/read
  add_write_many_route(r, app);                // POST /tags/write-many
  add_snapshots_route(r, app);                 // POST /tags/snapshots
  add_copy_route(r, app);                      // POST /tags/copy
  add_batch_delete_route(r, app);              // POST /tags/batch-delete
  add_rename_folder_route(r, app);             // POST /tags/rename-folder
  add_batch_update_route(r, app);              // POST /tags/batch-update
  add_get_tag_route(r, app);                   // GET /tags/{path}
  add_update_tag_route(r, app);                // PUT /tags/{path}
  add_delete_tag_route(r, app);                // DELETE /tags/{path}
  add_scan_class_routes(r, app);               // GET /scan-classes, PUT and DELETE /scan-classes/{name}
  add_logs_route(r);                           // GET /logs
  add_config_routes(r, app);                   // GET and PUT /config
  return r;
}

}  // namespace ox::api
