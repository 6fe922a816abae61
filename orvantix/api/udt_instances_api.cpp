// The UDT instance routes: list, detail with the members, batch creation
// (with a dry run and the device variables the members need), change (the
// renames of member tags followed), delete and reset of member overrides.
#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "orvantix/api/rest/follow.hpp"
#include "orvantix/api/rest/internal.hpp"
#include "orvantix/api/security.hpp"
#include "orvantix/api/udt_api.hpp"
#include "orvantix/api/udt_internal.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/http/errors.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/udt.hpp"

namespace ox::api::udt_detail {

namespace {

using http::Request;
using http::Response;
using rest_detail::engine_of;

constexpr std::size_t MAX_INSTANCES = 5000;

// (member name, member tag path) of an instance's members, in member order.
std::vector<std::pair<std::string, std::string>> member_paths(tags::TagEngine& engine, const Json& inst_path) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [member, tag] : engine.instance_tags(inst_path)) out.emplace_back(member, tag->path);
  return out;
}

// The lower-cased paths of every tag that belongs to no instance, and of
// every folder above one: an instance may take none of them. Built once per
// request, so that each element of a batch is tested in one lookup instead
// of a walk over every tag of the engine.
std::unordered_set<std::string> plain_tag_places(const tags::TagEngine& engine) {
  std::unordered_set<std::string> out;
  for (const auto& [id, tag] : engine.tags_by_id()) {
    if (tag->instance && !tag->instance->empty()) continue;
    std::string low = text::lower(tag->path);
    for (std::size_t slash = low.find('/'); slash != std::string::npos; slash = low.find('/', slash + 1))
      out.insert(low.substr(0, slash));
    out.insert(std::move(low));
  }
  return out;
}

struct PlanEntry {
  Json record;
  std::size_t members = 0;
};

// The text an entry refusal carries.
template <class F>
bool entry_refusal(F&& step, std::string& message) {
  try {
    step();
    return false;
  } catch (const tags::TagError& e) {
    message = e.message();
  } catch (const std::invalid_argument& e) {
    message = e.what();
  }
  return true;
}

asio::awaitable<Response> create_instances(app::AppState& app, Request& req) {
  auto& engine = engine_of(app);
  rest_detail::config_of(app);
  const Json& body = req.body_json();
  const Json* list = json::field(body, "instances");
  if (!list || !list->is_array() || list->empty())
    throw Error("bad_value", "informe instances: lista de {path, udt, params}");
  if (list->size() > MAX_INSTANCES) throw Error("bad_value", "no máximo 5000 instâncias por vez");

  // Validation: every element on its own, then against the others.
  const std::unordered_set<std::string> places = plain_tag_places(engine);
  std::vector<PlanEntry> plan;
  std::unordered_set<std::string> seen;
  Json errors = Json::array();
  const Json empty = Json::object();
  for (const Json& element : *list) {
    const Json& el = element.is_object() ? element : empty;
    PlanEntry entry;
    std::string message;
    const bool refused = entry_refusal(
        [&] {
          entry.record = engine.clean_instance(el);
          const std::string path = entry.record["path"].get<std::string>();
          const std::string low = text::lower(path);
          if (!seen.insert(low).second) throw tags::TagError("conflict", "instância repetida: " + path);
          engine.check_free(path);
          if (places.count(low)) throw tags::TagError("conflict", "já existe " + path + " (tag ou pasta)");
          entry.members = engine.expand_instance(entry.record).size();
        },
        message);
    if (refused) {
      const Json* sent = element.is_object() ? json::field(element, "path") : nullptr;
      errors.push_back(Json{{"path", sent ? *sent : Json()}, {"message", message}});
      continue;
    }
    plan.push_back(std::move(entry));
  }
  std::vector<Json> records;
  records.reserve(plan.size());
  std::size_t member_count = 0;
  for (const PlanEntry& p : plan) {
    records.push_back(p.record);
    member_count += p.members;
  }
  const Json missing = records.empty() ? Json::array() : engine.missing_variables(records);

  // dry_run and create_variables are switches by their truth value.
  if (text::truthy(body.value("dry_run", Json()))) {
    co_return Response::json(Json{{"instances", plan.size()},
                                  {"tags", member_count},
                                  {"missing_variables", missing},
                                  {"errors", errors}});
  }
  if (!errors.empty())
    throw http::HttpError(400, Json{{"code", "bad_value"}, {"message", errors[0]["message"]}, {"errors", errors}});

  Json vars_created = Json::array();
  Json var_errors = Json::array();
  if (text::truthy(body.value("create_variables", Json())) && !missing.empty()) {
    // New device variables are polled from the devices: the same right as
    // creating them on the devices page.
    api::require(app, req, "edit_devices");
    std::tie(vars_created, var_errors) = create_missing_variables(engine, missing);
  }

  Json created = Json::array();
  Json failed = Json::array();
  std::size_t tags_made = 0;
  for (const PlanEntry& p : plan) {
    std::string message;
    std::size_t made = 0;
    if (entry_refusal([&] { made = engine.add_instance(p.record).size(); }, message)) {
      failed.push_back(Json{{"path", p.record["path"]}, {"message", message}});
      continue;
    }
    created.push_back(p.record["path"]);
    tags_made += made;
  }
  if (!created.empty()) co_await save_tags(app, engine);
  co_return Response::json(Json{{"created", std::move(created)},
                                {"tags", tags_made},
                                {"variables_created", std::move(vars_created)},
                                {"variable_errors", std::move(var_errors)},
                                {"errors", std::move(failed)}});
}

