// Renaming a folder of the tag tree: every tag under it moves to the same
// place under the new name, all or nothing, then the references to the moved
// tags are followed.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "orvantix/api/rest_follow.hpp"
#include "orvantix/api/rest_internal.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/text.hpp"

namespace ox::api::rest_detail {

namespace {

using http::Request;
using http::Response;

[[noreturn]] void refuse(const char* code, std::string message) { throw fail(tags::TagError(code, std::move(message))); }

std::string strip_slashes(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == '/') ++b;
  while (e > b && s[e - 1] == '/') --e;
  return std::string(s.substr(b, e - b));
}

// The moves made so far, undone from the last to the first. A move that
// cannot be undone is logged and the others are still undone; the caller
// learns which paths stay moved.
std::vector<std::string> undo_moves(tags::TagEngine& engine, const Json& done) {
  std::vector<std::string> stuck;
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    const Json& old_path = (*it)[0];
    const Json& new_path = (*it)[1];
    try {
      engine.update_tag(new_path, Json{{"path", old_path}});
    } catch (const std::exception& e) {
      ox::log::get("orvantix.api")
          .error("renomear pasta: não foi possível voltar {} para {}: {}", new_path.get<std::string>(),
                 old_path.get<std::string>(), e.what());
      stuck.push_back(new_path.get<std::string>());
    }
  }
  return stuck;
}

}  // namespace

void add_rename_folder_route(http::Router& r, app::AppState& app) {
  r.post("/tags/rename-folder", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     config_of(app);
     const Json& body = req.body_json();
     const auto [coll_written, frel] = tags::split_path(tags::path_text(body.value("folder", Json())));
     // Blanks, then slashes, then the blanks the slashes enclosed: the name is
     // one clean segment or nothing.
     const std::string name = text::strip(strip_slashes(text::strip(tags::path_text(body.value("name", Json())))));

     const auto coll_found = engine.collections ? engine.collections->find(coll_written) : std::nullopt;
     if (!coll_found) refuse("not_found", "collection não encontrado: " + coll_written);
     const std::string& coll = *coll_found;
     if (frel.empty() || coll == tags::SYSTEM_COLLECTION || text::truthy(engine.collections->remote(coll)))
       refuse("read_only", "esta pasta não pode ser renomeada");
     // The name must also pass the segment rule of tag paths: a name the
     // engine would refuse is refused here, before anything moves.
     if (name.empty() || name.find_first_of("/[]") != std::string::npos || !tags::path_re_match(name))
       refuse("bad_value", "nome de pasta inválido");

     const auto slash = frel.rfind('/');
     const std::string parent = slash == std::string::npos ? std::string() : frel.substr(0, slash);
     const std::string new_rel = parent.empty() ? name : parent + "/" + name;
     const std::string src = tags::full_path(coll, frel) + "/";
     const std::string dst = tags::full_path(coll, new_rel);

     const std::vector<TagPtr> all = engine.all_tags();
     if (text::lower(new_rel) != text::lower(frel)) {
       const std::string dst_lower = text::lower(dst);
       for (const TagPtr& t : all) {
         if (!lower_starts_with(t->path, dst_lower)) continue;  // most tags stop here
         const std::string p = text::lower(t->path);
         if (p == dst_lower || p.starts_with(dst_lower + "/"))
           throw fail(tags::TagError("conflict", "já existe " + name + " nesta pasta"));
       }
     }

     // UDT instances move as a whole with their members, which needs the
     // instance half of the engine; until it can move them, a folder that is
     // or holds an instance is refused before anything moves.
     bool holds_instance = engine.instances.find(tags::full_path(coll, frel)) != nullptr;
     for (const auto& [key, record] : engine.instances) holds_instance = holds_instance || key.starts_with(src);
     if (holds_instance) refuse("read_only", "a pasta tem instâncias de UDT, que não podem ser movidas por aqui");

     std::vector<std::pair<std::string, std::string>> moves;
     for (const TagPtr& t : all) {
       if (!t->path.starts_with(src) || (t->instance && !t->instance->empty())) continue;
       moves.emplace_back(t->path, dst + "/" + t->path.substr(src.size()));
     }
     for (const auto& [old_path, new_path] : moves) {
       const TagPtr t = engine.get(std::string_view(old_path));
       if (t->kind == tags::SYSTEM_KIND || t->kind == tags::REMOTE_KIND)
         refuse("read_only", "a pasta tem tags que não podem ser alteradas");
     }

     Json done = Json::array();
     // All or nothing, whatever stopped the moves: those made are undone.
     auto undo_all = [&] {
       const std::vector<std::string> stuck = undo_moves(engine, done);
       if (!stuck.empty())
         throw Error("internal_error",
                     fmt::format("pasta renomeada só em parte: não foi possível desfazer {}", fmt::join(stuck, ", ")),
                     500);
     };
     try {
       for (const auto& [old_path, new_path] : moves) {
         engine.update_tag(Json(old_path), Json{{"path", new_path}});
         done.push_back(Json::array({old_path, new_path}));
       }
     } catch (const std::exception& e) {
       undo_all();
       throw fail(e);
     }
     // A rename the file cannot keep is not kept in memory either: after a
     // restart the folder would be back where it was.
     if (!done.empty()) {
       try {
         save_tags(app, engine);
       } catch (const std::exception&) {
         undo_all();
         throw;
       }
     }
     Json updated = co_await follow_rename(app, done);
     co_return Response::json(Json{{"renamed", std::move(done)}, {"folder", dst}, {"updated", std::move(updated)}});
   })
      .model(http::Model::free_object("object"))
      .name("rename_folder")
      .require("edit_tags");
}

}  // namespace ox::api::rest_detail
