// Reading tags: the listing, reads of many values, snapshots by id or path
// and one tag with its stored definition. Every value shown passes the
// caller's read roles.
#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "orvantix/api/rest/internal.hpp"
#include "orvantix/async/blocking.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/snapshots.hpp"
#include "orvantix/base/text.hpp"

namespace ox::api::rest_detail {

namespace {

using http::Request;
using http::Response;

constexpr std::size_t SNAPSHOT_REFS_MAX = 50000;

// Text form of a reference that is neither an integer nor a text.
std::string ref_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return ox::json::py_str(v);
}

}  // namespace

void add_list_route(http::Router& r, app::AppState& app) {
  r.get("/tags", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     const bool system = req.query_bool("system", true);
     const bool lite = req.query_bool("lite", false);
     const std::string collection = req.query_or("collection", "");
     std::optional<std::string> only;
     if (!collection.empty()) {
       only = engine.collections ? engine.collections->find(collection) : std::nullopt;
       if (!only) throw fail(tags::TagError("not_found", "collection não encontrado: " + collection));
     }
     const Caller caller = caller_of(app, req);

     auto all = engine.all_tags();
     std::vector<std::pair<std::string, TagPtr>> keyed;
     keyed.reserve(all.size());
     for (auto& t : all) {
       if (!system && t->kind == tags::SYSTEM_KIND) continue;
       if (only && t->collection() != *only) continue;
       keyed.emplace_back(ox::text::lower(t->path), std::move(t));
     }
     // Byte order of UTF-8 is code-point order.
     std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

     Json out = Json::array();
     out.get_ref<Json::array_t&>().reserve(keyed.size());
     for (const auto& [key, tag] : keyed) {
       Json snap = lite ? tag->lite_snapshot() : tag->snapshot();
       if (!caller.may_read(tag)) snap = tags::mask_snapshot(snap);
       out.push_back(std::move(snap));
     }
     // The snapshots are taken on the loop; writing several megabytes of
     // text (and freeing the objects) would hold up the scans, so a worker
     // does it.
     auto text = [out = std::move(out)]() mutable {
       finite_only(out);
       std::string body = ox::json::dump_compact(out);
       out = Json();
       return body;
     };
     std::string body = app.workers != nullptr ? co_await ox::run_blocking(*app.workers, std::move(text)) : text();
     co_return Response::json_text(std::move(body));
   }).name("list_tags").require("read");
}

void add_read_route(http::Router& r, app::AppState& app) {
  r.post("/tags/read", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     const Json& body = req.body_valid(read_request_model());
     const auto may_read = reader_ok(app, req);
     Json values = Json::array();
     for (const auto& p : body["paths"]) {
       const std::string text = p.get<std::string>();
       TagPtr tag;
       try {
         tag = engine.get(std::string_view(text));
       } catch (const tags::TagError& e) {
         values.push_back(Json{{"path", text}, {"error", e.code()}, {"message", e.message()}});
         continue;
       }
       if (!may_read(tag)) {
         values.push_back(Json{{"path", tag->path},
                               {"value", nullptr},
                               {"quality", "Bad"},
                               {"timestamp", tag->timestamp},
                               {"error", "forbidden"},
                               {"message", "seu perfil não pode ler " + tag->path}});
         continue;
       }
       Json entry{{"path", tag->path},
                  {"value", tag->value},
                  {"quality", tags::to_string(tag->quality)},
                  {"timestamp", tag->timestamp}};
       finite_only(entry);
       values.push_back(std::move(entry));
     }
     co_return Response::json(Json{{"values", std::move(values)}});
   })
      .model(read_request_model())
      .name("read_tags")
      .require("read");
}

void add_snapshots_route(http::Router& r, app::AppState& app) {
  r.post("/tags/snapshots", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     const Json& body = req.body_json();
     const auto view = viewer(app, req);
     std::vector<const Json*> refs;
     for (const char* key : {"ids", "paths"}) {
       auto it = body.find(key);
       // Anything but a list contributes nothing.
       if (it == body.end() || !it->is_array()) continue;
       for (const auto& x : *it) {
         if (refs.size() >= SNAPSHOT_REFS_MAX) break;
         refs.push_back(&x);
       }
     }
     Json out = Json::array();
     std::unordered_set<std::int64_t> seen;
     for (const Json* ref : refs) {
       TagPtr tag;
       try {
         if (ref->is_number_integer())
           tag = engine.get(ref->get<std::int64_t>());
         else
           tag = engine.get(std::string_view(ref_text(*ref)));
       } catch (const tags::TagError&) {
         continue;
       }
       if (!tag || !seen.insert(tag->id).second) continue;
       out.push_back(view(tag));
     }
     co_return Response::json(out);
   })
      .model(http::Model::free_object("object"))
      .body_limit(16 * 1024 * 1024)  // up to 50000 references
      .name("tag_snapshots")
      .require("read");
}

void add_get_tag_route(http::Router& r, app::AppState& app) {
  r.get("/tags/{path:path}", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     const std::string path = req.param("path");
     TagPtr tag;
     try {
       // Always a path, also when the text is made of digits.
       tag = engine.get(std::string_view(path));
     } catch (const tags::TagError& e) {
       throw fail(e);
     }
     const Caller caller = caller_of(app, req);
     const bool readable = caller.may_read(tag);
     Json out = tag->snapshot();
     if (!readable) out = tags::mask_snapshot(out);
     finite_only(out);
     Json def = engine.to_def(*tag);
     // The stored initial value is as secret as the current one.
     if (!readable && def.is_object()) {
       if (def.contains("value")) def["value"] = nullptr;
       if (def.contains("default_value")) def["default_value"] = nullptr;
     }
     finite_only(def);
     out["definition"] = std::move(def);
     co_return Response::json(out);
   }).name("get_tag").require("read");
}

}  // namespace ox::api::rest_detail
