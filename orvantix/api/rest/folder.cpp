// Renaming a folder of the tag tree: every tag and UDT instance under it
// moves to the same place under the new name (a folder that is an instance
// moves as that instance), all or nothing, then the references to the moved
// tags are followed.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "orvantix/api/rest/follow.hpp"
#include "orvantix/api/rest/internal.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/base/text.hpp"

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

using MemberMap = tags::TagEngine::MemberMap;

// The rename pairs of an instance's members: each member name held before
// and after the move, from its old path to its new one, in the old order.
void member_pairs(const MemberMap& before, const MemberMap& after, Json& out) {
  for (const auto& [name, old_tag] : before) {
    const auto hit = std::find_if(after.begin(), after.end(), [&](const auto& m) { return m.first == name; });
    if (hit != after.end()) out.push_back(Json::array({old_tag->path, hit->second->path}));
  }
}

// Moves one instance with its members; the pairs of its members are added
// to `done`, and the instance's new path returned.
std::string move_instance(tags::TagEngine& engine, const std::string& from, const std::string& to, Json& done) {
  const MemberMap before = engine.instance_tags(Json(from));
  const auto rec = engine.update_instance(Json(from), Json{{"path", to}});
  const std::string moved = (*rec)["path"].get<std::string>();
  member_pairs(before, engine.instance_tags(Json(moved)), done);
  return moved;
}

// The moves made so far, undone from the last to the first: the plain tags,
// then the instances, whose members return with them. A move that cannot be
// undone is logged and the others are still undone; the caller learns which
// paths stay moved.
std::vector<std::string> undo_moves(tags::TagEngine& engine, const Json& done,
                                    const std::vector<std::pair<std::string, std::string>>& inst_done) {
  std::vector<std::string> stuck;
  auto log_stuck = [&](const std::string& from, const std::string& to, const char* what) {
    ox::log::get("orvantix.api").error("renomear pasta: não foi possível voltar {} para {}: {}", from, to, what);
    stuck.push_back(from);
  };
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    const std::string old_path = (*it)[0].get<std::string>();
    const std::string new_path = (*it)[1].get<std::string>();
    const bool member = std::any_of(inst_done.begin(), inst_done.end(),
                                    [&](const auto& m) { return new_path.starts_with(m.second + "/"); });
    if (member) continue;
    try {
      engine.update_tag(Json(new_path), Json{{"path", old_path}});
    } catch (const std::exception& e) {
      log_stuck(new_path, old_path, e.what());
    }
  }
  for (auto it = inst_done.rbegin(); it != inst_done.rend(); ++it) {
    try {
      engine.update_instance(Json(it->second), Json{{"path", it->first}});
    } catch (const std::exception& e) {
      log_stuck(it->second, it->first, e.what());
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

     Json done = Json::array();
     std::vector<std::pair<std::string, std::string>> inst_done;
     // All or nothing, whatever stopped the moves: those made are undone.
     auto undo_all = [&] {
       const std::vector<std::string> stuck = undo_moves(engine, done, inst_done);
       if (!stuck.empty())
         throw Error("internal_error",
                     fmt::format("pasta renomeada só em parte: não foi possível desfazer {}", fmt::join(stuck, ", ")),
                     500);
     };
     // A rename the file cannot keep is not kept in memory either: after a
     // restart the folder would be back where it was.
     // (Named, and awaited at once: its captures outlive the call.)
     auto save_or_undo = [&]() -> asio::awaitable<void> {
       std::exception_ptr failed;
       try {
         co_await save_tags(app, engine);
       } catch (const std::exception&) {
         failed = std::current_exception();
       }
       if (failed) {
         undo_all();
         std::rethrow_exception(failed);
       }
     };

     // The folder is itself an instance: the instance moves, and its members
     // with it.
     if (const auto* inst = engine.instances().find(tags::full_path(coll, frel))) {
       const std::string from = (**inst)["path"].get<std::string>();
       try {
         inst_done.emplace_back(from, move_instance(engine, from, dst, done));
       } catch (const std::exception& e) {
         // A refused move leaves the instance as it was.
         throw fail(e);
       }
       co_await save_or_undo();
       Json updated = co_await follow_rename(app, done);
       co_return Response::json(Json{{"renamed", std::move(done)}, {"folder", dst}, {"updated", std::move(updated)}});
     }

     // Instances under the folder move whole; their members are not moved
     // one by one.
     std::vector<std::pair<std::string, std::string>> inst_moves;
     for (const auto& [key, record] : engine.instances())
       if (key.starts_with(src)) inst_moves.emplace_back(key, dst + "/" + key.substr(src.size()));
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

     try {
       for (const auto& [old_path, new_path] : inst_moves)
         inst_done.emplace_back(old_path, move_instance(engine, old_path, new_path, done));
       for (const auto& [old_path, new_path] : moves) {
         engine.update_tag(Json(old_path), Json{{"path", new_path}});
         done.push_back(Json::array({old_path, new_path}));
       }
     } catch (const std::exception& e) {
       undo_all();
       throw fail(e);
     }
     if (!done.empty()) co_await save_or_undo();
     Json updated = co_await follow_rename(app, done);
     co_return Response::json(Json{{"renamed", std::move(done)}, {"folder", dst}, {"updated", std::move(updated)}});
   })
      .model(http::Model::free_object("object"))
      .name("rename_folder")
      .require("edit_tags");
}

}  // namespace ox::api::rest_detail
