// Scan classes ("Device Update Rate"): list them with their use, create or
// change a period, delete a class; each change is written back to the main
// configuration file so that it survives a restart.
#include <nlohmann/json.hpp>

#include "orvantix/api/rest/internal.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/config/config.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/tags/engine.hpp"

namespace ox::api::rest_detail {

namespace {

using http::Request;
using http::Response;

const http::Model& scan_class_request_model() {
  static const auto m = http::Model("ScanClassRequest").required("ms", http::FieldType::integer());
  return m;
}

}  // namespace

void add_scan_class_routes(http::Router& r, app::AppState& app) {
  r.get("/scan-classes", [&app](Request&) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     const auto usage = engine.scan_class_usage();
     const std::string def = engine.default_scan_class();
     Json out = Json::array();
     for (const auto& [name, ms] : engine.scan_classes) {
       std::int64_t used = 0;
       for (const auto& [n, count] : usage)
         if (n == name) used = count;
       out.push_back(Json{{"name", name}, {"ms", ms}, {"tags", used}, {"default", name == def}});
     }
     co_return Response::json(out);
   }).name("list_scan_classes").require("read");

  r.put("/scan-classes/{name}", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     // Asked before the engine changes, so that a change is never made
     // without the file that keeps it.
     Json& cfg = config_of(app);
     const std::string name = req.param("name");
     const Json& body = req.body_valid(scan_class_request_model());
     try {
       engine.set_scan_class(Json(name), body["ms"]);
     } catch (const tags::TagError& e) {
       throw fail(e);
     }
     config::save_config(cfg, engine.scan_classes);
     co_return Response::json(Json{{"ok", true}, {"name", name}, {"ms", body["ms"]}});
   })
      .model(scan_class_request_model())
      .name("put_scan_class")
      .require("admin");

  r.delete_("/scan-classes/{name}", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     Json& cfg = config_of(app);
     try {
       engine.delete_scan_class(req.param("name"));
     } catch (const tags::TagError& e) {
       throw fail(e);
     }
     config::save_config(cfg, engine.scan_classes);
     co_return Response::json(Json{{"ok", true}});
   }).name("delete_scan_class").require("admin");
}

}  // namespace ox::api::rest_detail
