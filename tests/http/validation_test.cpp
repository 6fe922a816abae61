// JSON bodies against declared models, over loopback: the 422 problem list,
// the order of refusals (not JSON, then the route's checks, then the model),
// defaults, coercion and nulls.
#include <gtest/gtest.h>

#include "orvantix/http/application.hpp"
#include "orvantix/http/errors.hpp"
#include "orvantix/base/json.hpp"
#include "tests/support/http_client.hpp"

namespace ox::http {
namespace {

using T = FieldType;

struct WriteRequest {
  std::string path;
  Json value;
  bool wait = false;
  std::int64_t retries = 0;

  static const Model& model() {
    static const Model m = Model("WriteRequest")
                               .required("path", T::string())
                               .required("value", T::any())
                               .optional("wait", T::boolean(), false)
                               .optional("retries", T::integer(), 3)
                               .optional("timeout", T::number().or_null(), nullptr)
                               .optional("tags", T::list_of(T::string()), Json::array())
                               .optional("target", T::of(Model("Target").required("host", T::string())), nullptr);
    return m;
  }
  static WriteRequest from_json(const Json& j) {
    WriteRequest w;
    w.path = j["path"].get<std::string>();
    w.value = j["value"];
    w.wait = j["wait"].get<bool>();
    w.retries = j["retries"].get<std::int64_t>();
    return w;
  }
};

// A check that lets through only requests carrying the header x-user.
Check needs_user() {
  return [](Request& req) -> asio::awaitable<void> {
    auto u = req.header("x-user");
    if (!u) throw HttpError(401, "unauthenticated", "faça login para continuar");
    req.user = std::string(*u);
    co_return;
  };
}

std::shared_ptr<Application> validated_app() {
  auto app = std::make_shared<Application>();
  app->router()
      .post("/write",
            [](Request& req) -> asio::awaitable<Response> {
              auto w = req.body_as<WriteRequest>();
              Json out = req.body_valid(WriteRequest::model());
              out["user"] = *req.user_as<std::string>();
              out["typed"] = Json{{"path", w.path}, {"wait", w.wait}, {"retries", w.retries}};
              co_return Response::json(out);
            })
      .check(needs_user())
      .model(WriteRequest::model());
  app->router()
      .post("/free",
            [](Request& req) -> asio::awaitable<Response> { co_return Response::json(req.body_json()); })
      .model(Model::free_object());
  return app;
}

TEST(Validation, ValidBodyGetsDefaultsAndCoercion) {
  test::ServedApp served(validated_app());
  test::HttpClient client("127.0.0.1", served.port());
  auto res = client.post("/write", R"({"value": null, "path": "[default]M", "extra": 1, "wait": "yes",
                                      "retries": "5", "timeout": 2, "tags": ["a"], "target": {"host": "h", "x": 1}})",
                         {{"x-user", "ana"}});
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = res.json();
  // Declared members only, in declaration order, coerced; null kept for `any`.
  EXPECT_EQ(j["path"], "[default]M");
  EXPECT_TRUE(j["value"].is_null());
  EXPECT_EQ(j["wait"], true);
  EXPECT_EQ(j["retries"], 5);
  EXPECT_EQ(j["timeout"], 2.0);
  EXPECT_EQ(j["target"], (Json{{"host", "h"}}));
  EXPECT_FALSE(j.contains("extra"));
  EXPECT_EQ(j["user"], "ana");
  EXPECT_EQ(j["typed"]["retries"], 5);

  auto d = client.post("/write", R"({"path": "p", "value": 1})", {{"x-user", "ana"}}).json();
  EXPECT_EQ(d["wait"], false);
  EXPECT_EQ(d["retries"], 3);
  EXPECT_TRUE(d["timeout"].is_null());
  EXPECT_EQ(d["tags"], Json::array());
}

