// The running server in numbers (/api/status), the status overview of its
// services (/api/overview), the host and process it runs on (/api/system)
// and the newest lines of the in-memory log ring (/api/logs), for the
// administration pages.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "orvantix/api/rest/rest.hpp"
#include "orvantix/api/rest/internal.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/async/blocking.hpp"
#include "orvantix/audit/audit.hpp"
#include "orvantix/config/config.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/logging/setup.hpp"
#include "orvantix/admin/overview.hpp"
#include "orvantix/realtime/hub.hpp"
#include "orvantix/perf/system_info.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/model.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/base/version.hpp"

namespace ox::api::rest_detail {

using http::Request;
using http::Response;

namespace {

Json config_value(const app::AppState& app, const char* key, Json fallback) {
  if (app.config == nullptr) return fallback;
  auto it = app.config->find(key);
  return it == app.config->end() ? fallback : *it;
}

}  // namespace

Json server_status(app::AppState& app) {
  tags::TagEngine& engine = engine_of(app);
  Json by_kind = Json::object();
  std::int64_t user_tags = 0, system_tags = 0;
  for (const auto& tag : engine.all_tags()) {
    auto it = by_kind.find(tag->kind);
    if (it == by_kind.end()) {
      by_kind[tag->kind] = 1;
    } else {
      *it = it->get<std::int64_t>() + 1;
    }
    (tag->kind == "system" ? system_tags : user_tags) += 1;
  }
  Json scan = Json::object();
  for (const auto& [name, ms] : engine.scan_classes) scan[name] = ms;
  // Without a hub (or a project store) nobody is connected (no project is
  // there).
  Json sessions = {{"studio", 0}, {"view", 0}, {"outros", 0}, {"projetos", Json::object()}};
  std::int64_t clients = 0;
  const Json configured = config_value(app, "batch_ms", 100);
  std::int64_t batch_ms = configured.is_number_integer() ? configured.get<std::int64_t>() : 100;
  if (app.hub != nullptr) {
    sessions = app.hub->session_counts();
    clients = static_cast<std::int64_t>(app.hub->sessions.size());
    batch_ms = app.hub->batch_ms();
  }
  Json out = Json::object();
  out["produto"] = "Orvantix Server";
  out["versao"] = std::string(VERSION);
  out["uptime_s"] = text::round_half_even(engine.uptime_s(), 1);
  out["tags"] = user_tags;
  out["tags_sistema"] = system_tags;
  out["tags_por_tipo"] = std::move(by_kind);
  out["clientes"] = clients;
  out["sessoes"] = std::move(sessions);
  out["scan_classes"] = std::move(scan);
  out["http_port"] = config_value(app, "http_port", 8090);
  out["batch_ms"] = batch_ms;
  out["log_level"] = config_value(app, "log_level", "INFO");
  out["dispositivos"] = app.devices ? static_cast<std::int64_t>(app.devices->drivers().size()) : 0;
  out["projetos"] = 0;
  return out;
}

Json recent_logs(const std::vector<log::RingEntry>& ring, std::int64_t after, std::string level,
                 std::int64_t limit) {
  level = text::upper(level);
  auto pos = std::find(LOG_LEVELS.begin(), LOG_LEVELS.end(), level);
  if (pos == LOG_LEVELS.end()) pos = LOG_LEVELS.begin();
  auto accepted = [pos](const std::string& l) {
    return l == "CRITICAL" || std::find(pos, LOG_LEVELS.end(), l) != LOG_LEVELS.end();
  };
  std::vector<const log::RingEntry*> rows;
  for (const auto& r : ring) {
    if (r.seq > after && accepted(r.level)) rows.push_back(&r);
  }
  const std::size_t keep = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 5000));
  Json records = Json::array();
  for (std::size_t i = rows.size() > keep ? rows.size() - keep : 0; i < rows.size(); ++i) {
    records.push_back(*rows[i]);
  }
  Json out = Json::object();
  out["last"] = ring.empty() ? after : ring.back().seq;
  out["records"] = std::move(records);
  return out;
}

void add_status_route(http::Router& r, app::AppState& app) {
  r.get("/status", [&app](Request&) -> asio::awaitable<Response> {
     co_return Response::json(server_status(app));
   }).name("status").require("read");
}

Json system_record(app::AppState& app, const Json& collected) {
  Json out = Json::object();
  out["versao"] = std::string(VERSION);
  out["uptime_s"] = text::round_half_even(engine_of(app).uptime_s(), 1);
  // A collector key of the same name takes the place of the value above.
  for (const auto& [key, value] : collected.items()) out[key] = value;
  return out;
}

void add_overview_route(http::Router& r, app::AppState& app) {
  r.get("/overview", [&app](Request&) -> asio::awaitable<Response> {
     admin::overview::Prefetched pre;
     // The audit figures count rows of its database: read them on a worker
     // thread, the rest of the overview on the loop.
     if (app.audit != nullptr && app.workers != nullptr) {
       audit::AuditStore* store = app.audit;
       std::function<std::pair<std::optional<Json>, std::string>()> read = [store] {
         try {
           return std::pair<std::optional<Json>, std::string>(store->stats(), std::string());
         } catch (const std::exception& e) {
           return std::pair<std::optional<Json>, std::string>(std::nullopt, std::string(e.what()));
         }
       };
       auto [stats, failure] = co_await run_blocking(*app.workers, std::move(read));
       pre.audit_stats = std::move(stats);
       pre.audit_failure = std::move(failure);
     }
     co_return Response::json(admin::overview::overview(app, pre));
   }).name("overview_info").require("read");
}

void add_system_route(http::Router& r, app::AppState& app) {
  r.get("/system", [&app](Request&) -> asio::awaitable<Response> {
     std::function<Json()> collect = [root = config::ROOT_DIR()] { return perf::system_info::collect(root); };
     // Host lookups may wait on a name server: on a worker when there is one.
     Json collected = app.workers != nullptr ? Json() : collect();
     if (app.workers != nullptr) collected = co_await run_blocking(*app.workers, std::move(collect));
     co_return Response::json(system_record(app, collected));
   }).name("system").require("read");
}

void add_logs_route(http::Router& r) {
  r.get("/logs", [](Request& req) -> asio::awaitable<Response> {
     // One copy of the ring: the rows and `last` come from the same moment.
     std::vector<log::RingEntry> ring = log::MEMORY.records();
     co_return Response::json(recent_logs(ring, req.query_int("after", 0), req.query_or("level", "DEBUG"),
                                          req.query_int("limit", 300)));
   }).name("get_logs").require("logs");
}

}  // namespace ox::api::rest_detail
