// Requests that change something while signed in only by the browser's
// cookie: a page of another site (or of another port of this host) must not
// ride on the operator's session, neither through the cookie nor through a
// body sent as plain text or form data.
#include "tests/api/auth/fixture.hpp"

namespace ox::api::testing_auth {
namespace {

constexpr const char* kHost = "plc.local:8080";
constexpr const char* kOwn = "http://plc.local:8080";
constexpr const char* kJson = "application/json";

class CrossSiteTest : public AuthApiTest {
 protected:
  void SetUp() override {
    AuthApiTest::SetUp();
    add_user("admin", {"Administrador"});
    token = token_for("admin");
  }

  enum class By { cookie, header, both };
  struct Case {
    const char* method;
    const char* target;
    By by;
    std::optional<std::string> origin;
    std::optional<std::string> referer;
    int status;
    std::string host = kHost;
    std::optional<std::string> type = kJson;  // of a body
  };

  Reply send(const Case& c, const std::string& body) {
    http::Request req;
    req.set_method(c.method);
    EXPECT_TRUE(req.set_target(c.target));
    req.set_client("127.0.0.1", 50000);
    req.headers().add("host", c.host);
    if (!body.empty()) {
      req.set_body(body);
      if (c.type) req.headers().add("content-type", *c.type);
    }
    if (c.by != By::cookie) req.headers().add("x-ox-session", token);
    if (c.by != By::header) req.headers().add("cookie", std::string(auth::COOKIE) + "=" + token);
    if (c.origin) req.headers().add("origin", *c.origin);
    if (c.referer) req.headers().add("referer", *c.referer);
    http::Response res = test::run_co(app->handle(req));
    Reply r;
    r.status = res.status();
    if (!res.body().empty()) r.body = json::parse(res.body());
    return r;
  }

