#include "orvantix/app/middleware.hpp"

#include <array>
#include <memory>

#include <nlohmann/json.hpp>

#include "orvantix/api/security.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/async/blocking.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/http/gzip.hpp"
#include "orvantix/http/url.hpp"
#include "orvantix/https/manager.hpp"
#include "orvantix/realtime/page_presence.hpp"
#include "orvantix/perf/perf.hpp"

namespace ox::app {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The path split after "/api/" into its segments; empty segments kept, so
// "a//b" never passes for a one-segment name.
std::vector<std::string_view> api_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!starts_with(path, "/api/")) return out;
  std::string_view rest = path.substr(5);
  while (true) {
    auto slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

constexpr std::array<std::string_view, 4> OPERATION = {"/api/tags/write", "/api/alarms/ack", "/api/notes",
                                                       "/api/vantlink/servers/"};
constexpr std::array<std::string_view, 13> RESERVE_FREE = {
    "/api/auth/login",          "/api/auth/setup",          "/api/auth/logout",
    "/api/notify/ack",          "/api/redundancy",          "/api/vantlink",
    "/api/backup",              "/api/tags/read",           "/api/trend-scenarios",
    "/api/history",             "/api/modbus-server/values", "/api/modbus-slave/values",
    "/api/opcua-server/values"};
constexpr std::array<std::string_view, 4> PASSWORD_ROUTES = {"/api/auth/login", "/api/auth/setup",
                                                             "/api/auth/authorize", "/api/auth/change-password"};

bool is_get_like(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

}  // namespace

// ----------------------------------------------------------------- set-up

bool setup_redirects(std::string_view method, std::string_view path) {
  if (method != "GET") return false;
  return path == "/" || path == "/studio" || path == "/view" || starts_with(path, "/view/") ||
         starts_with(path, "/studio/");
}

std::string setup_location(std::string_view path, std::string_view query) {
  std::string next(path);
  if (!query.empty()) {
    next += '?';
    next += query;
  }
  return "/login?next=" + http::percent_encode(next, "/");
}

void add_setup_redirect(http::Application& app, AppState& state) {
  app.use([&state](http::Request& req, http::Next next) -> asio::awaitable<http::Response> {
    if (state.auth != nullptr && setup_redirects(req.method(), req.path()) && state.auth->needs_setup()) {
      co_return http::Response::redirect(setup_location(req.path(), req.query_string()), 307);
    }
    co_return co_await next(req);
  });
}

// ----------------------------------------------------------------- caching

void add_no_stale_frontend(http::Application& app) {
  app.use([](http::Request& req, http::Next next) -> asio::awaitable<http::Response> {
    http::Response res = co_await next(req);
    if (!starts_with(req.path(), "/api/") && !starts_with(req.path(), "/ws")) {
      res.set_header("Cache-Control", "no-cache");
    }
    co_return res;
  });
}

// ----------------------------------------------------------------- presence

void add_page_seen(http::Application& app, AppState& state) {
  app.use([&state](http::Request& req, http::Next next) -> asio::awaitable<http::Response> {
    if (state.page_presence != nullptr && starts_with(req.path(), "/api/") &&
        realtime::PagePresence::from_page(req.header("referer"))) {
      state.page_presence->hit();
    }
    co_return co_await next(req);
  });
}

// ----------------------------------------------------------------- redundancy

bool is_operation(std::string_view path) {
  for (auto p : OPERATION) {
    if (starts_with(path, p)) return true;
  }
  auto seg = api_segments(path);
  if (seg.size() < 3 || seg[1].empty()) return false;
  if (seg.size() == 3) {
    if (seg[0] == "devices" && seg[2] == "write") return true;
    if (seg[0] == "scripts" && seg[2] == "run") return true;
    if (seg[0] == "write-groups" && seg[2] == "run") return true;
    if (seg[0] == "projects" && (seg[2] == "run-query" || seg[2] == "run-script")) return true;
  }
  // A named query is run by its path below the project.
  return seg[0] == "projects" && seg[2] == "run-query";
}

bool is_reserve_free(std::string_view path) {
  for (auto p : RESERVE_FREE) {
    if (starts_with(path, p)) return true;
  }
  return false;
}

std::optional<http::Response> redundancy_refusal(const RedundancyView& view, std::string_view method,
                                                 std::string_view path) {
  if (view.role == "off" || is_get_like(method) || !starts_with(path, "/api/")) return std::nullopt;
  bool operation = is_operation(path);
  if (operation && !view.active) {
    std::string name = view.peer_name.empty() ? "o outro Server" : view.peer_name;
    return http::Response::error(409, "standby",
                                 "Este Server está em espera (redundância): use o Server ativo (" + name + ").");
  }
  if (view.role == "reserva" && !operation && !is_reserve_free(path)) {
    std::string name = !view.principal_name.empty() ? view.principal_name
                       : !view.peer_name.empty()    ? view.peer_name
                                                    : "principal";
    return http::Response::error(
        409, "redundancy_reserve",
        "Este é o Server reserva: altere a configuração no principal (" + name + "); ela é copiada para cá sozinha.");
  }
  return std::nullopt;
}

void add_redundancy_guard(http::Application& app, std::function<std::optional<RedundancyView>()> view) {
  app.use([view = std::move(view)](http::Request& req, http::Next next) -> asio::awaitable<http::Response> {
    if (view) {
      if (auto v = view()) {
        if (auto refusal = redundancy_refusal(*v, req.method(), req.path())) co_return std::move(*refusal);
      }
    }
    co_return co_await next(req);
  });
}

// ----------------------------------------------------------------- HTTPS

bool is_password_route(std::string_view path) {
  for (auto p : PASSWORD_ROUTES) {
    if (path == p) return true;
  }
  auto seg = api_segments(path);
  return seg.size() == 3 && seg[0] == "projects" && !seg[1].empty() && seg[2] == "auto-login";
}

std::optional<http::Response> https_refusal(const https::HttpsManager& https, const http::Request& req) {
  if (req.scheme() == "https" || !https.active()) return std::nullopt;
  const Json& running = https.running();
  std::string mode;
  if (auto it = running.find("mode"); it != running.end() && it->is_string()) mode = it->get<std::string>();
  if (mode == "http") return std::nullopt;
  std::optional<std::string_view> client;
  if (!req.client_address().empty()) client = req.client_address();
  if (https::HttpsManager::is_internal(client, req.header("host"))) return std::nullopt;
  std::string_view host = req.header("host").value_or("");
  if (mode == "https" && req.path() != "/api/info") {
    std::string target = http::percent_encode(req.path(), "/");
    if (!req.query_string().empty()) target += "?" + req.query_string();
    http::Response res(308);
    res.set_header("Location", https.redirect_url(host, target));
    return res;
  }
  if (mode == "both" && https.settings.require_https_login && req.method() == "POST" &&
      is_password_route(req.path())) {
    std::string url = https.redirect_url(host, "/");
    Json body = {{"detail",
                  {{"code", "https_required"},
                   {"url", url},
                   {"message", "Este Server exige conexão segura para entrar: abra " + url}}}};
    return http::Response::json(body, 403);
  }
  return std::nullopt;
}

void add_https_guard(http::Application& app, AppState& state) {
  app.use([&state](http::Request& req, http::Next next) -> asio::awaitable<http::Response> {
    if (state.https != nullptr) {
      if (auto refusal = https_refusal(*state.https, req)) co_return std::move(*refusal);
    }
    co_return co_await next(req);
  });
}

// ----------------------------------------------------------------- CPU labels

std::string request_label(std::optional<std::string_view> referer, std::string_view client) {
  std::string_view ref = referer.value_or("");
  std::string_view path;
  if (!ref.empty()) {
    auto dslash = ref.find("//");
    std::size_t from = dslash == std::string_view::npos ? 1 : dslash + 2;
    auto slash = from < ref.size() ? ref.find('/', from) : std::string_view::npos;
    if (slash != std::string_view::npos) path = ref.substr(slash);
  }
  std::string kind = starts_with(path, "/studio") ? "studio"
                     : starts_with(path, "/view") ? "view"
                     : !ref.empty()               ? "server_page"
                                                  : "api";
  if (perf::is_session_kind(kind)) return perf::session_key(kind, client, "*");
  return kind;
}

void add_perf_label(http::Application& app) {
  http::ConnectionLayer layer;
  layer.name = "perf_label";
  // The rest of the chain runs under the label, step by step: the requests
  // that interleave on the loop thread each keep their own.
  layer.http = [](http::Request& req, http::Next next) -> asio::awaitable<http::Response> {
    co_return co_await perf::with_label(request_label(req.header("referer"), req.client_address()), next(req));
  };
  layer.websocket = [](http::Request& req, http::WebSocket& ws, http::WsNext next) -> asio::awaitable<void> {
    co_await perf::with_label("server_page", next(req, ws));
  };
  app.use(std::move(layer));
}

// ----------------------------------------------------------------- gzip

void add_big_json_gzip(http::Application& app, WorkerPool& pool) {
  http::ConnectionLayer layer;
  layer.name = "big_json_gzip";
  layer.http = [&pool](http::Request& req, http::Next next) -> asio::awaitable<http::Response> {
    // A plain byte search, as browsers send it: "x-gzip" and "gzip;q=0" count.
    bool accepts = req.header("accept-encoding").value_or("").find("gzip") != std::string_view::npos;
    http::Response res = co_await next(req);
    if (!accepts || res.kind() != http::Response::Kind::buffer) co_return res;
    std::string_view type = res.header("content-type").value_or("");
    if (!starts_with(type, "application/json") || res.headers().contains("content-encoding") ||
        res.body().size() < GZIP_MIN) {
      co_return res;
    }
    auto body = std::make_shared<std::string>(std::move(res.body()));
    std::function<std::string()> job = [body] { return http::gzip_compress(*body, 1); };
    std::string packed = co_await run_blocking(pool, std::move(job));
    res.headers().remove("content-length");
    res.set_body(std::move(packed));
    res.headers().add("content-encoding", "gzip");
    res.headers().add("vary", "Accept-Encoding");
    co_return res;
  };
  app.use(std::move(layer));
}

// ----------------------------------------------------------------- API docs

namespace {

std::string docs_page(const std::string& title, bool redoc) {
  std::string t = title + " – API";
  if (redoc) {
    return "<!DOCTYPE html>\n<html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>" + t +
           "</title>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<style>body{margin:0;padding:0}</style></head>\n<body>\n"
           "<redoc spec-url=\"/openapi.json\"></redoc>\n"
           "<script src=\"/shared/vendor/redoc/redoc.standalone.js\"></script>\n</body></html>\n";
  }
  return "<!DOCTYPE html>\n<html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>" + t +
         "</title>\n<link rel=\"stylesheet\" href=\"/shared/vendor/swagger-ui/swagger-ui.css\">\n</head>\n<body>\n"
         "<div id=\"swagger-ui\"></div>\n"
         "<script src=\"/shared/vendor/swagger-ui/swagger-ui-bundle.js\"></script>\n"
         "<script>window.ui = SwaggerUIBundle({url: '/openapi.json', dom_id: '#swagger-ui'});</script>\n"
         "</body></html>\n";
}

}  // namespace

void add_api_docs(http::Application& app) {
  http::Router& r = app.router();
  const http::Application* a = &app;
  r.get("/openapi.json", [a](http::Request&) -> asio::awaitable<http::Response> {
     co_return http::Response::json(a->openapi());
   }).require("admin").hidden();
  r.get("/docs", [a](http::Request&) -> asio::awaitable<http::Response> {
     co_return http::Response::html(docs_page(a->title(), false));
   }).require("admin").hidden();
  r.get("/redoc", [a](http::Request&) -> asio::awaitable<http::Response> {
     co_return http::Response::html(docs_page(a->title(), true));
   }).require("admin").hidden();
}

}  // namespace ox::app
