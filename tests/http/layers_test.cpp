// Request layers, connection layers, per-route permission checks and the
// start-and-stop hook, and the API description built from the routes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvantix/http/application.hpp"
#include "orvantix/http/errors.hpp"
#include "orvantix/http/server.hpp"
#include "orvantix/base/json.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::http {
namespace {

// A layer that records its name on the way in and out in the header x-trail.
Layer trail(std::string name) {
  return [name](Request& req, Next next) -> asio::awaitable<Response> {
    req.headers().add("x-in", name);
    Response res = co_await next(req);
    auto old = res.header("x-trail");
    res.set_header("x-trail", (old ? std::string(*old) + "," : "") + name);
    co_return res;
  };
}

TEST(Layers, LastAddedIsOutermostAndSeesRefusals) {
  auto app = std::make_shared<Application>();
  app->router().get("/in", [](Request& req) -> asio::awaitable<Response> {
    std::string ins;
    for (auto v : req.headers().get_all("x-in")) ins += std::string(v) + ",";
    co_return Response::text(ins);
  });
  app->use(trail("gzip"));
  app->use(trail("perf"));
  ConnectionLayer conn;
  conn.http = [](Request& req, Next next) -> asio::awaitable<Response> {
    req.headers().add("x-in", "conn");
    co_return co_await next(req);
  };
  app->use(conn);
  app->use(trail("guard"));
  // The outermost layer may answer by itself; the inner ones then never run.
  app->use([](Request& req, Next next) -> asio::awaitable<Response> {
    if (req.path() == "/refused") co_return Response::error(409, "standby", "em espera");
    co_return co_await next(req);
  });
  test::ServedApp served(app);

  auto res = test::http_request(served.port(), "GET", "/in");
  EXPECT_EQ(res.body, "guard,conn,perf,gzip,");
  EXPECT_EQ(res.header("x-trail"), "gzip,perf,guard");

  // A 404 made below the layers passes back through them.
  auto missing = test::http_request(served.port(), "GET", "/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("x-trail"), "gzip,perf,guard");

  auto refused = test::http_request(served.port(), "GET", "/refused");
  EXPECT_EQ(refused.status, 409);
  EXPECT_FALSE(refused.has_header("x-trail"));
}

TEST(Layers, ErrorsThrownByLayersAreAnswered) {
  auto app = std::make_shared<Application>();
  app->router().get("/x", [](Request&) -> asio::awaitable<Response> { co_return Response::text("x"); });
  app->use([](Request& req, Next next) -> asio::awaitable<Response> {
    if (req.header("x-fail")) throw Error("forbidden", "não pode");
    if (req.header("x-crash")) throw std::logic_error("layer bug");
    co_return co_await next(req);
  });
  test::ServedApp served(app);
  auto a = test::http_request(served.port(), "GET", "/x", {}, {{"x-fail", "1"}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.json()["detail"]["code"], "forbidden");
  auto b = test::http_request(served.port(), "GET", "/x", {}, {{"x-crash", "1"}});
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body.find("layer bug"), std::string::npos);
}

TEST(Layers, RequireUsesThePermissionCheckInOrder) {
  auto app = std::make_shared<Application>();
  std::vector<std::string> order;  // loop thread only
  app->set_permission_check([&order](Request& req, const std::string& perm) -> asio::awaitable<void> {
    order.push_back("require:" + perm);
    auto user = req.header("x-user");
    if (!user) throw HttpError(401, "unauthenticated", "faça login para continuar");
    if (*user != "admin") throw HttpError(403, "forbidden", "seu perfil não tem permissão para esta ação");
    req.user = std::string(*user);
    co_return;
  });
  app->router()
      .get("/admin",
           [&order](Request& req) -> asio::awaitable<Response> {
             order.push_back("handler");
             co_return Response::text(*req.user_as<std::string>());
           })
      .check([&order](Request&) -> asio::awaitable<void> {
        order.push_back("first");
        co_return;
      })
      .require("admin");
  test::ServedApp served(app);
  EXPECT_EQ(test::http_request(served.port(), "GET", "/admin").status, 401);
  EXPECT_EQ(test::http_request(served.port(), "GET", "/admin", {}, {{"x-user", "ana"}}).status, 403);
  auto ok = test::http_request(served.port(), "GET", "/admin", {}, {{"x-user", "admin"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "admin");
  std::vector<std::string> copy;
  served.call([&] { copy = order; });
  EXPECT_EQ(copy, (std::vector<std::string>{"first", "require:admin", "first", "require:admin", "first",
                                            "require:admin", "handler"}));
}

TEST(Layers, RouteThatAsksForAPermissionIsNeverServedUnchecked) {
  auto app = std::make_shared<Application>();
  app->router()
      .get("/x", [](Request&) -> asio::awaitable<Response> { co_return Response::text("secret"); })
      .require("admin");
  test::ServedApp served(app);
  auto res = test::http_request(served.port(), "GET", "/x");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body.find("secret"), std::string::npos);
}

CO_TEST(Lifespan, ConnectionLayersWrapTheStartAndStopHook) {
  auto app = std::make_shared<Application>();
  auto trail = std::make_shared<std::vector<std::string>>();
  app->set_lifespan(
      [trail]() -> asio::awaitable<void> {
        trail->push_back("start");
        co_return;
      },
      [trail]() -> asio::awaitable<void> {
        trail->push_back("stop");
        co_return;
      });
  ConnectionLayer layer;
  layer.lifespan = [trail](bool starting, LifespanNext next) -> asio::awaitable<void> {
    trail->push_back(starting ? "layer-start" : "layer-stop");
    co_await next();
  };
  app->use(layer);
  app->use([](Request& req, Next next) -> asio::awaitable<Response> { co_return co_await next(req); });

  ServerConfig cfg;
  cfg.app = app;
  cfg.host = "127.0.0.1";
  cfg.port = 0;
  Server server(co_await asio::this_coro::executor, cfg);
  co_await server.startup();
  CO_ASSERT_TRUE(server.started());
  CO_ASSERT_EQ(*trail, (std::vector<std::string>{"layer-start", "start"}));
  co_await server.shutdown();
  CO_ASSERT_FALSE(server.started());
  CO_ASSERT_EQ(*trail, (std::vector<std::string>{"layer-start", "start", "layer-stop", "stop"}));
}

CO_TEST(Lifespan, FailingStartSetsShouldExitAndBindsNothing) {
  auto app = std::make_shared<Application>();
  bool stopped = false;
  app->set_lifespan([]() -> asio::awaitable<void> { throw std::runtime_error("serviço não subiu"); co_return; },
                    [&stopped]() -> asio::awaitable<void> {
                      stopped = true;
                      co_return;
                    });
  ServerConfig cfg;
  cfg.app = app;
  cfg.host = "127.0.0.1";
  cfg.port = 0;
  Server server(co_await asio::this_coro::executor, cfg);
  // serve() returns by itself: no listener, no wait for a stop.
  co_await server.serve();
  CO_ASSERT_TRUE(server.should_exit());
  CO_ASSERT_FALSE(server.started());
  CO_ASSERT_EQ(server.port(), 0);
  CO_ASSERT_FALSE(stopped);
}

// A server whose own start fails after the application has started.
class ServerFailingAfterStart : public Server {
 public:
  using Server::Server;
  asio::awaitable<void> startup() override {
    co_await Server::startup();
    throw std::runtime_error("falhou depois de subir");
  }
};

CO_TEST(Lifespan, StopFailureAfterAFailedStartIsLoggedAndTheStartErrorGoesOn) {
  struct Case {
    const char* what;
    bool std_exception;
    const char* logged;
  } cases[] = {
      {"std::exception", true, "erro ao parar a aplicação"},
      {"not a std::exception", false, "erro ao parar a aplicação: exceção desconhecida"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    auto app = std::make_shared<Application>();
    const bool std_exception = c.std_exception;
    app->set_lifespan([]() -> asio::awaitable<void> { co_return; },
                      [std_exception]() -> asio::awaitable<void> {
                        if (std_exception) throw std::runtime_error("parada falhou");
                        throw 42;
                        co_return;
                      });
    ServerConfig cfg;
    cfg.app = app;
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    ServerFailingAfterStart server(co_await asio::this_coro::executor, cfg);
    std::string escaped;
    try {
      co_await server.serve();
    } catch (const std::runtime_error& e) {
      escaped = e.what();
    }
    EXPECT_EQ(escaped, "falhou depois de subir") << c.what;
    EXPECT_EQ(logs.messages(log::ERROR, "http.server.error"), std::vector<std::string>{c.logged}) << c.what;
  }
}

TEST(OpenApi, DescribesVisibleRoutesWithTheirModels) {
  Application app("Orvantix Server", "1.1.0");
  auto model = Model("WriteRequest").required("path", FieldType::string()).optional("wait", FieldType::boolean(), false);
  auto h = [](Request&) -> asio::awaitable<Response> { co_return Response(); };
  app.router().post("/api/tags/write", h).model(model).require("write_tags").name("write_tag");
  app.router().get("/api/tags/{path:path}", h);
  app.router().get("/openapi.json", h).hidden();
  app.router().ws("/ws/tags", [](Request&, WebSocket&) -> asio::awaitable<void> { co_return; });
  app.router().mount_static("/shared", "/tmp");

  const Json& doc = app.openapi();
  EXPECT_EQ(&doc, &app.openapi()) << "built once and kept";
  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["info"], (Json{{"title", "Orvantix Server"}, {"version", "1.1.0"}}));
  Json expected_paths = Json::array({"/api/tags/write", "/api/tags/{path}"});
  Json paths = Json::array();
  for (auto& [k, v] : doc["paths"].items()) paths.push_back(k);
  EXPECT_EQ(paths, expected_paths);
  const Json& op = doc["paths"]["/api/tags/write"]["post"];
  EXPECT_EQ(op["requestBody"]["content"]["application/json"]["schema"]["$ref"], "#/components/schemas/WriteRequest");
  EXPECT_EQ(doc["components"]["schemas"]["WriteRequest"]["required"], Json::array({"path"}));
  EXPECT_EQ(doc["components"]["schemas"]["WriteRequest"]["properties"]["wait"]["default"], false);
  EXPECT_TRUE(op["responses"].contains("422"));
  const Json& get = doc["paths"]["/api/tags/{path}"]["get"];
  EXPECT_EQ(get["parameters"][0]["name"], "path");
  EXPECT_EQ(get["parameters"][0]["in"], "path");
  EXPECT_FALSE(doc["paths"]["/api/tags/{path}"].contains("head"));
}

}  // namespace
}  // namespace ox::http
