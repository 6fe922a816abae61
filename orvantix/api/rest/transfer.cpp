// The tag definitions as files: the download as CSV or JSON and the upload
// that creates and changes the tags it holds. The download shows no value a
// caller may not read: a tag's stored initial value, and the values kept for
// UDT instance members, are left out for such a caller.
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "orvantix/api/rest/internal.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/tags/snapshots.hpp"
#include "orvantix/tags/tag_transfer.hpp"
#include "orvantix/base/text.hpp"

namespace ox::api::rest_detail {

namespace {

using http::FieldType;
using http::Request;
using http::Response;

const http::Model& import_request_model() {
  static const auto m = http::Model("ImportRequest")
                            .optional("format", FieldType::string(), "json")
                            .required("content", FieldType::any().or_null());
  return m;
}

Response download(std::string body, std::string content_type, const char* filename) {
  Response res = Response::bytes(std::move(body), std::move(content_type));
  res.set_header("Content-Disposition", std::string("attachment; filename=\"") + filename + "\"");
  return res;
}

// Whether the caller may read what a definition record holds: the registered
// tag's read roles (along its reference chain), or, for a stored record the
// engine refused, the read roles written in it.
bool record_readable(const tags::TagEngine& engine, const Caller& caller, const Json& d) {
  const Json path = d.value("path", Json());
  if (const TagPtr* tag = engine.tags_by_path().find(path)) return caller.may_read(*tag);
  auto probe = std::make_shared<tags::Tag>();
  probe->read_roles = tags::clean_roles(d.value("read_roles", Json()));
  return caller.may_read(probe);
}

// Drops from the records every value the caller may not read.
void hide_unreadable(const tags::TagEngine& engine, const Caller& caller, Json& defs) {
  // Members of UDT instances by instance path and member name.
  std::unordered_map<std::string, std::unordered_map<std::string, TagPtr>> members;
  for (const auto& t : engine.all_tags())
    if (t->instance && t->member) members[*t->instance][*t->member] = t;
  for (auto& d : defs) {
    if (!d.is_object()) continue;
    if (d.value("kind", Json()) == "instance") {
      auto values = d.find("values");
      if (values == d.end() || !values->is_object()) continue;
      auto inst = members.find(tags::normalize_path(d.value("path", Json())));
      if (inst == members.end()) continue;
      for (const auto& [name, tag] : inst->second)
        if (values->contains(name) && !caller.may_read(tag)) values->erase(name);
      if (values->empty()) d.erase("values");
      continue;
    }
    if (!record_readable(engine, caller, d)) {
      d.erase("value");
      d.erase("default_value");
    }
  }
}

// The upload as a list of definition records; std::invalid_argument or
// ox::Error for a file that cannot be read.
Json decode_upload(const std::string& format, const Json& content) {
  if (format == "csv") return tags::parse_csv(content.is_string() ? content.get<std::string>() : json::py_str(content));
  Json defs = content.is_string() ? json::parse(content.get<std::string>()) : content;
  if (!defs.is_array()) throw std::invalid_argument("o JSON deve ser uma lista de tags");
  return defs;
}

}  // namespace

namespace {

// The number of tags below each folder (lower-cased full folder path), kept
// current through the engine's structure events while a batch runs, so that
// placing one tag does not read the whole registry.
class FolderCounts {
 public:
  explicit FolderCounts(tags::TagEngine& engine) : engine_(engine) {
    for (const auto& [key, tag] : engine.tags_by_path()) add(tag);
    listener_ = engine.add_struct_listener([this](std::string_view event, const TagPtr& tag) {
      if (event != "added") remove(tag->id);
      if (event != "removed") add(tag);
    });
  }
  ~FolderCounts() { engine_.remove_struct_listener(listener_); }
  FolderCounts(const FolderCounts&) = delete;
  FolderCounts& operator=(const FolderCounts&) = delete;

  bool holds_tags(const std::string& folder_lower) const {
    auto it = counts_.find(folder_lower);
    return it != counts_.end() && it->second > 0;
  }

 private:
  template <class F>
  static void each_folder(const std::string& path, F&& f) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      f(path.substr(0, slash));
  }
  void add(const TagPtr& tag) {
    std::string low = text::lower(tag->path);
    each_folder(low, [&](std::string folder) { ++counts_[std::move(folder)]; });
    paths_[tag->id] = std::move(low);
  }
  void remove(std::int64_t id) {
    auto it = paths_.find(id);
    if (it == paths_.end()) return;
    each_folder(it->second, [&](const std::string& folder) { --counts_[folder]; });
    paths_.erase(it);
  }

  tags::TagEngine& engine_;
  std::unordered_map<std::string, std::int64_t> counts_;
  std::unordered_map<std::int64_t, std::string> paths_;
  tags::ListenerId listener_ = 0;
};

bool ancestor_is_tag(const tags::TagEngine& engine, const std::string& norm) {
  const auto [coll, rel] = tags::split_path(norm);
  for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
    if (engine.tags_by_path().find(tags::full_path(coll, std::string_view(rel).substr(0, slash))) != nullptr)
      return true;
  return false;
}

}  // namespace

PathGuard path_guard(tags::TagEngine& engine) {
  // The full guard runs only for a path it may refuse: one ending with "/",
  // one under a tag, or one that is a folder holding tags.
  auto counts = std::make_shared<FolderCounts>(engine);
  return [&engine, counts](const Json& path, std::optional<std::int64_t> me) {
    const std::string raw = text::strip(tags::path_text(path));
    const std::string norm = tags::normalize_path(raw);
    const bool doubtful = (!raw.empty() && raw.back() == '/') ||
                          (!norm.empty() && (ancestor_is_tag(engine, norm) || counts->holds_tags(text::lower(norm))));
    if (doubtful) folder_clash(engine, path, me);
  };
}

void add_export_route(http::Router& r, app::AppState& app) {
  r.get("/tags/export", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     Json defs = engine.export_defs();
     hide_unreadable(engine, caller_of(app, req), defs);
     if (req.query_or("fmt", "json") == "csv")
       co_return download("\xEF\xBB\xBF" + tags::csv_text(defs), "text/csv; charset=utf-8", "orvantix_tags.csv");
     co_return download(tags::json_text(defs), "application/json", "orvantix_tags.json");
   }).name("export_tags").require("read");
}

void add_import_route(http::Router& r, app::AppState& app) {
  r.post("/tags/import", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     config_of(app);
     const Json& body = req.body_valid(import_request_model());
     Json defs;
     try {
       defs = decode_upload(body["format"].get<std::string>(), body["content"]);
     } catch (const Error& e) {
       throw fail(std::invalid_argument("arquivo inválido: " + e.message()));
     } catch (const std::invalid_argument& e) {
       throw fail(std::invalid_argument(std::string("arquivo inválido: ") + e.what()));
     }
     Json result = co_await saving_partial_work(
         app, engine, [&] { return tags::import_defs(engine, defs, path_guard(engine)); },
         [](const Json& done) { return done["created"] != 0 || done["updated"] != 0; });
     co_return Response::json(result);
   })
      .model(import_request_model())
      .body_limit(64 * 1024 * 1024)  // a whole tag file
      .name("import_tags")
      .require("edit_tags");
}

}  // namespace ox::api::rest_detail
