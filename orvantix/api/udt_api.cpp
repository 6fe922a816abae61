// The UDT definition routes (/api/udts), the pieces the instance routes
// share with them, and the creation of the device variables that instance
// members need.
#include "orvantix/api/udt_api.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "orvantix/api/rest/internal.hpp"
#include "orvantix/api/udt_internal.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/async/blocking.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/devices/variables.hpp"
#include "orvantix/devices/variables_edit.hpp"
#include "orvantix/http/errors.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/tags/collections.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/tags/udt.hpp"

namespace ox::api {

namespace udt_detail {

namespace {

using http::Request;
using http::Response;
using rest_detail::engine_of;

// The definitions of a table (name -> definition) by lower-cased name;
// names equal but for letter case keep their stored order.
std::vector<const Json*> udts_by_name(const Json& table) {
  std::vector<std::pair<std::string, const Json*>> keyed;
  for (const auto& [name, def] : table.items()) keyed.emplace_back(text::lower(name), &def);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Json*> out;
  out.reserve(keyed.size());
  for (const auto& [key, def] : keyed) out.push_back(def);
  return out;
}

}  // namespace

tags::TagCollections& collection_store(tags::TagEngine& engine) {
  auto* store = dynamic_cast<tags::TagCollections*>(engine.collections.get());
  if (store == nullptr) throw Error("unavailable", "Tag Collections indisponíveis");
  return *store;
}

Json udt_out(tags::TagEngine& engine, const std::string& coll, const Json& def) {
  Json out = Json::object();
  out["collection"] = coll;
  for (const auto& [key, value] : def.items()) out[key] = value;
  const Json* name = json::field(def, "name");
  out["instances"] = name && name->is_string() ? engine.udt_instances(coll, name->get<std::string>()).size() : 0;
  return out;
}

Json inst_out(tags::TagEngine& engine, const Json& inst, const ReadCheck& may_read) {
  Json out = engine.instance_def(inst);
  const auto members = engine.instance_tags(inst.value("path", Json("")));
  out["tags"] = members.size();
  // The values of members the caller may not read stay hidden, as the tag
  // views hide them.
  if (auto values = out.find("values"); values != out.end() && values->is_object()) {
    for (const auto& [member, tag] : members)
      if (!may_read(tag)) values->erase(member);
    if (values->empty()) out.erase(values);
  }
  if (const Json* error = json::field(inst, "error"); error && text::truthy(*error)) out["error"] = *error;
  return out;
}

asio::awaitable<Response> large_answer(app::AppState& app, Json out) {
  auto text = [out = std::move(out)]() mutable {
    rest_detail::finite_only(out);
    std::string body = json::dump_compact(out);
    out = Json();
    return body;
  };
  std::string body = app.workers != nullptr ? co_await run_blocking(*app.workers, std::move(text)) : text();
  co_return Response::json_text(std::move(body));
}

void udt_call(const std::function<void()>& change) {
  try {
    change();
  } catch (const tags::TagError& e) {
    throw fail(e);
  } catch (const std::invalid_argument& e) {
    throw fail(e);  // a definition or instance that does not fit
  }
}

void add_definition_routes(http::Router& r, app::AppState& app) {
  r.get("/udts", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     auto& store = collection_store(engine);
     const std::string wanted = req.query_or("collection", "");
     std::vector<std::string> names;
     if (!wanted.empty()) {
       names.push_back(wanted);
     } else {
       for (auto& n : store.names())
         if (n != tags::SYSTEM_COLLECTION) names.push_back(std::move(n));
     }
     Json out = Json::array();
     for (const std::string& n : names) {
       const auto found = store.find(n);
       if (!found) throw Error("not_found", "collection não encontrado: " + n);
       const Json table = engine.udts(*found);
       for (const Json* def : udts_by_name(table)) out.push_back(udt_out(engine, *found, *def));
     }
     co_return co_await large_answer(app, std::move(out));
   })
      .name("list_udts")
      .require("read");

