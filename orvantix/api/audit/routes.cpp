// The /api/audit routes: the listing, statistics and CSV export of the audit
// trail, and its settings.
#include <chrono>
#include <cmath>
#include <ctime>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvantix/api/audit/audit_api.hpp"
#include "orvantix/api/security.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/async/blocking.hpp"
#include "orvantix/audit/audit.hpp"
#include "orvantix/auth/model.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/http/errors.hpp"
#include "orvantix/http/model.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/base/text.hpp"

namespace ox::api {

namespace {

using http::FieldType;
using http::Request;
using http::Response;

struct Preset {
  std::string_view period;
  std::int64_t seconds;
};

constexpr std::array<Preset, 7> PRESETS{{{"1h", 3600},
                                         {"8h", 28800},
                                         {"24h", 86400},
                                         {"7d", 604800},
                                         {"30d", 2592000},
                                         {"90d", 7776000},
                                         {"365d", 31536000}}};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Seconds from the query string as integer milliseconds, cut toward zero;
// values whose milliseconds do not fit 64 bits are refused like a value of
// the wrong type.
std::int64_t seconds_to_ms(double seconds, const char* key) {
  double ms = seconds * 1000.0;
  if (!std::isfinite(ms) || ms >= 9223372036854775807.0 || ms < -9223372036854775808.0) {
    throw http::ValidationError(Json::array({http::ValidationError::problem(
        "value_error", Json::array({"query", key}), "Value error, time out of range", seconds)}));
  }
  return static_cast<std::int64_t>(ms);
}

}  // namespace

// The time window of a listing or export, in epoch milliseconds.
std::pair<std::int64_t, std::int64_t> audit_range(const std::string& period, std::optional<double> start,
                                                  std::optional<double> end, std::int64_t now) {
  std::int64_t from = 0;
  std::int64_t to = 0;
  if (!period.empty()) {
    const Preset* p = nullptr;
    for (const auto& x : PRESETS) {
      if (x.period == period) p = &x;
    }
    if (p == nullptr) throw Error("bad_value", "período inválido: " + period);
    from = now - p->seconds * 1000;
    to = now;
  } else {
    from = start ? seconds_to_ms(*start, "start") : now - 86400000;
    to = end ? seconds_to_ms(*end, "end") : now;
  }
  if (to < from) throw Error("bad_value", "a data final é anterior à inicial");
  return {from, to};
}

namespace {

// Pieces of a comma list that are not blank, kept as written.
std::optional<std::vector<std::string>> kinds_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string piece = text.substr(pos, comma - pos);
    if (!ox::text::strip(piece).empty()) out.push_back(std::move(piece));
    pos = comma + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

audit::QueryOptions query_options(const Request& req, std::int64_t limit) {
  auto [from, to] = audit_range(req.query_or("period", "24h"), req.query_number("start"), req.query_number("end"),
                                now_ms());
  audit::QueryOptions o;
  o.start = from;
  o.end = to;
  o.kinds = kinds_list(req.query_or("kinds", ""));
  o.user = ox::text::strip(req.query_or("user", ""));
  o.text = ox::text::strip(req.query_or("q", ""));
  o.limit = limit;
  o.before_id = req.query_int("before_id");
  return o;
}

// A JSON answer never carries NaN or Infinity: browsers cannot read them.
void finite_only(Json& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    v = nullptr;
  } else if (v.is_structured()) {
    for (auto& x : v) finite_only(x);
  }
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(app::AppState& app, F fn) {
  if (app.workers != nullptr) co_return co_await ox::run_blocking(*app.workers, std::move(fn));
  co_return fn();
}

// --- CSV ---------------------------------------------------------------------------

std::string py_repr_text(const std::string& s) { return ox::text::py_repr(s); }

std::string py_str(const Json& v, bool nested) {
  if (v.is_null()) return nested ? "None" : "";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return ox::text::float_to_text(v.get<double>());
  if (v.is_number()) return v.dump();
  if (v.is_string()) return nested ? py_repr_text(v.get<std::string>()) : v.get<std::string>();
  std::string out;
  if (v.is_array()) {
    out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += py_str(v[i], true);
    }
    return out + "]";
  }
  out = "{";
  bool first = true;
  for (const auto& [k, x] : v.items()) {
    if (!first) out += ", ";
    first = false;
    out += py_repr_text(k) + ": " + py_str(x, true);
  }
  return out + "}";
}

// A text a spreadsheet would run as a formula gets a leading apostrophe.
std::string neutral(std::string s) {
  if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r')) {
    s.insert(s.begin(), '\'');
  }
  return s;
}

