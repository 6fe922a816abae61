// The variable routes of the devices API: list, current values, create,
// save the whole table, read, change and delete one variable. The views of
// variables hide the values that the caller may not read through the tags
// the variable feeds.
#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "orvantix/devices/variables_edit.hpp"
#include "orvantix/api/devices/internal.hpp"
#include "orvantix/api/rest/internal.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/tags/snapshots.hpp"

namespace ox::api::devices_detail {

namespace {

using http::Request;
using http::Response;

constexpr std::size_t MAX_VALUE_NAMES = 500;

}  // namespace

Json variable_view(tags::TagEngine& engine, const tags::Variable& var, const rest_detail::Caller& caller) {
  const auto fed = engine.var_tags(var);
  Json view = var.snapshot();
  Json paths = Json::array();
  bool readable = true;
  for (const auto& t : fed) {
    paths.push_back(t->path);
    // One tag the caller may not read hides the variable: its value is that
    // tag's value.
    if (readable && !caller.may_read(t)) readable = false;
  }
  view["tags"] = std::move(paths);
  if (!readable) view = tags::mask_snapshot(view);
  rest_detail::finite_only(view);
  return view;
}

void add_variable_routes(http::Router& r, const ApiPtr& api) {
  r.get("/{name}/variables", [api](Request& req) -> asio::awaitable<Response> {
     const std::string name = get_device(*api, req.param("name")).name;
     auto& engine = api->engine();
     const auto caller = rest_detail::caller_of(api->app, req);
     Json out = Json::array();
     for (const auto& v : engine.device_variables(name)) out.push_back(variable_view(engine, *v, caller));
     co_return Response::json(out);
   })
      .name("list_variables")
      .require("read");

  r.post("/{name}/variables/values", [api](Request& req) -> asio::awaitable<Response> {
     const std::string name = get_device(*api, req.param("name")).name;
     auto& engine = api->engine();
     const Json& body = req.body_json();
     if (!body.is_object() || !body.contains("names") || !body["names"].is_array())
       throw err(400, "bad_value", "names deve ser uma lista de nomes de variáveis");
     const auto caller = rest_detail::caller_of(api->app, req);
     Json rows = Json::array();
     std::size_t n = 0;
     for (const Json& el : body["names"]) {
       if (n++ == MAX_VALUE_NAMES) break;
       const std::string wanted = tags::normalize_rel(el.is_string() ? el.get<std::string>() : json::py_str(el));
       const tags::VariablePtr* var = engine.variables().find(tags::VariableKey{name, wanted});
       if (!var) continue;
       const Json view = variable_view(engine, **var, caller);
       rows.push_back(Json{{"name", view.value("name", Json())},
                           {"value", view.value("value", Json())},
                           {"quality", view.value("quality", Json())},
                           {"error", view.value("error", Json())},
                           {"timestamp", view.value("timestamp", Json())}});
     }
     co_return Response::json(Json{{"values", std::move(rows)}});
   })
      .model(http::Model::free_object())
      .name("variable_values")
      .require("read");

  r.post("/{name}/variables", [api](Request& req) -> asio::awaitable<Response> {
     const std::string name = get_device(*api, req.param("name")).name;
     auto& engine = api->engine();
     Json d = req.body_json();
     const bool create_tag = flag(d, "create_tag", true);
     d.erase("create_tag");
     devices::AddedVariable added;
     try {
       added = devices::add_variable(engine, name, d, create_tag);
     } catch (const tags::TagError& e) {
       throw tag_err(e);
     } catch (const std::invalid_argument& e) {
       throw tag_err(e);
     }
     if (!added.tags.empty()) co_await save_tags(api->app, engine);
     const auto caller = rest_detail::caller_of(api->app, req);
     Json paths = Json::array();
     for (const auto& t : added.tags) paths.push_back(t->path);
     Json out = Json::object();
     out["variable"] = variable_view(engine, *added.variable, caller);
     out["tag"] = added.tags.empty() ? Json() : rest_detail::viewer(api->app, req)(added.tags.front());
     out["tags"] = std::move(paths);
     co_return Response::json(out, 201);
   })
      .model(http::Model::free_object())
      .name("create_variable")
      .require("edit_devices");

  r.put("/{name}/variables", [api](Request& req) -> asio::awaitable<Response> {
     const std::string name = get_device(*api, req.param("name")).name;
     auto& engine = api->engine();
     const Json& body = req.body_json();
     const Json rows = body.value("variables", Json());
     Json counts;
     try {
       counts = devices::set_device_variables(engine, name, rows, flag(body, "delete_tags", true));
     } catch (const tags::TagError& e) {
       throw tag_err(e);
     } catch (const std::invalid_argument& e) {
       throw tag_err(e);
     }
     co_await save_tags(api->app, engine);
     const auto caller = rest_detail::caller_of(api->app, req);
     Json views = Json::array();
     for (const auto& v : engine.device_variables(name)) views.push_back(variable_view(engine, *v, caller));
     counts["variables"] = std::move(views);
     co_return Response::json(counts);
   })
      .model(http::Model::free_object())
      .body_limit(16 * 1024 * 1024)  // a device's whole variable table
      .name("save_variables")
      .require("edit_devices");

  add_write_route(r, api);  // POST /{name}/write

  r.get("/{name}/variables/{var:path}", [api](Request& req) -> asio::awaitable<Response> {
     const std::string name = get_device(*api, req.param("name")).name;
     auto& engine = api->engine();
     tags::VariablePtr var;
     try {
       var = engine.get_variable(name, req.param("var"));
     } catch (const tags::TagError& e) {
       throw tag_err(e);
     }
     co_return Response::json(variable_view(engine, *var, rest_detail::caller_of(api->app, req)));
   })
      .name("get_variable")
      .require("read");

  r.put("/{name}/variables/{var:path}", [api](Request& req) -> asio::awaitable<Response> {
     const std::string name = get_device(*api, req.param("name")).name;
     auto& engine = api->engine();
     tags::VariablePtr var;
     try {
       var = devices::update_variable(engine, name, req.param("var"), req.body_json());
     } catch (const tags::TagError& e) {
       throw tag_err(e);
     } catch (const std::invalid_argument& e) {
       throw tag_err(e);
     }
     co_await save_tags(api->app, engine);
     co_return Response::json(variable_view(engine, *var, rest_detail::caller_of(api->app, req)));
   })
      .model(http::Model::free_object())
      .name("update_variable")
      .require("edit_devices");

  r.delete_("/{name}/variables/{var:path}", [api](Request& req) -> asio::awaitable<Response> {
     const std::string name = get_device(*api, req.param("name")).name;
     auto& engine = api->engine();
     const bool delete_tags = req.query_bool("delete_tags", true);
     std::vector<std::string> paths;
     try {
       paths = devices::delete_variable(engine, name, req.param("var"), delete_tags);
     } catch (const tags::TagError& e) {
       throw tag_err(e);
     }
     // Only the tags really deleted are reported: UDT instance members and
     // every tag kept without source are still there.
     Json deleted = Json::array();
     for (const auto& p : paths)
       if (!engine.tags_by_path().contains(p)) deleted.push_back(p);
     if (!deleted.empty()) co_await save_tags(api->app, engine);
     co_return Response::json(Json{{"ok", true}, {"tags", std::move(deleted)}, {"tags_excluidas", delete_tags}});
   })
      .name("delete_variable")
      .require("edit_devices");
}

}  // namespace ox::api::devices_detail
