#include "orvantix/http/application.hpp"

#include "orvantix/async/blocking.hpp"
#include "orvantix/async/errors.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/http/errors.hpp"
#include "orvantix/http/openapi.hpp"
#include "orvantix/http/route.hpp"
#include "orvantix/http/static_files.hpp"
#include "orvantix/http/websocket.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox::http {

namespace {

log::Logger& app_log() { return log::get("http.app"); }

// The answer for an exception that left a route or a layer. Cancellation is
// not answered: it ends the connection's work.
Response answer_for(std::exception_ptr ep, const Request& req) {
  try {
    std::rethrow_exception(ep);
  } catch (const ox::Error& e) {
    return Response::from_error(e);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    // The query is never logged: it may carry a session token.
    app_log().exception(e, "erro não tratado em {} {}", req.method(), req.path());
  } catch (...) {
    app_log().error("erro não tratado em {} {}: exceção desconhecida", req.method(), req.path());
  }
  return Response::error(500, "internal", "erro interno do servidor");
}

}  // namespace

Application::Application(std::string title, std::string version)
    : title_(std::move(title)), version_(std::move(version)) {}

Application::~Application() = default;

void Application::use(Layer layer) { chain_.insert(chain_.begin(), Entry{std::move(layer), nullptr}); }

void Application::use(ConnectionLayer layer) {
  chain_.insert(chain_.begin(), Entry{nullptr, std::make_shared<ConnectionLayer>(std::move(layer))});
}

void Application::set_lifespan(std::function<asio::awaitable<void>()> start,
                               std::function<asio::awaitable<void>()> stop) {
  start_ = std::move(start);
  stop_ = std::move(stop);
}

asio::awaitable<Response> Next::operator()(Request& req) const { return app_->call(index_, req); }

asio::awaitable<void> WsNext::operator()(Request& req, WebSocket& ws) const {
  return app_->call_ws(index_, req, ws);
}

namespace {

// A body that a JSON reader will be asked for: an object or an array.
bool looks_like_json(const std::string& body) {
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '{' || c == '[';
  }
  return false;
}

}  // namespace

asio::awaitable<Response> Application::handle(Request& req) const {
  if (body_pool_ != nullptr && req.body().size() >= LARGE_BODY_BYTES && looks_like_json(req.body())) {
    const Request* r = &req;
    co_await run_blocking(*body_pool_, [r] { r->read_body_json(); });
  }
  std::exception_ptr ep;
  try {
    co_return co_await call(0, req);
  } catch (...) {
    ep = std::current_exception();
  }
  co_return answer_for(ep, req);
}

// Not a coroutine itself: it hands over the next layer's coroutine, so a
// request costs one coroutine frame per layer rather than two.
asio::awaitable<Response> Application::call(std::size_t index, Request& req) const {
  while (index < chain_.size() && chain_[index].connection && !chain_[index].connection->http) ++index;
  if (index >= chain_.size()) return dispatch(req);
  const Entry& e = chain_[index];
  if (e.request) return e.request(req, Next(this, index + 1));
  return e.connection->http(req, Next(this, index + 1));
}

asio::awaitable<void> Application::run_checks(const Route& route, Request& req) const {
  for (const auto& c : route.checks) {
    if (c.fn) {
      co_await c.fn(req);
    } else if (permission_check_) {
      co_await permission_check_(req, c.permission);
    } else {
      // A route that asks for a permission is never served unchecked.
      app_log().error("rota {} pede a permissão {}, mas não há verificação de permissões", route.pattern,
                      c.permission);
      throw Error("internal", "erro interno do servidor", 500);
    }
  }
}

asio::awaitable<Response> Application::dispatch(Request& req) const {
  std::exception_ptr ep;
  try {
    Routed routed = find_route(req);
    if (routed.answer) co_return std::move(*routed.answer);
    co_return co_await run_route(*routed.route, routed.params, req);
  } catch (...) {
    ep = std::current_exception();
  }
  co_return answer_for(ep, req);
}

asio::awaitable<Response> Application::run_route(const Route& route, Params& found_params, Request& req) const {
  req.clear_params();
  for (auto& [k, v] : found_params) req.set_param(std::move(k), std::move(v));
  // A body that is not JSON is refused before the checks; the model's
  // problems only after them, so an anonymous caller learns nothing of the
  // body's shape.
  if (route.body_model && !req.body().empty()) req.body_json();
  co_await run_checks(route, req);
  Json problems = Json::array();
  if (route.query_model) {
    Json q = Json::object();
    for (const auto& [k, v] : req.query_items()) q[k] = v;
    try {
      req.local("query") = route.query_model->validate(q, "query");
    } catch (const ValidationError& e) {
      for (const auto& p : e.problems()) problems.push_back(p);
    }
  }
  if (route.body_model) {
    try {
      req.body_valid(*route.body_model);
    } catch (const ValidationError& e) {
      for (const auto& p : e.problems()) problems.push_back(p);
    }
  }
  if (!problems.empty()) throw ValidationError(problems);
  co_return co_await route.handler(req);
}