// The stored text keeps its control characters; the export shows them
// escaped as the log lines do, so a name with a line break cannot begin a
// record of its own in the file nor hide in a spreadsheet cell.
void csv_field(std::string& out, const std::string& raw) {
  const std::string f = ox::log::escape_controls(raw);
  if (f.find_first_of(";\"\r\n") == std::string::npos) {
    out += f;
    return;
  }
  out += '"';
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string local_text(std::int64_t ms, const char* format) {
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string audit_csv(const Json& items) {
  std::string out = "\xEF\xBB\xBF";
  auto line = [&out](const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ';';
      csv_field(out, fields[i]);
    }
    out += "\r\n";
  };
  line({"Data/hora", "Usuário", "Nome", "Estação", "Cliente", "Tipo", "Alvo", "Antes", "Depois", "Detalhe",
        "Autorizado por"});
  auto text = [](const Json& e, const char* key) { return neutral(e.value(key, std::string())); };
  auto value = [](const Json& e, const char* key) {
    const Json& v = e.at(key);
    std::string s = py_str(v, false);
    return v.is_string() ? neutral(std::move(s)) : s;
  };
  for (const Json& e : items) {
    line({local_text(e.at("t").get<std::int64_t>(), "%d/%m/%Y %H:%M:%S"), text(e, "user"), text(e, "name"),
          text(e, "station"), text(e, "client"), text(e, "kind_label"), text(e, "target"), value(e, "before"),
          value(e, "after"), text(e, "detail"), text(e, "by")});
  }
  return out;
}

namespace {

std::string ext_text(const Json& ext) {
  if (!ext.is_object() || !ox::text::truthy(ext.value("enabled", Json(false)))) return "só no SQLite interno";
  std::string days = "sem apagar";
  Json d = ext.value("days", Json(0));
  if (ox::text::truthy(d)) days = py_str(d, false) + " dias";
  return "cópia em " + py_str(ext.value("connection", Json("")), false) + " › " +
         py_str(ext.value("table", Json("")), false) + " (" + days + ")";
}

const http::Model& settings_model() {
  static const http::Model m = http::Model("AuditSettings")
                                   .optional("days", FieldType::integer().or_null(), nullptr)
                                   .optional("external", FieldType::object().or_null(), nullptr);
  return m;
}

}  // namespace

void add_audit_routes(http::Router& r, app::AppState& app) {
  app::AppState* a = &app;

  r.get("/api/audit/query", [a](Request& req) -> asio::awaitable<Response> {
     std::int64_t limit = req.query_int("limit", 500);
     audit::QueryOptions o = query_options(req, limit);
     audit::AuditStore& s = store(*a);
     Json items = co_await blocking(*a, [&s, o] { return s.query(o); });
     finite_only(items);
     bool more = static_cast<std::int64_t>(items.size()) >= std::clamp<std::int64_t>(limit, 1, 5000);
     Json out = Json::object();
     out["items"] = std::move(items);
     out["more"] = more;
     co_return Response::json(out);
   })
      .require("audit")
      .name("audit_query");

  r.get("/api/audit/stats", [a](Request&) -> asio::awaitable<Response> {
     audit::AuditStore& s = store(*a);
     Json out = co_await blocking(*a, [&s] {
       Json st = s.stats();
       Json users = Json::array();
       for (auto& u : s.users()) users.push_back(std::move(u));
       st["users"] = std::move(users);
       return st;
     });
     finite_only(out);
     co_return Response::json(out);
   })
      .require("audit")
      .name("audit_stats");

  r.get("/api/audit/csv", [a](Request& req) -> asio::awaitable<Response> {
     audit::QueryOptions o = query_options(req, 5000);
     o.before_id.reset();
     audit::AuditStore& s = store(*a);
     std::string body = co_await blocking(*a, [&s, o] { return audit_csv(s.query(o)); });
     Response resp = Response::bytes(std::move(body), "text/csv; charset=utf-8");
     resp.set_header("Content-Disposition",
                     "attachment; filename=\"auditoria_" + local_text(now_ms(), "%Y%m%d_%H%M") + ".csv\"");
     co_return resp;
   })
      .require("audit")
      .name("audit_csv");

  r.get("/api/audit/settings", [a](Request&) -> asio::awaitable<Response> {
     co_return Response::json(store(*a).public_settings());
   })
      .require("audit")
      .name("audit_get_settings");

  r.put("/api/audit/settings", [a](Request& req) -> asio::awaitable<Response> {
     audit::AuditStore& s = store(*a);
     const Json& body = req.body_valid(settings_model());
     Json old = s.public_settings();
     std::optional<Json> days;
     std::optional<Json> external;
     if (!body.at("days").is_null()) days = body.at("days");
     if (!body.at("external").is_null()) external = body.at("external");
     // A refusal is an AuditValueError: 400 bad_value with its message.
     Json now = co_await blocking(*a, [&s, days, external] { return s.update_settings(days, external); });
     const auth::UserView& user = request_user(req);
     std::int64_t old_days = old.at("days").get<std::int64_t>();
     std::int64_t new_days = now.at("days").get<std::int64_t>();
     if (new_days != old_days) {
       record(*a, req, "config",
              {.target = "Auditoria",
               .detail = fmt::format("Auditoria: guardar por {} → {} dia{}", old_days, new_days,
                                     new_days == 1 ? "" : "s")},
              user);
     }
     if (external && old.at("external") != now.at("external")) {
       record(*a, req, "config",
              {.target = "Auditoria",
               .detail = "Auditoria: " + ext_text(old.at("external")) + " → " + ext_text(now.at("external"))},
              user);
     }
     co_return Response::json(now);
   })
      .model(settings_model())
      .require("admin")
      .name("audit_put_settings");
}

}  // namespace ox::api
