// Many tags at once: the batch delete of a selection of the tag tree and the
// paste of copied tags, folders and UDT instances under free names. Each runs
// to its end without yielding, reports item by item and saves the tag
// definitions once when something changed.
#include <unicode/uchar.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "orvantix/api/rest/internal.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/derived.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/tags/tag_transfer.hpp"
#include "orvantix/base/text.hpp"

namespace ox::api::rest_detail {

namespace {

using http::Request;
using http::Response;

// The elements of a list member of a request body; absent and false-like
// values are the empty list. Anything else that is not a list is refused
// rather than walked character by character.
const Json& list_member(const Json& body, const char* key) {
  static const Json empty = Json::array();
  auto it = body.find(key);
  if (it == body.end() || !text::truthy(*it)) return empty;
  if (!it->is_array()) throw Error("bad_value", std::string(key) + " deve ser uma lista", 400);
  return *it;
}

// The text form of a list element: a text as it is, anything else as the
// reference runtime writes it (5 -> "5", so a number names a path, never an id).
std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : json::py_str(v); }

Json error_entry(const std::string& path, const tags::TagError& e) {
  return Json{{"path", path}, {"code", e.code()}, {"message", e.message()}};
}

std::size_t member_count(tags::TagEngine& engine, const std::string& instance) {
  return engine.instance_tags(Json(instance)).size();
}

bool is_system_or_remote(const tags::Tag& t) { return t.kind == tags::SYSTEM_KIND || t.kind == tags::REMOTE_KIND; }

// --- paste names -------------------------------------------------------------------

bool is_decimal_digit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; }

// `base` without a trailing "_" + digits; `base` itself when that leaves nothing.
std::string stem_of(const std::string& base) {
  std::size_t end = base.size();
  std::size_t i = 0;
  std::size_t underscore = std::string::npos;
  bool digits_after = false;
  // Walk forward to find the last "_" followed only by decimal digits.
  while (i < end) {
    char32_t cp = 0;
    std::size_t len = text::decode_utf8(base, i, cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    if (cp == U'_') {
      underscore = i;
      digits_after = false;
    } else if (underscore != std::string::npos && is_decimal_digit(cp)) {
      digits_after = true;
    } else {
      underscore = std::string::npos;
    }
    i += len;
  }
  if (underscore == std::string::npos || !digits_after || underscore == 0) return base;
  return base.substr(0, underscore);
}

}  // namespace

std::string free_name(const std::unordered_set<std::string>& taken, const std::string& base) {
  if (!taken.contains(text::lower(base))) return base;
  const std::string stem = stem_of(base);
  for (std::int64_t n = 1;; ++n) {
    std::string name = stem + "_" + std::to_string(n);
    if (!taken.contains(text::lower(name))) return name;
  }
}

asio::awaitable<Json> saving_partial_work(app::AppState& app, tags::TagEngine& engine, std::function<Json()> change,
                                          std::function<bool(const Json&)> changed) {
  const auto version = engine.tags_by_id().version();
  std::exception_ptr failure;
  Json result;
  try {
    result = change();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (changed(result)) co_await save_tags(app, engine);
    co_return result;
  }
  if (engine.tags_by_id().version() != version) {
    try {
      co_await save_tags(app, engine);
    } catch (const std::exception& e) {
      log::get("orvantix.api").exception(e, "não foi possível salvar as tags depois do erro");
    }
  }
  std::rethrow_exception(failure);
}