asio::awaitable<Response> update_instance(app::AppState& app, Request& req) {
  auto& engine = engine_of(app);
  rest_detail::config_of(app);
  const std::string path = req.query_required("path");
  const Json& body = req.body_json();
  const auto before = member_paths(engine, Json(path));
  tags::TagEngine::InstancePtr rec;
  udt_call([&] { rec = engine.update_instance(Json(path), body.is_object() ? body : Json::object()); });
  co_await save_tags(app, engine);

  Json out = inst_out(engine, *rec, rest_detail::reader_ok(app, req));
  try {
    const auto after = member_paths(engine, (*rec)["path"]);
    Json pairs = Json::array();
    for (const auto& [member, old_path] : before) {
      auto hit = std::find_if(after.begin(), after.end(), [&](const auto& a) { return a.first == member; });
      if (hit != after.end() && hit->second != old_path) pairs.push_back(Json::array({old_path, hit->second}));
    }
    if (!pairs.empty()) out["updated"] = co_await follow_rename(app, pairs);
  } catch (const std::exception& e) {
    // The change is made and saved; the answer then goes without `updated`.
    log::get("orvantix.api").error("instância {}: renomes dos membros não acompanhados: {}", path, e.what());
  }
  co_return Response::json(out);
}

}  // namespace

