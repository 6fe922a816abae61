// The route table over real loopback connections: matching order, template
// parameters, typed query parameters, 404/405 and the trailing-slash redirect.
#include <gtest/gtest.h>

#include "orvantix/http/application.hpp"
#include "orvantix/http/errors.hpp"
#include "orvantix/base/json.hpp"
#include "tests/support/http_client.hpp"

namespace ox::http {
namespace {

using test::HttpClient;
using test::ServedApp;

// Every handler answers which route ran and what it saw.
Handler echo_route(std::string name) {
  return [name](Request& req) -> asio::awaitable<Response> {
    Json params = Json::object();
    for (const auto& [k, v] : req.params()) params[k] = v;
    co_return Response::json(Json{{"route", name}, {"params", params}});
  };
}

std::shared_ptr<Application> routed_app() {
  auto app = std::make_shared<Application>();
  Router& r = app->router();
  r.get("/api/tags/read", echo_route("read"));
  r.post("/api/tags/write", echo_route("write"));
  r.get("/api/tags/{path:path}", echo_route("tag"));
  r.delete_("/api/tags/{path:path}", echo_route("tag-delete"));
  r.get("/view/{project}/{view:path}", echo_route("view-page"));
  r.get("/view/{project}", echo_route("view-project"));
  r.get("/items/{id:int}", echo_route("item"));
  r.get("/files/{name}.json", echo_route("json-file"));
  r.put("/only-put", echo_route("only-put"));
  r.get("/studio", echo_route("studio"));
  r.get("/dir/", echo_route("dir"));
  r.route({"GET", "POST"}, "/both", echo_route("both"));
  Router sub("/api/logs");
  sub.get("", echo_route("logs-root"));
  sub.get("/query", echo_route("logs-query"));
  r.include(sub);
  return app;
}

struct Case {
  const char* method;
  const char* target;
  int status;
  const char* route;   // expected route name, or "" for none
  Json params;         // expected parameters (when route set)
};

TEST(Router, TableOverLoopback) {
  ServedApp served(routed_app());
  HttpClient client("127.0.0.1", served.port());
  const Case cases[] = {
      // Fixed paths win over the template added after them.
      {"GET", "/api/tags/read", 200, "read", Json::object()},
      {"POST", "/api/tags/write", 200, "write", Json::object()},
      // Rest-of-path parameters keep slashes and are percent-decoded.
      {"GET", "/api/tags/Folder/Sub/Motor%201", 200, "tag", Json{{"path", "Folder/Sub/Motor 1"}}},
      {"GET", "/api/tags/a%2Fb", 200, "tag", Json{{"path", "a/b"}}},
      {"GET", "/api/tags/[default]Motor", 200, "tag", Json{{"path", "[default]Motor"}}},
      {"DELETE", "/api/tags/x", 200, "tag-delete", Json{{"path", "x"}}},
      // A one-segment parameter never spans a slash.
      {"GET", "/view/Linha%201", 200, "view-project", Json{{"project", "Linha 1"}}},
      {"GET", "/view/p/main/area", 200, "view-page", Json{{"project", "p"}, {"view", "main/area"}}},
      {"GET", "/view/p/", 200, "view-page", Json{{"project", "p"}, {"view", ""}}},
      {"GET", "/items/42", 200, "item", Json{{"id", "42"}}},
      {"GET", "/items/4x2", 404, "", nullptr},
      {"GET", "/files/report.json", 200, "json-file", Json{{"name", "report"}}},
      {"GET", "/both", 200, "both", Json::object()},
      {"POST", "/both", 200, "both", Json::object()},
      {"GET", "/api/logs", 200, "logs-root", Json::object()},
      {"GET", "/api/logs/query?limit=1", 200, "logs-query", Json::object()},
      // The path matches but the method does not: 405 with Allow.
      {"GET", "/only-put", 405, "", nullptr},
      {"PATCH", "/api/tags/write", 405, "", nullptr},
      // Nothing matches.
      {"GET", "/nothing/here", 404, "", nullptr},
      {"GET", "/", 404, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = client.request(c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    if (std::string_view(c.route).empty()) {
      auto body = res.json();
      EXPECT_TRUE(body["detail"].is_object()) << res.body;
      EXPECT_TRUE(body["detail"].contains("code"));
      EXPECT_TRUE(body["detail"].contains("message"));
      continue;
    }
    auto body = res.json();
    EXPECT_EQ(body["route"], c.route);
    EXPECT_EQ(body["params"], c.params);
  }
}

TEST(Router, MethodNotAllowedListsMethods) {
  ServedApp served(routed_app());
  auto res = test::http_request(served.port(), "GET", "/only-put");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.header("allow"), "PUT");
  EXPECT_EQ(res.json()["detail"]["code"], "method_not_allowed");
}

TEST(Router, HeadAnswersLikeGetWithoutBody) {
  ServedApp served(routed_app());
  HttpClient client("127.0.0.1", served.port());
  auto get = client.get("/api/tags/read");
  auto head = client.request("HEAD", "/api/tags/read");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  // The connection is still usable after a HEAD answer.
  EXPECT_EQ(client.get("/api/tags/read").status, 200);
}

TEST(Router, TrailingSlashRedirectsToTheRoute) {
  ServedApp served(routed_app());
  auto a = test::http_request(served.port(), "GET", "/studio/?x=1");
  EXPECT_EQ(a.status, 307);
  EXPECT_EQ(a.header("location"), "/studio?x=1");
  auto b = test::http_request(served.port(), "GET", "/dir");
  EXPECT_EQ(b.status, 307);
  EXPECT_EQ(b.header("location"), "/dir/");
}

TEST(Router, TypedQueryParameters) {
  auto app = std::make_shared<Application>();
  app->router().get("/q", [](Request& req) -> asio::awaitable<Response> {
    Json out = Json::object();
    out["limit"] = req.query_int("limit", 500);
    out["ratio"] = req.query_number("ratio", 0.5);
    out["counts"] = req.query_bool("counts", true);
    out["name"] = req.query_or("name", "none");
    out["tags"] = req.query_all("tag");
    co_return Response::json(out);
  });
  ServedApp served(app);
  HttpClient client("127.0.0.1", served.port());

  auto d = client.get("/q").json();
  EXPECT_EQ(d["limit"], 500);
  EXPECT_EQ(d["ratio"], 0.5);
  EXPECT_EQ(d["counts"], true);
  EXPECT_EQ(d["name"], "none");

  auto v = client.get("/q?limit=%2B7&ratio=1e3&counts=OFF&name=a+b%20c&tag=x&tag=y&limit=9").json();
  EXPECT_EQ(v["limit"], 9) << "a repeated key answers its last value";
  EXPECT_EQ(v["ratio"], 1000.0);
  EXPECT_EQ(v["counts"], false);
  EXPECT_EQ(v["name"], "a b c");
  EXPECT_EQ(v["tags"], Json::array({"x", "y"}));

  struct Bad {
    const char* query;
    const char* key;
    const char* type;
  };
  const Bad bad[] = {
      {"limit=abc", "limit", "int_parsing"},
      {"limit=1.5", "limit", "int_parsing"},
      {"limit=99999999999999999999", "limit", "int_parsing"},
      {"ratio=nan", "ratio", "float_parsing"},
      {"ratio=inf", "ratio", "float_parsing"},
      {"ratio=0x10", "ratio", "float_parsing"},
      {"counts=maybe", "counts", "bool_parsing"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.query);
    auto res = client.get(std::string("/q?") + b.query);
    EXPECT_EQ(res.status, 422);
    auto detail = res.json()["detail"];
    ASSERT_TRUE(detail.is_array());
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_EQ(detail[0]["type"], b.type);
    EXPECT_EQ(detail[0]["loc"], Json::array({"query", b.key}));
  }
}

TEST(Router, QueryModelReportsEveryProblemBeforeTheHandler) {
  auto app = std::make_shared<Application>();
  bool ran = false;
  auto model = Model("LogQuery")
                   .required("project", FieldType::string())
                   .optional("limit", FieldType::integer(), 500)
                   .optional("counts", FieldType::boolean(), true);
  app->router()
      .get("/logs",
           [&ran](Request& req) -> asio::awaitable<Response> {
             ran = true;
             co_return Response::json(std::any_cast<Json>(req.local("query")));
           })
      .query_model(model);
  ServedApp served(app);
  HttpClient client("127.0.0.1", served.port());

  auto bad = client.get("/logs?limit=x&counts=talvez");
  EXPECT_EQ(bad.status, 422);
  auto detail = bad.json()["detail"];
  ASSERT_EQ(detail.size(), 3u) << bad.body;
  EXPECT_EQ(detail[0]["type"], "missing");
  EXPECT_EQ(detail[0]["loc"], Json::array({"query", "project"}));
  EXPECT_EQ(detail[1]["loc"], Json::array({"query", "limit"}));
  EXPECT_EQ(detail[2]["loc"], Json::array({"query", "counts"}));
  bool ran_after_bad = false;
  served.call([&] { ran_after_bad = ran; });
  EXPECT_FALSE(ran_after_bad);

  auto ok = client.get("/logs?project=P&limit=10");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json(), (Json{{"project", "P"}, {"limit", 10}, {"counts", true}}));
}

TEST(Router, BadPatternsAreRefusedWhenAdded) {
  Router r;
  auto h = echo_route("x");
  EXPECT_THROW(r.get("/a/{name", h), std::invalid_argument);
  EXPECT_THROW(r.get("/a/{}", h), std::invalid_argument);
  EXPECT_THROW(r.get("/a/{x:uuid}", h), std::invalid_argument);
  EXPECT_THROW(r.mount_static("", "/tmp"), std::invalid_argument);
}

}  // namespace
}  // namespace ox::http
