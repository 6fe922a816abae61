#include "orvantix/api/logs.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvantix/async/blocking.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/http/errors.hpp"
#include "orvantix/http/model.hpp"
#include "orvantix/logging/logstore.hpp"

namespace ox::api {

namespace {

using http::FieldType;
using http::Json;
using http::Request;
using http::Response;
using log::logstore::LogStore;

struct Preset {
  std::string_view period;
  std::int64_t seconds;
};

constexpr std::array<Preset, 8> PRESETS{{{"5m", 300},
                                         {"15m", 900},
                                         {"1h", 3600},
                                         {"8h", 28800},
                                         {"24h", 86400},
                                         {"7d", 604800},
                                         {"15d", 1296000},
                                         {"30d", 2592000}}};

LogStore& need_store(const LogStoreRef& ref) {
  LogStore* s = ref ? ref() : nullptr;
  if (s == nullptr) throw Error("unavailable", "logs em banco indisponíveis");
  return *s;
}

// Seconds from the query string as integer milliseconds, cut toward zero. A
// value beyond 64-bit milliseconds is refused like a value of the wrong type.
std::int64_t to_ms(double seconds, const char* key) {
  double ms = seconds * 1000.0;
  if (!std::isfinite(ms) || ms >= 9223372036854775807.0 || ms < -9223372036854775808.0) {
    throw http::ValidationError(Json::array({http::ValidationError::problem(
        "value_error", Json::array({"query", key}), "Value error, time out of range", seconds)}));
  }
  return static_cast<std::int64_t>(ms);
}

const http::Model& query_model() {
  static const http::Model m = http::Model("LogsQuery")
                                   .optional("period", FieldType::string().or_null(), nullptr)
                                   .optional("start", FieldType::number().or_null(), nullptr)
                                   .optional("end", FieldType::number().or_null(), nullptr)
                                   .optional("levels", FieldType::string().or_null(), nullptr)
                                   .optional("groups", FieldType::string().or_null(), nullptr)
                                   .optional("search", FieldType::string(), "")
                                   .optional("before_id", FieldType::integer().or_null(), nullptr)
                                   .optional("after_id", FieldType::integer().or_null(), nullptr)
                                   .optional("limit", FieldType::integer(), 500)
                                   .optional("counts", FieldType::boolean(), true);
  return m;
}

const http::Model& settings_model() {
  static const http::Model m = http::Model("SettingsBody")
                                   .optional("days", FieldType::integer(), 30)
                                   .optional("max_mb", FieldType::integer(), 300)
                                   .optional("external", FieldType::object(), Json::object());
  return m;
}

template <class T>
std::optional<T> opt(const Json& q, const char* key) {
  const Json& v = q.at(key);
  if (v.is_null()) return std::nullopt;
  return v.get<T>();
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<std::int64_t> logs_preset_seconds(std::string_view period) {
  for (const auto& p : PRESETS) {
    if (p.period == period) return p.seconds;
  }
  return std::nullopt;
}

LogRange logs_range(const std::optional<std::string>& period, std::optional<double> start,
                    std::optional<double> end, double now_s) {
  LogRange r;
  if (period && !period->empty()) {
    auto seconds = logs_preset_seconds(*period);
    if (!seconds) throw Error("bad_value", "período inválido: " + *period);
    r.start = to_ms(now_s - static_cast<double>(*seconds), "period");
    return r;
  }
  if (start) r.start = to_ms(*start, "start");
  if (end) r.end = to_ms(*end, "end");
  if (r.start && r.end && *r.end < *r.start) throw Error("bad_value", "a data final é anterior à inicial");
  return r;
}

std::optional<std::vector<std::string>> logs_list(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text->size()) {
    std::size_t comma = text->find(',', pos);
    if (comma == std::string::npos) comma = text->size();
    std::string piece = text->substr(pos, comma - pos);
    if (piece.find_first_not_of(" \t\r\n\f\v") != std::string::npos) out.push_back(std::move(piece));
    pos = comma + 1;
  }
  return out;
}

http::Router logs_router(LogStoreRef store, WorkerPool& pool) {
  http::Router r("/api/logs");
  WorkerPool* p = &pool;

  r.get("/query", [store, p](Request& req) -> asio::awaitable<Response> {
     LogStore& s = need_store(store);
     const Json& q = std::any_cast<const Json&>(req.local("query"));
     LogRange range = logs_range(opt<std::string>(q, "period"), opt<double>(q, "start"),
                                 opt<double>(q, "end"), now_seconds());
     log::logstore::LogQuery lq;
     lq.start = range.start;
     lq.end = range.end;
     lq.levels = logs_list(opt<std::string>(q, "levels"));
     lq.groups = logs_list(opt<std::string>(q, "groups"));
     lq.search = q.at("search").get<std::string>();
     lq.before_id = opt<std::int64_t>(q, "before_id");
     lq.after_id = opt<std::int64_t>(q, "after_id");
     lq.limit = q.at("limit").get<std::int64_t>();
     lq.counts = q.at("counts").get<bool>();
     auto job = [&s, lq] { return s.query(lq); };
     Json out = co_await run_blocking(*p, job);
     co_return Response::json(out);
   })
      .query_model(query_model())
      .require("logs")
      .name("query");

  r.get("/stats", [store, p](Request&) -> asio::awaitable<Response> {
     LogStore& s = need_store(store);
     auto job = [&s] { return s.stats(); };
     Json out = co_await run_blocking(*p, job);
     co_return Response::json(out);
   })
      .require("logs")
      .name("stats");

  r.get("/groups", [store](Request&) -> asio::awaitable<Response> {
     LogStore& s = need_store(store);
     co_return Response::json(s.groups_info());
   })
      .require("logs")
      .name("groups");

  r.get("/settings", [store](Request&) -> asio::awaitable<Response> {
     LogStore& s = need_store(store);
     co_return Response::json(log::logstore::to_json(*s.settings()));
   })
      .require("logs")
      .name("get_settings");

  r.put("/settings", [store, p](Request& req) -> asio::awaitable<Response> {
     LogStore& s = need_store(store);
     Json body = req.body_valid(settings_model());
     // A refusal of the store is a LogValueError: 400 bad_value with its message.
     auto job = [&s, body] { return s.save_settings(body); };
     log::logstore::LogSettings saved = co_await run_blocking(*p, job);
     co_return Response::json(log::logstore::to_json(saved));
   })
      .model(settings_model())
      .require("admin")
      .name("put_settings");

  r.delete_("", [store, p](Request&) -> asio::awaitable<Response> {
     LogStore& s = need_store(store);
     auto job = [&s] { return s.clear(); };
     std::int64_t removed = co_await run_blocking(*p, job);
     co_return Response::json(Json{{"removed", removed}});
   })
      .require("admin")
      .name("clear");

  return r;
}

}  // namespace ox::api