  r.get("/udts/{collection}/{name}", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     auto& store = collection_store(engine);
     const std::string& coll = req.param("collection");
     const std::string& name = req.param("name");
     const auto found = store.find(coll);
     const Json table = found ? engine.udts(*found) : Json::object();
     if (!table.contains(name)) throw Error("not_found", "UDT não encontrado: " + coll + "/" + name);
     Json out = udt_out(engine, *found, table[name]);
     Json list = Json::array();
     const auto may_read = rest_detail::reader_ok(app, req);
     for (const auto& rec : engine.udt_instances(*found, name)) list.push_back(inst_out(engine, *rec, may_read));
     Json used_in = Json::array();
     for (const auto& [other, def] : table.items()) {
       const Json* members = json::field(def, "members");
       if (!members || !members->is_array()) continue;
       const bool nests = std::any_of(members->begin(), members->end(), [&](const Json& m) {
         return m.is_object() && m.value("kind", Json()) == "udt" && m.value("udt", Json()) == name;
       });
       if (nests) used_in.push_back(other);
     }
     out["instance_list"] = std::move(list);
     out["used_in"] = std::move(used_in);
     co_return co_await large_answer(app, std::move(out));
   })
      .name("get_udt")
      .require("read");

  r.post("/udts/{collection}", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     auto& store = collection_store(engine);
     const std::string& coll = req.param("collection");
     Json result;
     udt_call([&] { result = engine.save_udt(coll, req.body_json()); });
     result["udt"] = udt_out(engine, store.find(coll).value_or(coll), result["udt"]);
     co_return Response::json(result, 201);
   })
      .model(http::Model::free_object("object"))
      .name("create_udt")
      .require("edit_tags");

  r.put("/udts/{collection}/{name}", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     auto& store = collection_store(engine);
     rest_detail::config_of(app);
     const std::string& coll = req.param("collection");
     const std::string old_name = req.param("name");
     Json result;
     udt_call([&] { result = engine.save_udt(coll, req.body_json(), old_name); });
     result["udt"] = udt_out(engine, store.find(coll).value_or(coll), result["udt"]);
     // A renamed UDT is renamed in its instances' records too.
     co_await save_tags(app, engine);
     co_return Response::json(result);
   })
      .model(http::Model::free_object("object"))
      .name("update_udt")
      .require("edit_tags");

  r.delete_("/udts/{collection}/{name}", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     const std::string& coll = req.param("collection");
     const std::string& name = req.param("name");
     try {
       engine.delete_udt(coll, name);
     } catch (const tags::UdtInUse& e) {
       throw http::HttpError(409, Json{{"code", "conflict"}, {"message", e.message()}, {"instances", e.instances}});
     } catch (const tags::TagError& e) {
       if (e.code() == "conflict")
         throw http::HttpError(409, Json{{"code", "conflict"}, {"message", e.message()}, {"instances", Json::array()}});
       throw fail(e);
     }
     co_return Response::json(Json{{"ok", true}});
   })
      .name("delete_udt")
      .require("edit_tags");
}

}  // namespace udt_detail

std::pair<Json, Json> create_missing_variables(tags::TagEngine& engine, const Json& specs) {
  Json created = Json::array();
  Json errors = Json::array();
  std::vector<std::string> touched;
  const devices::VariableContext ctx = devices::VariableContext::of(engine);
  for (const Json& spec : specs) {
    const std::string device = tags::text_or_empty(json::field(spec, "device"));
    const std::string label = device + "/" + tags::text_or_empty(json::field(spec, "name"));
    auto refuse = [&](const std::string& message) { errors.push_back(Json{{"variable", label}, {"message", message}}); };
    const drivers::Device* dev = ctx.device ? ctx.device(device) : nullptr;
    if (dev == nullptr || !dev->driver) {
      refuse("dispositivo não encontrado: " + device);
      continue;
    }
    const std::string driver = dev->cfg.driver();
    const Json def = tags::variable_def(driver, spec);
    if (def.is_null()) {
      refuse("o driver " + driver + " não cria variável pelo endereço: crie no dispositivo");
      continue;
    }
    try {
      devices::add_variable(engine, device, def, /*create_tag=*/false, /*save=*/false);
    } catch (const Error& e) {
      refuse(e.message());
      continue;
    } catch (const std::invalid_argument& e) {
      refuse(e.what());  // a definition the driver refuses
      continue;
    }
    created.push_back(label);
    if (std::find(touched.begin(), touched.end(), device) == touched.end()) touched.push_back(device);
  }
  for (const std::string& device : touched) engine.save_device_vars(device);
  return {std::move(created), std::move(errors)};
}

http::Router udts_router(app::AppState& app) {
  http::Router r("/api");
  udt_detail::add_definition_routes(r, app);  // GET /udts, GET, POST, PUT and DELETE /udts/{collection}[/{name}]
  udt_detail::add_instance_routes(r, app);    // /udt-instances, /udt-instance, /udt-instances/reset
  return r;
}

}  // namespace ox::api
