// Writing tags: one value, or a list of values one after the other. Each
// completed write is audited as "write", each refused one as "write_denied";
// these are the only audit trace of a tag write.
#include <nlohmann/json.hpp>

#include "orvantix/api/audit/audit_api.hpp"
#include "orvantix/api/rest/internal.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/tags/engine.hpp"

namespace ox::api::rest_detail {

namespace {

using http::Request;
using http::Response;

}  // namespace

void add_write_route(http::Router& r, app::AppState& app) {
  r.post("/tags/write", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     const Json& body = req.body_valid(write_request_model());
     const Json& path = body["path"];
     const Json& value = body["value"];
     // Read before any check, so the record shows what the write replaced.
     Json before = value_of(engine, path);
     TagPtr tag;
     std::optional<tags::TagError> refused;
     try {
       check_tag_roles(app, req, engine, path);
       tag = co_await write_async(engine, path, value);
     } catch (const tags::TagError& e) {
       refused = e;
     }
     if (refused) {
       record(app, req, "write_denied",
              {.target = path.get<std::string>(), .after = value, .detail = refused->message()});
       throw fail(*refused);
     }
     record(app, req, "write", {.target = tag->path, .before = before, .after = value});
     co_return Response::json(Json{{"ok", true}, {"tag", viewer(app, req)(tag)}});
   })
      .model(write_request_model())
      .name("write_tag")
      .require("write_tags");
}

void add_write_many_route(http::Router& r, app::AppState& app) {
  r.post("/tags/write-many", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     const Json body = req.body_valid(write_many_request_model());
     Json results = Json::array();
     bool all_ok = true;
     for (const auto& w : body["writes"]) {
       const Json& path = w["path"];
       const Json& value = w["value"];
       const std::string as_sent = path.get<std::string>();
       Json before = value_of(engine, path);
       std::optional<tags::TagError> refused;
       try {
         check_tag_roles(app, req, engine, path);
         co_await write_async(engine, path, value);
       } catch (const tags::TagError& e) {
         refused = e;
       }
       if (refused) {
         all_ok = false;
         results.push_back(
             Json{{"path", as_sent}, {"ok", false}, {"code", refused->code()}, {"message", refused->message()}});
         record(app, req, "write_denied", {.target = as_sent, .after = value, .detail = refused->message()});
         continue;
       }
       results.push_back(Json{{"path", as_sent}, {"ok", true}});
       record(app, req, "write", {.target = as_sent, .before = before, .after = value});
     }
     co_return Response::json(Json{{"results", std::move(results)}, {"ok", all_ok}});
   })
      .model(write_many_request_model())
      .body_limit(16 * 1024 * 1024)
      .name("write_many")
      .require("write_tags");
}

}  // namespace ox::api::rest_detail