void add_instance_routes(http::Router& r, app::AppState& app) {
  r.get("/udt-instances", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     const std::string coll = text::lower(req.query_or("collection", ""));
     const std::string udt = req.query_or("udt", "");
     std::vector<std::pair<std::string, tags::TagEngine::InstancePtr>> all;
     for (const auto& [key, rec] : engine.instances()) all.emplace_back(text::lower(rec->value("path", "")), rec);
     std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
     const std::string prefix = "[" + coll + "]";
     const auto may_read = rest_detail::reader_ok(app, req);
     Json out = Json::array();
     for (const auto& [low, rec] : all) {
       if (!coll.empty() && !low.starts_with(prefix)) continue;
       if (!udt.empty() && rec->value("udt", "") != udt) continue;
       out.push_back(inst_out(engine, *rec, may_read));
     }
     co_return co_await large_answer(app, std::move(out));
   })
      .name("list_instances")
      .require("read");

  r.get("/udt-instance", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     const std::string path = req.query_required("path");
     tags::TagEngine::InstancePtr rec;
     udt_call([&] { rec = engine.get_instance(Json(path)); });
     const std::string inst_path = rec->value("path", "");
     const std::size_t close = inst_path.find(']');
     const std::string coll = inst_path.starts_with("[") && close != std::string::npos
                                  ? inst_path.substr(1, close - 1)
                                  : std::string();
     const Json table = engine.udts(coll);
     const std::string udt = rec->value("udt", "");
     const auto may_read = rest_detail::reader_ok(app, req);
     Json out = inst_out(engine, *rec, may_read);
     out["udt_def"] = table.contains(udt) ? table[udt] : Json();

     auto members = engine.instance_tags(Json(inst_path));
     std::vector<std::pair<std::string, std::size_t>> order;
     for (std::size_t i = 0; i < members.size(); ++i) order.emplace_back(text::lower(members[i].first), i);
     std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
     const auto view = rest_detail::viewer(app, req);
     const Json* overrides = json::field(*rec, "overrides");
     Json list = Json::array();
     for (const auto& [low, i] : order) {
       const auto& [member, tag] = members[i];
       Json base;
       try {
         base = engine.member_base_def(tag);
       } catch (const tags::TagError&) {
         // The instance or the member is gone from its UDT: no base to show.
       } catch (const std::invalid_argument&) {
         // As above.
       }
       Json overridden = Json::array();
       const Json* ov = overrides && overrides->is_object() ? json::field(*overrides, member.c_str()) : nullptr;
       if (ov && ov->is_object()) {
         std::vector<std::string> keys;
         for (const auto& [k, v] : ov->items()) keys.push_back(k);
         std::sort(keys.begin(), keys.end());  // UTF-8 bytes compare in code-point order
         for (auto& k : keys) overridden.push_back(std::move(k));
       }
       Json definition = engine.to_def(*tag);
       if (!may_read(tag)) {
         // The live value stays as hidden as in the tag's own view.
         if (base.is_object() && base.contains("value")) base["value"] = nullptr;
         if (definition.is_object() && definition.contains("value")) definition["value"] = nullptr;
       }
       list.push_back(Json{{"member", member},
                           {"tag", view(tag)},
                           {"definition", std::move(definition)},
                           {"base", std::move(base)},
                           {"overridden", std::move(overridden)}});
     }
     out["members"] = std::move(list);
     co_return Response::json(out);
   })
      .name("get_instance")
      .require("read");

  r.post("/udt-instances", [&app](Request& req) { return create_instances(app, req); })
      .model(http::Model::free_object("object"))
      .body_limit(16 * 1024 * 1024)  // up to 5000 instance definitions
      .name("create_instances")
      .require("edit_tags");

  r.put("/udt-instance", [&app](Request& req) { return update_instance(app, req); })
      .model(http::Model::free_object("object"))
      .name("update_instance")
      .require("edit_tags");

  r.delete_("/udt-instance", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     rest_detail::config_of(app);
     const std::string path = req.query_required("path");
     Json deleted;
     try {
       deleted = engine.remove_instance(Json(path));
     } catch (const tags::TagError& e) {
       throw fail(e);
     }
     co_await save_tags(app, engine);
     co_return Response::json(Json{{"ok", true}, {"deleted", std::move(deleted)}});
   })
      .name("delete_instance")
      .require("edit_tags");

  r.post("/udt-instances/reset", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     rest_detail::config_of(app);
     const Json& body = req.body_json();
     const Json tag_ref = body.value("tag", Json());
     const std::string tag_path =
         !text::truthy(tag_ref) ? std::string() : tag_ref.is_string() ? tag_ref.get<std::string>() : json::py_str(tag_ref);
     std::vector<std::string> fields;
     const Json given = body.value("fields", Json());
     if (text::truthy(given)) {
       if (!given.is_array()) throw Error("bad_value", "fields deve ser uma lista de nomes de campos");
       for (const Json& f : given) fields.push_back(f.is_string() ? f.get<std::string>() : json::py_str(f));
     }
     std::shared_ptr<tags::Tag> tag;
     udt_call([&] { tag = engine.reset_member(Json(tag_path), fields); });
     co_await save_tags(app, engine);
     co_return Response::json(rest_detail::viewer(app, req)(tag));
   })
      .model(http::Model::free_object("object"))
      .name("reset_member")
      .require("edit_tags");
}

}  // namespace ox::api::udt_detail