namespace {

// --- batch delete --------------------------------------------------------------------

Json batch_delete(tags::TagEngine& engine, const Json& body) {
  const Json& paths = list_member(body, "paths");
  const Json& inst_names = list_member(body, "instances");
  Json deleted = Json::array();
  Json errors = Json::array();

  // Resolve the selection: plain tags, and members grouped by instance.
  std::vector<std::string> plain;
  std::vector<std::pair<std::string, std::vector<std::string>>> members;
  for (const auto& p : paths) {
    const std::string text = text_form(p);
    TagPtr tag;
    try {
      tag = engine.get(std::string_view(text));
    } catch (const tags::TagError& e) {
      errors.push_back(error_entry(text, e));
      continue;
    }
    if (tag->instance && !tag->instance->empty()) {
      auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == *tag->instance; });
      if (it == members.end()) it = members.insert(members.end(), {*tag->instance, {}});
      it->second.push_back(tag->path);
    } else {
      plain.push_back(tag->path);
    }
  }
  std::vector<std::string> instances;
  for (const auto& i : inst_names) instances.push_back(text_form(i));
  // A selection that covers only part of an instance deletes none of it.
  for (const auto& [inst, list] : members) {
    const std::set<std::string> distinct(list.begin(), list.end());
    if (distinct.size() < member_count(engine, inst)) {
      for (const auto& p : list)
        errors.push_back(Json{{"path", p},
                              {"code", "read_only"},
                              {"message", p + " é membro da instância " + inst + ": exclua a instância"}});
    } else {
      instances.push_back(inst);
    }
  }

  {
    auto scope = engine.derived->bulk_changes();
    std::unordered_set<std::string> seen;
    for (const auto& inst : instances) {
      if (!seen.insert(inst).second) continue;
      try {
        deleted.push_back(engine.remove_instance(Json(inst)));
      } catch (const tags::TagError& e) {
        errors.push_back(error_entry(inst, e));
      }
    }
    for (const auto& path : plain) {
      try {
        TagPtr tag = engine.get(std::string_view(path));
        Json def = engine.to_def(*tag);
        engine.delete_tag(Json(tag->path));
        deleted.push_back(std::move(def));
      } catch (const tags::TagError& e) {
        errors.push_back(error_entry(path, e));
      }
    }
  }
  return Json{{"deleted", std::move(deleted)}, {"errors", std::move(errors)}};
}

// --- paste ------------------------------------------------------------------------------

struct Planned {
  Json def;
  std::string path;
};

