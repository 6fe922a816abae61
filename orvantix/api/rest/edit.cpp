// Tag definitions: create, change (possibly moving the tag, whose references
// are then followed) and delete one tag, each saved to the tag definitions
// file and recorded in the audit trail; change many at once; and the folder
// guard that keeps tags and folders apart for every route that places a tag.
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "orvantix/api/audit/audit_api.hpp"
#include "orvantix/api/rest/follow.hpp"
#include "orvantix/api/rest/internal.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/tags/derived.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/tags/save.hpp"

namespace ox::api::rest_detail {

namespace {

using http::Request;
using http::Response;

}  // namespace

void folder_clash(const tags::TagEngine& engine, const Json& path, std::optional<std::int64_t> me) {
  const std::string raw = text::strip(tags::path_text(path));
  // Tested before normalising, which would drop the "/" and quietly turn a
  // folder into a tag.
  if (!raw.empty() && raw.back() == '/')
    throw tags::TagError("bad_value",
                         "o caminho da tag não pode terminar em / (escreva o nome da tag depois da pasta)");
  const std::string norm = tags::normalize_path(raw);
  if (norm.empty()) return;  // the engine reports the missing path itself
  const auto [coll, rel] = tags::split_path(norm);

  // Every folder above the tag must not itself be a tag.
  for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    const std::string folder = tags::full_path(coll, std::string_view(rel).substr(0, slash));
    if (const TagPtr* hit = engine.tags_by_path().find(folder); hit != nullptr && (*hit)->id != me)
      throw tags::TagError("conflict", (*hit)->path + " é uma tag: não pode ser pasta de outra tag");
  }
  // The tag must not take the place of a folder that holds tags, whatever
  // the letter case of either.
  const auto [key, tag] = engine.tags_by_path().first_under(
      text::lower(norm), [me](const TagPtr& t) { return t->id == me; });
  if (key != nullptr)
    throw tags::TagError("conflict",
                         "já existe uma pasta " + norm + " (com a tag " + (*tag)->path + "): escolha outro nome");
}

void add_create_tag_route(http::Router& r, app::AppState& app) {
  r.post("/tags", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     config_of(app);
     const Json& body = req.body_json();
     TagPtr tag = engine_call([&] {
       folder_clash(engine, body.value("path", Json()));
       return engine.add_tag(body);
     });
     co_await save_tags(app, engine);
     record(app, req, "config", {.target = tag->path, .detail = "Tag " + tag->path + " criada"});
     co_return Response::json(viewer(app, req)(tag), 201);
   })
      .model(http::Model::free_object("object"))
      .name("create_tag")
      .require("edit_tags");
}

void add_update_tag_route(http::Router& r, app::AppState& app) {
  r.put("/tags/{path:path}", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     config_of(app);
     const std::string path = req.param("path");
     const Json& body = req.body_json();
     Json old_def;
     try {
       old_def = engine.to_def(*engine.get(std::string_view(path)));
     } catch (const tags::TagError&) {
       // The steps below report the missing tag.
     }
     TagPtr tag = engine_call([&] {
       const Json new_path = body.value("path", Json());
       if (text::truthy(new_path)) folder_clash(engine, new_path, engine.get(std::string_view(path))->id);
       return engine.update_tag(Json(path), body);
     });
     co_await save_tags(app, engine);

     const std::string old_path =
         old_def.is_object() ? tags::path_text(old_def.value("path", Json())) : std::string();
     try {
       const Json new_def = engine.to_def(*tag);
       const std::string was = !old_path.empty() && old_path != tags::path_text(new_def.value("path", Json()))
                                   ? " (era " + old_path + ")"
                                   : std::string();
       const std::string diff = old_def.is_object() ? ": " + diff_text(old_def, new_def) : std::string();
       record(app, req, "config", {.target = tag->path, .detail = "Tag " + tag->path + " alterada" + was + diff});
     } catch (const std::exception& e) {
       // The change is made and saved; a missing record must not fail it.
       log::get("orvantix.api").warning("tag {}: registro de auditoria não gravado: {}", tag->path, e.what());
     }

     Json out = viewer(app, req)(tag);
     if (!old_path.empty() && old_path != tag->path)
       out["updated"] = co_await follow_rename(app, Json::array({Json::array({old_path, tag->path})}));
     co_return Response::json(out);
   })
      .model(http::Model::free_object("object"))
      .name("update_tag")
      .require("edit_tags");
}

void add_delete_tag_route(http::Router& r, app::AppState& app) {
  r.delete_("/tags/{path:path}", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     config_of(app);
     TagPtr tag;
     try {
       tag = engine.delete_tag(Json(req.param("path")));
     } catch (const tags::TagError& e) {
       throw fail(e);
     }
     co_await save_tags(app, engine);
     record(app, req, "config", {.target = tag->path, .detail = "Tag " + tag->path + " excluída"});
     co_return Response::json(Json{{"ok", true}, {"path", tag->path}});
   })
      .name("delete_tag")
      .require("edit_tags");
}

}  // namespace ox::api::rest_detail

