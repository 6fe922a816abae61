// The main settings an administrator changes while the server runs: the
// HTTP port (taken at the next start), the batching delay of the realtime
// pushes and the log level (both at once), saved to the configuration file.
#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvantix/api/rest/internal.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/config/config.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/logging/setup.hpp"
#include "orvantix/realtime/hub.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/base/text.hpp"

namespace ox::api::rest_detail {

namespace {

using http::FieldType;
using http::Request;
using http::Response;

const http::Model& config_request_model() {
  static const auto m = http::Model("ConfigRequest")
                            .optional("http_port", FieldType::integer().or_null(), nullptr)
                            .optional("batch_ms", FieldType::integer().or_null(), nullptr)
                            .optional("log_level", FieldType::string().or_null(), nullptr);
  return m;
}

Json member(const Json& cfg, const char* key) {
  auto it = cfg.find(key);
  return it == cfg.end() ? Json() : *it;
}

Error refused(std::string message) { return Error("bad_value", std::move(message), 400); }

}  // namespace

Json server_config(app::AppState& app) {
  const Json& cfg = config_of(app);
  Json batch = member(cfg, "batch_ms");
  if (app.hub != nullptr) batch = app.hub->batch_ms();
  Json out = Json::object();
  out["http_port"] = member(cfg, "http_port");
  out["batch_ms"] = std::move(batch);
  out["log_level"] = member(cfg, "log_level");
  out["bind"] = member(cfg, "bind");
  out["tags_file"] = member(cfg, "tags_file");
  out["projects_dir"] = config::setting_text(cfg, "projects_dir", "projects");
  out["config_file"] = config::config_file(cfg).string();
  return out;
}

void add_config_routes(http::Router& r, app::AppState& app) {
  r.get("/config", [&app](Request&) -> asio::awaitable<Response> {
     co_return Response::json(server_config(app));
   }).name("get_config").require("admin");

  r.put("/config", [&app](Request& req) -> asio::awaitable<Response> {
     auto& engine = engine_of(app);
     Json& cfg = config_of(app);
     const Json& body = req.body_valid(config_request_model());

     // Every field is checked before anything changes: a refused request
     // leaves the running server and the file as they were.
     std::optional<std::int64_t> port, batch;
     std::optional<std::string> level;
     if (!body["http_port"].is_null()) {
       port = body["http_port"].get<std::int64_t>();
       if (*port < 1 || *port > 65535) throw refused("porta deve estar entre 1 e 65535");
     }
     if (!body["batch_ms"].is_null()) {
       batch = body["batch_ms"].get<std::int64_t>();
       if (*batch < 0 || *batch > 5000) throw refused("batch deve estar entre 0 e 5000 ms");
     }
     if (!body["log_level"].is_null()) {
       level = text::upper(body["log_level"].get<std::string>());
       if (std::find(LOG_LEVELS.begin(), LOG_LEVELS.end(), *level) == LOG_LEVELS.end())
         throw refused(fmt::format("nível de log inválido (use {})", fmt::join(LOG_LEVELS, ", ")));
     }

     // The new configuration is saved first and only then takes the place of
     // the running one, so a failed save changes nothing either.
     Json next = cfg;
     if (port) next["http_port"] = *port;
     if (batch) next["batch_ms"] = *batch;
     if (level) next["log_level"] = *level;
     config::save_config(next, engine.scan_classes);
     cfg = std::move(next);
     if (batch && app.hub != nullptr) app.hub->set_batch_ms(*batch);
     if (level) log::set_level(*level);

     // Only the port of this request against the port in use asks for a
     // restart; the port takes effect at the next start.
     const bool restart_required = port.has_value() && (!app.running_port || *port != *app.running_port);
     co_return Response::json(Json{{"ok", true}, {"restart_required", restart_required}});
   })
      .model(config_request_model())
      .name("put_config")
      .require("admin");
}

}  // namespace ox::api::rest_detail