Json copy_tags(tags::TagEngine& engine, const Json& body, const PathGuard& guard) {
  // Destination.
  auto dest_it = body.find("dest");
  const std::string dest = text::strip(dest_it == body.end() ? std::string() : tags::path_text(*dest_it));
  const auto [dest_coll, dest_folder] = tags::split_path(dest);
  const auto canonical = engine.collections->find(dest_coll);
  if (!canonical) throw fail(tags::TagError("not_found", "collection não encontrado: " + dest_coll));
  if (*canonical == tags::SYSTEM_COLLECTION || !engine.collections->remote(*canonical).is_null())
    throw fail(tags::TagError("read_only", "não dá para colar no collection " + *canonical));
  const std::string prefix =
      dest_folder.empty() ? tags::full_path(*canonical, "") : tags::full_path(*canonical, dest_folder) + "/";
  const Json& folders = list_member(body, "folders");
  const Json& paths = list_member(body, "paths");

  std::vector<TagPtr> candidates;
  for (auto& t : engine.all_tags())
    if (!is_system_or_remote(*t)) candidates.push_back(std::move(t));

  // Names directly under the destination, system and remote tags included.
  std::unordered_set<std::string> taken;
  for (const auto& t : engine.all_tags()) {
    if (!t->path.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(t->path).substr(prefix.size());
    taken.insert(text::lower(rest.substr(0, rest.find('/'))));
  }

  std::vector<Planned> plan;
  std::vector<Planned> inst_plan;
  Json new_folders = Json::array();
  std::int64_t skipped = 0;
  for (const auto& f : folders) {
    const auto [src_coll, src_folder] = tags::split_path(tags::path_text(f));
    if (src_folder.empty()) continue;
    const std::string src = tags::full_path(src_coll, src_folder) + "/";
    const std::size_t cut = src_folder.rfind('/');
    const std::string last = cut == std::string::npos ? src_folder : src_folder.substr(cut + 1);
    const std::string name = free_name(taken, last);
    taken.insert(text::lower(name));
    new_folders.push_back(prefix + name);
    if (const auto* rec = engine.instances().find(tags::full_path(src_coll, src_folder))) {
      inst_plan.push_back({engine.instance_def(**rec), prefix + name});
      continue;
    }
    for (const auto& [ipath, rec] : engine.instances())
      if (ipath.starts_with(src))
        inst_plan.push_back({engine.instance_def(*rec), prefix + name + "/" + ipath.substr(src.size())});
    for (const auto& t : candidates)
      if (t->path.starts_with(src) && (!t->instance || t->instance->empty()))
        plan.push_back({engine.to_def(*t), prefix + name + "/" + t->path.substr(src.size())});
    for (const auto& t : engine.all_tags())
      if (t->path.starts_with(src) && is_system_or_remote(*t)) ++skipped;
  }
  for (const auto& p : paths) {
    TagPtr tag;
    try {
      tag = engine.get(std::string_view(text_form(p)));
    } catch (const tags::TagError&) {
      continue;
    }
    if (is_system_or_remote(*tag)) {
      ++skipped;
      continue;
    }
    const std::size_t cut = tag->path.rfind('/');
    std::string base = cut == std::string::npos ? tag->path : tag->path.substr(cut + 1);
    if (auto b = base.find(']'); b != std::string::npos) base = base.substr(b + 1);
    const std::string name = free_name(taken, base);
    taken.insert(text::lower(name));
    plan.push_back({engine.to_def(*tag), prefix + name});
  }

  Json created = Json::array();
  Json errors = Json::array();
  auto refused = [&](const std::string& path, const std::string& message) {
    errors.push_back(Json{{"path", path}, {"message", message}});
  };
  // One planned item through the guard and its creation; a refusal is
  // recorded and the next item follows.
  auto create = [&](Planned& item, const auto& make) {
    try {
      if (guard) guard(Json(item.path), std::nullopt);
      item.def["path"] = item.path;
      make(item);
    } catch (const tags::TagError& e) {
      refused(item.path, e.message());
    } catch (const std::invalid_argument& e) {
      refused(item.path, e.what());
    } catch (const nlohmann::json::type_error& e) {
      refused(item.path, e.what());
    }
  };
  for (auto& item : inst_plan)
    create(item, [&](const Planned& p) {
      for (const auto& member : engine.add_instance(p.def)) created.push_back(member->path);
    });
  for (auto& item : plan)
    create(item, [&](const Planned& p) {
      engine.add_tag(p.def);
      created.push_back(p.path);
    });
  return Json{{"created", std::move(created)},
              {"folders", std::move(new_folders)},
              {"errors", std::move(errors)},
              {"skipped", skipped}};
}

}  // namespace

void add_copy_route(http::Router& r, app::AppState& app) {
  r.post("/tags/copy", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     config_of(app);
     co_return Response::json(co_await saving_partial_work(
         app, engine, [&] { return copy_tags(engine, req.body_json(), path_guard(engine)); },
         [](const Json& done) { return !done["created"].empty(); }));
   })
      .model(http::Model::free_object("object"))
      .body_limit(16 * 1024 * 1024)
      .name("copy_tags")
      .require("edit_tags");
}

void add_batch_delete_route(http::Router& r, app::AppState& app) {
  r.post("/tags/batch-delete", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     config_of(app);
     co_return Response::json(co_await saving_partial_work(
         app, engine, [&] { return batch_delete(engine, req.body_json()); },
         [](const Json& done) { return !done["deleted"].empty(); }));
   })
      .model(http::Model::free_object("object"))
      .body_limit(16 * 1024 * 1024)
      .name("batch_delete")
      .require("edit_tags");
}

}  // namespace ox::api::rest_detail