namespace ox::api::rest_detail {

namespace {

constexpr std::size_t BATCH_MAX = 50000;
constexpr std::size_t BATCH_CHUNK = 500;

Json item_failure(const std::string& path, const std::string& code, const std::string& message) {
  return Json{{"path", path}, {"ok", false}, {"code", code}, {"message", message}};
}

}  // namespace

void add_batch_update_route(http::Router& r, app::AppState& app) {
  r.post("/tags/batch-update", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     config_of(app);
     const Json& body = req.body_json();
     auto changes_it = body.find("changes");
     if (changes_it == body.end() || !changes_it->is_array())
       throw fail(tags::TagError("bad_value", "informe changes: lista de {path, set}"));
     const Json& changes = *changes_it;
     if (changes.size() > BATCH_MAX)
       throw fail(tags::TagError("bad_value", "no máximo 50000 tags por vez"));

     Json out(changes.size(), Json());
     std::size_t done = 0;
     // Where each moved tag was before the batch and where it ended, by tag
     // id: a tag moved twice (A to B, then B to C) gives the one pair A -> C,
     // and two tags swapped through a third path give A -> B and B -> A, which
     // the rename map applies together.
     std::vector<std::pair<std::string, std::string>> moved;
     std::unordered_map<std::int64_t, std::size_t> moved_at;
     struct Member {
       std::size_t index;
       std::string path;
       const Json* set;
     };
     std::vector<Member> members;
     const auto view = viewer(app, req);
     // A failed item changes nothing and the others still run; an error of
     // another kind would leave the items before it applied but unsaved, so
     // every failure of an item stays with that item.
     auto per_item = [&](std::size_t i, const std::string& path, const std::function<void()>& step) {
       try {
         step();
       } catch (const Error& e) {
         out[i] = item_failure(path, e.code().empty() ? "invalid" : e.code(), e.message());
       } catch (const std::invalid_argument& e) {
         out[i] = item_failure(path, "invalid", e.what());
       } catch (const nlohmann::json::exception& e) {
         out[i] = item_failure(path, "invalid", e.what());
       }
     };
     // A long batch gives the loop back between chunks, so scans, requests
     // and WebSockets go on while it runs. Each chunk is one bulk block:
     // dependants are recalculated once per chunk and no deferral outlives
     // a pause.
     for (std::size_t start = 0; start < changes.size(); start += BATCH_CHUNK) {
       if (start > 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
       auto scope = engine.derived->bulk_changes();
       for (std::size_t i = start; i < std::min(changes.size(), start + BATCH_CHUNK); ++i) {
         const Json& item = changes[i];
         const std::string path = item.is_object() ? tags::path_text(item.value("path", Json())) : std::string();
         const Json* set = item.is_object() && item.contains("set") ? &item["set"] : nullptr;
         if (path.empty() || set == nullptr || !set->is_object()) {
           out[i] = item_failure(path, "bad_request", "item sem path ou set");
           continue;
         }
         per_item(i, path, [&] {
           const TagPtr tag = engine.get(std::string_view(path));
           if (tag->instance && !tag->instance->empty() && engine.instances().find(*tag->instance) != nullptr) {
             members.push_back({i, path, set});
             return;
           }
           // The same guard as for one tag: no tag where a folder is, no
           // folder made of a tag.
           const Json new_path = set->value("path", Json());
           if (text::truthy(new_path)) folder_clash(engine, new_path, tag->id);
           const std::string was = tag->path;
           const TagPtr changed = engine.update_tag(Json(path), *set);
           out[i] = Json{{"path", path}, {"ok", true}, {"tag", view(changed)}};
           ++done;
           if (changed->path != was) {
             auto [at, fresh] = moved_at.try_emplace(changed->id, moved.size());
             if (fresh)
               moved.emplace_back(was, changed->path);
             else
               moved[at->second].second = changed->path;
           }
         });
       }
     }
     // Members of UDT instances go last, all in one call, so that each
     // instance is rebuilt once however many of its members change. They are
     // looked up again: the batch may have paused since they were seen.
     if (!members.empty()) {
       auto scope = engine.derived->bulk_changes();
       std::vector<std::pair<TagPtr, Json>> pairs;
       std::vector<const Member*> live;
       pairs.reserve(members.size());
       for (const Member& m : members)
         per_item(m.index, m.path, [&] {
           pairs.emplace_back(engine.get(std::string_view(m.path)), *m.set);
           live.push_back(&m);
         });
       const auto outcomes = engine.update_members(pairs);
       for (std::size_t k = 0; k < live.size(); ++k) {
         const Member& m = *live[k];
         per_item(m.index, m.path, [&] {
           if (outcomes[k].error) std::rethrow_exception(outcomes[k].error);
           out[m.index] = Json{{"path", m.path}, {"ok", true}, {"tag", view(outcomes[k].tag)}};
           ++done;
         });
       }
     }
     if (done > 0) co_await save_tags(app, engine);
     Json answer{{"results", std::move(out)}, {"ok", done == changes.size()}, {"saved", done}};
     Json pairs = Json::array();
     for (const auto& [from, to] : moved)
       if (from != to) pairs.push_back(Json::array({from, to}));
     if (!pairs.empty()) answer["updated"] = co_await follow_rename(app, pairs);
     co_return Response::json(answer);
   })
      .model(http::Model::free_object("object"))
      .body_limit(64 * 1024 * 1024)  // up to 50000 changed definitions
      .name("batch_update")
      .require("edit_tags");
}

}  // namespace ox::api::rest_detail

namespace ox::api {

asio::awaitable<void> save_tags(app::AppState& app, const tags::TagEngine& engine) {
  if (app.tags_saver != nullptr) {
    co_await app.tags_saver->save();
    co_return;
  }
  static const Json no_config = Json::object();
  tags::save_tags(app.config ? *app.config : no_config, engine);
}

}  // namespace ox::api
