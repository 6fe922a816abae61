#pragma once
// The web application: the route table, the layers every request passes and
// the start-and-stop hook, as the server sees it.
//
// Layers wrap each other: the layer added last is outermost. A request layer
// sees HTTP requests only and may answer by itself instead of calling next; a
// connection layer sees every connection (HTTP, WebSocket) and the start and
// stop of serving. Error answers are made below the layers, so layers see a
// refusal as a response like any other.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/async/asio.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/http/router.hpp"

namespace ox {
class WorkerPool;
}

namespace ox::http {

class Application;
class WebSocket;

// The rest of the chain below a layer.
class Next {
 public:
  asio::awaitable<Response> operator()(Request& req) const;

 private:
  friend class Application;
  Next(const Application* app, std::size_t index) : app_(app), index_(index) {}
  const Application* app_;
  std::size_t index_;
};

class WsNext {
 public:
  asio::awaitable<void> operator()(Request& req, WebSocket& ws) const;

 private:
  friend class Application;
  WsNext(const Application* app, std::size_t index) : app_(app), index_(index) {}
  const Application* app_;
  std::size_t index_;
};

using LifespanNext = std::function<asio::awaitable<void>()>;

using Layer = std::function<asio::awaitable<Response>(Request&, Next)>;

struct ConnectionLayer {
  std::string name;
  // Each may be empty: that kind of connection passes through.
  std::function<asio::awaitable<Response>(Request&, Next)> http;
  std::function<asio::awaitable<void>(Request&, WebSocket&, WsNext)> websocket;
  // `starting` true around the start hook, false around the stop hook.
  std::function<asio::awaitable<void>(bool starting, LifespanNext)> lifespan;
};

// Resolves the user of a request for `permission` (sets req.user) or refuses
// with an ox::Error (401, 403).
using PermissionCheck = std::function<asio::awaitable<void>(Request&, const std::string& permission)>;

// Whether a request's head (method, path, headers and cookies; the body is
// not read yet) carries a valid session. Called on the event loop before the
// body is read, so it must answer at once.
using SessionProbe = std::function<bool(const Request& head)>;

class Application {
 public:
  explicit Application(std::string title = "Orvantix Server", std::string version = OX_VERSION);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const std::string& title() const { return title_; }
  const std::string& version() const { return version_; }

  Router& router() { return router_; }
  const Router& router() const { return router_; }

  void use(Layer layer);
  void use(ConnectionLayer layer);

  void set_permission_check(PermissionCheck check) { permission_check_ = std::move(check); }
  // Lets a route's own larger body limit apply (RouteBuilder::body_limit);
  // without a probe every request keeps the server's default.
  void set_session_probe(SessionProbe probe) { session_probe_ = std::move(probe); }
  // JSON bodies of at least LARGE_BODY_BYTES are read on `pool` before the
  // request goes down the chain, so a large import never holds the loop for
  // its parse. Without a pool every body is read where a handler asks.
  static constexpr std::size_t LARGE_BODY_BYTES = 256 * 1024;
  void set_body_pool(WorkerPool* pool) { body_pool_ = pool; }

  // The start-and-stop hook, run by a server whose lifespan switch is on:
  // `start` before it listens, `stop` after it has stopped listening.
  void set_lifespan(std::function<asio::awaitable<void>()> start, std::function<asio::awaitable<void>()> stop);

  // The whole chain for one HTTP request. Never throws an ordinary error:
  // errors become answers here (500 for anything that is not an ox::Error,
  // logged, never shown).
  asio::awaitable<Response> handle(Request& req) const;
  // The whole chain for one WebSocket upgrade: the connection layers, the
  // route's checks, the acceptance of the upgrade and the handler.
  asio::awaitable<void> handle_websocket(Request& req, WebSocket& ws) const;
  asio::awaitable<void> run_startup() const;
  asio::awaitable<void> run_shutdown() const;

  // The largest body the server reads for a request, decided from its head:
  // the limit of the route it goes to when that is larger than
  // `default_limit` and the session probe says the request carries a valid
  // session; `default_limit` otherwise.
  std::size_t body_limit_for(const Request& head, std::size_t default_limit) const;

  // The OpenAPI description of the routes not left out of it, built on the
  // first call and kept.
  const Json& openapi() const;

 private:
  friend class Next;
  friend class WsNext;
  struct Entry {
    Layer request;               // set for a request layer
    std::shared_ptr<ConnectionLayer> connection;  // set for a connection layer
  };
  asio::awaitable<Response> call(std::size_t index, Request& req) const;
  asio::awaitable<void> call_ws(std::size_t index, Request& req, WebSocket& ws) const;
  asio::awaitable<void> call_lifespan(std::size_t index, bool starting) const;
  asio::awaitable<Response> dispatch(Request& req) const;
  struct Routed {
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    std::optional<Response> answer;  // set when no handler runs
  };
  Routed find_route(Request& req) const;
  asio::awaitable<Response> run_route(const Route& route, std::vector<std::pair<std::string, std::string>>& params,
                                      Request& req) const;
  asio::awaitable<void> dispatch_ws(Request& req, WebSocket& ws) const;
  asio::awaitable<void> run_checks(const Route& route, Request& req) const;

  std::string title_;
  std::string version_;
  Router router_;
  // Outermost first.
  std::vector<Entry> chain_;
  PermissionCheck permission_check_;
  SessionProbe session_probe_;
  WorkerPool* body_pool_ = nullptr;
  std::function<asio::awaitable<void>()> start_;
  std::function<asio::awaitable<void>()> stop_;
  mutable std::shared_ptr<Json> openapi_;
};

}  // namespace ox::http