Application::Routed Application::find_route(Request& req) const {
  {
    const Route* full = nullptr;
    const Route* partial = nullptr;
    Params params;
    Params found_params;
    for (const auto& r : router_.routes()) {
      if (r->kind == Route::Kind::websocket) continue;
      if (r->kind == Route::Kind::mount) {
        if (r->mount_matches(req.path())) {
          full = r.get();
          break;
        }
        continue;
      }
      if (!match_tokens(r->tokens, req.path(), params)) continue;
      if (r->allows(req.method())) {
        full = r.get();
        found_params = std::move(params);
        break;
      }
      if (!partial) partial = r.get();
    }

    if (full && full->kind == Route::Kind::mount) {
      return Routed{nullptr, {}, serve_static(req, full->folder, raw_rest_after(req.raw_path(), full->mount_segments))};
    }
    if (full) return Routed{full, std::move(found_params), std::nullopt};
    if (partial) {
      Response r = Response::error(405, "method_not_allowed", "método não permitido");
      std::string allow;
      for (const auto& m : partial->methods) allow += (allow.empty() ? "" : ", ") + m;
      r.headers().set("allow", allow);
      return Routed{nullptr, {}, std::move(r)};
    }
    // A path that differs from a route only by a final "/" is redirected to it.
    if (req.path() != "/") {
      std::string alt = req.path();
      std::string alt_raw = req.raw_path();
      if (alt.back() == '/') {
        alt.pop_back();
        alt_raw.pop_back();
      } else {
        alt.push_back('/');
        alt_raw.push_back('/');
      }
      for (const auto& r : router_.routes()) {
        if (r->kind == Route::Kind::websocket) continue;
        bool hit = r->kind == Route::Kind::mount ? r->mount_matches(alt) : match_tokens(r->tokens, alt, params);
        if (hit) {
          if (!req.query_string().empty()) alt_raw += "?" + req.query_string();
          return Routed{nullptr, {}, Response::redirect(alt_raw, 307)};
        }
      }
    }
    return Routed{nullptr, {}, Response::error(404, "not_found", "não encontrado")};
  }
}

asio::awaitable<void> Application::handle_websocket(Request& req, WebSocket& ws) const {
  co_await call_ws(0, req, ws);
}

asio::awaitable<void> Application::call_ws(std::size_t index, Request& req, WebSocket& ws) const {
  while (index < chain_.size() && !(chain_[index].connection && chain_[index].connection->websocket)) ++index;
  if (index >= chain_.size()) {
    co_await dispatch_ws(req, ws);
    co_return;
  }
  co_await chain_[index].connection->websocket(req, ws, WsNext(this, index + 1));
}

asio::awaitable<void> Application::dispatch_ws(Request& req, WebSocket& ws) const {
  Params params;
  for (const auto& r : router_.routes()) {
    if (r->kind != Route::Kind::websocket) continue;
    if (!match_tokens(r->tokens, req.path(), params)) continue;
    req.clear_params();
    for (auto& [k, v] : params) req.set_param(std::move(k), std::move(v));
    co_await run_checks(*r, req);
    co_await ws.accept();
    co_await r->ws_handler(req, ws);
    co_return;
  }
  throw HttpError(404, "not_found", "não encontrado");
}

asio::awaitable<void> Application::run_startup() const { co_await call_lifespan(0, true); }

asio::awaitable<void> Application::run_shutdown() const { co_await call_lifespan(0, false); }

asio::awaitable<void> Application::call_lifespan(std::size_t index, bool starting) const {
  while (index < chain_.size() && !(chain_[index].connection && chain_[index].connection->lifespan)) ++index;
  if (index >= chain_.size()) {
    const auto& hook = starting ? start_ : stop_;
    if (hook) co_await hook();
    co_return;
  }
  co_await chain_[index].connection->lifespan(starting,
                                              [this, index, starting] { return call_lifespan(index + 1, starting); });
}

std::size_t Application::body_limit_for(const Request& head, std::size_t default_limit) const {
  Params params;
  for (const auto& r : router_.routes()) {
    if (r->kind == Route::Kind::websocket) continue;
    // The first route that takes the request, as dispatch finds it.
    if (r->kind == Route::Kind::mount) {
      if (r->mount_matches(head.path())) return default_limit;
      continue;
    }
    if (!match_tokens(r->tokens, head.path(), params) || !r->allows(head.method())) continue;
    if (r->body_limit <= default_limit || !session_probe_) return default_limit;
    bool signed_in = false;
    try {
      signed_in = session_probe_(head);
    } catch (const std::exception& e) {
      // The default limit holds; the request itself goes on to its checks.
      app_log().exception(e, "erro ao verificar a sessão de {} {}", head.method(), head.path());
    }
    return signed_in ? r->body_limit : default_limit;
  }
  return default_limit;
}

const Json& Application::openapi() const {
  if (!openapi_) openapi_ = std::make_shared<Json>(build_openapi(*this));
  return *openapi_;
}

}  // namespace ox::http
