#pragma once
// The route table: routes tried in the order added, path templates with
// one-segment parameters ({name}, {id:int}) and rest-of-path parameters
// ({name:path}), static folders and WebSocket routes.
//
//   void add_tag_routes(ox::http::Router& r, AppState& app) {
//     r.post("/api/tags/write", [&app](ox::http::Request& req) -> asio::awaitable<ox::http::Response> {
//        auto body = req.body_as<WriteRequest>();
//        ...
//      }).model(WriteRequest::model()).require("write_tags");
//   }
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvantix/async/asio.hpp"
#include "orvantix/http/model.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"

namespace ox::http {

class WebSocket;

using Handler = std::function<asio::awaitable<Response>(Request&)>;
// A per-route check, run before the handler (and before body validation);
// refuses by throwing an ox::Error, and may set req.user for the handler.
using Check = std::function<asio::awaitable<void>(Request&)>;
using WsHandler = std::function<asio::awaitable<void>(Request&, WebSocket&)>;

struct Route;

class RouteBuilder {
 public:
  explicit RouteBuilder(std::shared_ptr<Route> route) : route_(std::move(route)) {}

  // Checks run in the order given.
  RouteBuilder& check(Check fn);
  // The application's permission check (Application::set_permission_check)
  // with this permission, in order among the other checks.
  RouteBuilder& require(std::string permission);
  // Left out of the API description.
  RouteBuilder& hidden();
  // The JSON body is validated against the model before the handler runs.
  RouteBuilder& model(const Model& body);
  // The query parameters are validated against the model (values are texts
  // coerced by the model's rules); the result is req.local("query").
  RouteBuilder& query_model(const Model& query);
  // A body limit of the route's own, above the server's default
  // (ServerConfig::body_limit): it holds only for requests whose header
  // carries a valid session (Application::set_session_probe); others keep
  // the default. For the few routes that take whole files or large batches.
  RouteBuilder& body_limit(std::size_t bytes);
  // Names for the API description.
  RouteBuilder& name(std::string operation_name);
  RouteBuilder& summary(std::string text);
  RouteBuilder& tag(std::string tag);

 private:
  std::shared_ptr<Route> route_;
};

class Router {
 public:
  // `prefix` is put before every pattern added ("/api/logs" + "/query").
  explicit Router(std::string prefix = {});
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  RouteBuilder get(std::string_view pattern, Handler handler);
  RouteBuilder post(std::string_view pattern, Handler handler);
  RouteBuilder put(std::string_view pattern, Handler handler);
  RouteBuilder delete_(std::string_view pattern, Handler handler);
  RouteBuilder patch(std::string_view pattern, Handler handler);
  // Any list of methods; a GET route also answers HEAD.
  RouteBuilder route(std::vector<std::string> methods, std::string_view pattern, Handler handler);
  // A WebSocket endpoint. Checks run before the upgrade is accepted; a
  // refusal is answered as a plain HTTP error.
  RouteBuilder ws(std::string_view pattern, WsHandler handler);
  // Every path below `prefix` answers with the file at the same place below
  // `folder`; nothing outside the folder is ever served (404).
  void mount_static(std::string_view prefix, std::filesystem::path folder);
  // Appends the routes of `other` (already carrying its prefix) in order.
  void include(const Router& other);

  const std::string& prefix() const { return prefix_; }
  const std::vector<std::shared_ptr<Route>>& routes() const { return routes_; }

 private:
  RouteBuilder add(std::shared_ptr<Route> route);
  std::string prefix_;
  std::vector<std::shared_ptr<Route>> routes_;
};

}  // namespace ox::http