  std::string token;
};

TEST_F(CrossSiteTest, ChangingRequestsComeFromThisServersPagesWithBodiesDeclaredAsJson) {
  const std::string other_port = "http://plc.local:9090";
  const std::string other_host = "http://mal.example";
  const std::vector<Case> cases = {
      // The server's own pages.
      {"POST", "/api/roles", By::cookie, kOwn, std::nullopt, 201},
      {"POST", "/api/roles", By::cookie, "HTTP://PLC.Local:8080", std::nullopt, 201},
      {"POST", "/api/roles", By::cookie, std::nullopt, std::string(kOwn) + "/studio/x?y=1", 201},
      {"POST", "/api/roles", By::cookie, "http://plc.local:80", std::nullopt, 201, "plc.local"},
      {"POST", "/api/roles", By::cookie, "https://plc.local", std::nullopt, 201, "plc.local:443"},
      // Pages of another port, another host, or that hide where they are.
      {"POST", "/api/roles", By::cookie, other_port, std::nullopt, 403},
      {"POST", "/api/roles", By::cookie, other_host, std::nullopt, 403},
      {"POST", "/api/roles", By::cookie, "null", std::nullopt, 403},
      {"POST", "/api/roles", By::cookie, "http://plc.local:8080@mal.example", std::nullopt, 403},
      {"POST", "/api/roles", By::cookie, "http://plc.local", std::nullopt, 403},
      {"POST", "/api/roles", By::cookie, std::nullopt, other_port + "/pagina", 403},
      {"POST", "/api/roles", By::cookie, std::nullopt, "http://mal.example/?http://plc.local:8080", 403},
      // Origin speaks for the page, whatever the Referer says.
      {"POST", "/api/roles", By::cookie, other_host, std::string(kOwn) + "/studio", 403},
      {"POST", "/api/roles", By::cookie, kOwn, other_host + "/", 201},
      // Every changing method, also one no route takes.
      {"PUT", "/api/roles/ninguem", By::cookie, other_port, std::nullopt, 403},
      {"DELETE", "/api/roles/ninguem", By::cookie, other_port, std::nullopt, 403},
      {"DELETE", "/api/roles/ninguem", By::cookie, kOwn, std::nullopt, 404},
      {"PATCH", "/api/roles/ninguem", By::cookie, other_host, std::nullopt, 403},
      // A program that keeps the cookie itself sends neither header.
      {"POST", "/api/roles", By::cookie, std::nullopt, std::nullopt, 201},
      // Reading is left to the browser, which shows another site nothing.
      {"GET", "/api/roles", By::cookie, other_host, std::nullopt, 200},
      // A client that sends the token itself is no page riding on a cookie.
      {"POST", "/api/roles", By::header, other_host, std::nullopt, 201},
      {"POST", "/api/roles", By::both, other_host, std::nullopt, 201},
      {"DELETE", "/api/roles/ninguem", By::header, other_port, std::nullopt, 404},
      // A JSON body is read only when it is declared as JSON: a page may
      // send the other types without the browser asking the server first.
      {"POST", "/api/roles", By::cookie, kOwn, std::nullopt, 201, kHost, "application/json; charset=utf-8"},
      {"POST", "/api/roles", By::header, std::nullopt, std::nullopt, 201, kHost, "Application/JSON ;charset=UTF-8"},
      {"POST", "/api/roles", By::header, std::nullopt, std::nullopt, 415, kHost, "text/plain"},
      {"POST", "/api/roles", By::header, std::nullopt, std::nullopt, 415, kHost, "text/plain; charset=utf-8"},
      {"POST", "/api/roles", By::header, std::nullopt, std::nullopt, 415, kHost, "application/x-www-form-urlencoded"},
      {"POST", "/api/roles", By::header, std::nullopt, std::nullopt, 415, kHost, "multipart/form-data; boundary=x"},
      {"POST", "/api/roles", By::header, std::nullopt, std::nullopt, 415, kHost, "application/jsonp"},
      {"POST", "/api/roles", By::header, std::nullopt, std::nullopt, 415, kHost, std::nullopt},
      {"PUT", "/api/roles/ninguem", By::cookie, kOwn, std::nullopt, 415, kHost, "text/plain"},
      {"POST", "/api/roles", By::cookie, std::nullopt, std::nullopt, 415, kHost, "text/plain"},
      // A page of another site is refused whatever it sends.
      {"POST", "/api/roles", By::cookie, other_port, std::nullopt, 403, kHost, "text/plain"},
      // A route that reads no body does not look at its type.
      {"DELETE", "/api/roles/ninguem", By::header, std::nullopt, std::nullopt, 404, kHost, "text/plain"},
  };
  int n = 0;
  std::vector<std::string> refused_roles;
  for (const Case& c : cases) {
    const std::string method = c.method;
    const std::string body =
        method == "POST"   ? Json{{"name", "perfil" + std::to_string(++n)}, {"permissions", {"read"}}}.dump()
        : method == "PUT"  ? Json{{"description", "x"}}.dump()
        : c.type != kJson ? "{}"
                           : "";
    Reply r = send(c, body);
    if (method == "POST" && c.status != 201) refused_roles.push_back("perfil" + std::to_string(n));
    const std::string where = method + " " + c.target + " origin=" + c.origin.value_or("-") +
                              " referer=" + c.referer.value_or("-") + " host=" + c.host +
                              " type=" + c.type.value_or("-");
    EXPECT_EQ(r.status, c.status) << where;
    if (c.status == 403) {
      EXPECT_EQ(r.code(), "forbidden") << where;
      EXPECT_EQ(r.message(), "pedido de outra origem recusado") << where;
    }
    if (c.status == 415) {
      EXPECT_EQ(r.code(), "unsupported_media_type") << where;
      EXPECT_EQ(r.message(), "o corpo do pedido deve ser JSON (Content-Type: application/json)") << where;
    }
  }
  // Nothing a refused request asked for was done.
  ASSERT_FALSE(refused_roles.empty());
  const std::string roles = as(token, "GET", "/api/roles").body.dump();
  EXPECT_NE(roles.find("\"perfil1\""), std::string::npos);
  for (const auto& name : refused_roles) EXPECT_EQ(roles.find("\"" + name + "\""), std::string::npos) << name;
}

}  // namespace
}  // namespace ox::api::testing_auth