TEST(Validation, ProblemTable) {
  test::ServedApp served(validated_app());
  test::HttpClient client("127.0.0.1", served.port());
  struct Case {
    const char* body;
    std::vector<std::pair<const char*, Json>> problems;  // type, loc
  };
  const Case cases[] = {
      {R"({})", {{"missing", Json::array({"body", "path"})}, {"missing", Json::array({"body", "value"})}}},
      {R"({"path": 5, "value": 1})", {{"string_type", Json::array({"body", "path"})}}},
      {R"({"path": null, "value": 1})", {{"string_type", Json::array({"body", "path"})}}},
      {R"({"path": "p", "value": 1, "wait": "talvez"})", {{"bool_parsing", Json::array({"body", "wait"})}}},
      {R"({"path": "p", "value": 1, "wait": 2})", {{"bool_parsing", Json::array({"body", "wait"})}}},
      {R"({"path": "p", "value": 1, "retries": 1.5})", {{"int_from_float", Json::array({"body", "retries"})}}},
      {R"({"path": "p", "value": 1, "retries": "x"})", {{"int_parsing", Json::array({"body", "retries"})}}},
      {R"({"path": "p", "value": 1, "retries": []})", {{"int_type", Json::array({"body", "retries"})}}},
      {R"({"path": "p", "value": 1, "timeout": "abc"})", {{"float_parsing", Json::array({"body", "timeout"})}}},
      {R"({"path": "p", "value": 1, "timeout": Infinity})", {{"finite_number", Json::array({"body", "timeout"})}}},
      {R"({"path": "p", "value": 1, "tags": "a"})", {{"list_type", Json::array({"body", "tags"})}}},
      {R"({"path": "p", "value": 1, "tags": ["a", 2]})", {{"string_type", Json::array({"body", "tags", 1})}}},
      {R"({"path": "p", "value": 1, "target": {}})", {{"missing", Json::array({"body", "target", "host"})}}},
      {R"({"path": "p", "value": 1, "target": 3})", {{"model_type", Json::array({"body", "target"})}}},
      {R"([1, 2])", {{"model_attributes_type", Json::array({"body"})}}},
      {R"("text")", {{"model_attributes_type", Json::array({"body"})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = client.post("/write", c.body, {{"x-user", "ana"}});
    ASSERT_EQ(res.status, 422) << res.body;
    auto detail = res.json()["detail"];
    ASSERT_TRUE(detail.is_array());
    ASSERT_EQ(detail.size(), c.problems.size()) << res.body;
    for (std::size_t i = 0; i < c.problems.size(); ++i) {
      EXPECT_EQ(detail[i]["type"], c.problems[i].first);
      EXPECT_EQ(detail[i]["loc"], c.problems[i].second);
      EXPECT_TRUE(detail[i]["msg"].is_string());
      EXPECT_TRUE(detail[i].contains("input"));
    }
  }
}

TEST(Validation, RefusalOrder) {
  test::ServedApp served(validated_app());
  test::HttpClient client("127.0.0.1", served.port());
  // Not JSON at all: 422 even without a user.
  auto a = client.post("/write", "{\"path\": ", {});
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.json()["detail"][0]["type"], "json_invalid");
  // JSON that misses required members, without a user: the check refuses first.
  auto b = client.post("/write", "{}", {});
  EXPECT_EQ(b.status, 401);
  EXPECT_EQ(b.json(), (Json{{"detail", {{"code", "unauthenticated"}, {"message", "faça login para continuar"}}}}));
  // No body at all: the model's "missing" after the check.
  auto c = client.request("POST", "/write", {}, {{"x-user", "ana"}, {"content-length", "0"}});
  EXPECT_EQ(c.status, 422);
  EXPECT_EQ(c.json()["detail"][0]["type"], "missing");
  EXPECT_EQ(c.json()["detail"][0]["loc"], Json::array({"body"}));
}

TEST(Validation, BoundedAndStrictJsonReader) {
  test::ServedApp served(validated_app());
  test::HttpClient client("127.0.0.1", served.port());
  std::string deep(100000, '[');
  const std::string bad_bodies[] = {
      deep,                         // nesting far past the bound: refused, no stack overflow
      "\xEF\xBB\xBF{}",             // byte-order mark
      "{\"a\": \"\xFF\"}",          // invalid UTF-8
      "{} x",                       // trailing content
  };
  for (const auto& body : bad_bodies) {
    auto res = client.post("/free", body);
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(res.json()["detail"][0]["type"], "json_invalid");
  }
  EXPECT_EQ(client.post("/free", "[1]").json()["detail"][0]["type"], "model_attributes_type");
  auto ok = client.post("/free", R"({"any": {"thing": [1, 2]}})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json(), (Json{{"any", {{"thing", {1, 2}}}}}));
}

}  // namespace
}  // namespace ox::http
