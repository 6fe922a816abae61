// The application shell of the real server: the first-run redirect, page
// caching, the session token sources and refusals, login switched off, the
// HTTPS guard and the API documentation pages.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "orvantix/auth/model.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/auth/passwords.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace {

using ox::test::HttpResponse;
using ox::test::ServerProcess;
namespace fs = std::filesystem;

using ox::test::write_json;

HttpResponse get(int port, const std::string& target, const ox::test::HeaderList& headers = {}) {
  return ox::test::http_request(port, "GET", target, {}, headers);
}

TEST(AppShell, ServerWithoutUsersSendsPagesToTheSetUp) {
  ServerProcess server;
  int port = server.start_listening();
  struct Case {
    const char* method;
    const char* target;
    const char* location;  // nullptr: not redirected
  } cases[] = {
      {"GET", "/", "/login?next=/"},
      {"GET", "/view/Linha%201?x=1", "/login?next=/view/Linha%201%3Fx%3D1"},
      {"GET", "/studio/", "/login?next=/studio/"},
      {"GET", "/login", nullptr},
      {"GET", "/studio-files/studio.js", nullptr},
      {"GET", "/shared/orvantix.css", nullptr},
      {"GET", "/api/nothing-here", nullptr},
      {"HEAD", "/", nullptr},
      {"POST", "/", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ox::test::http_request(port, c.method, c.target);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    if (c.location) {
      EXPECT_EQ(r.status, 307);
      EXPECT_EQ(r.header("location"), c.location);
      // Answered outside the no-cache layer.
      EXPECT_FALSE(r.has_header("cache-control"));
    } else {
      EXPECT_NE(r.status, 307);
    }
  }
  EXPECT_EQ(get(port, "/login").header("cache-control"), "no-cache");
  EXPECT_EQ(get(port, "/nowhere").header("cache-control"), "no-cache");
  EXPECT_FALSE(get(port, "/wsx").has_header("cache-control"));
  EXPECT_FALSE(get(port, "/api/nothing-here").has_header("cache-control"));
  auto studio = get(port, "/studio-files/studio.js");
  EXPECT_EQ(studio.status, 200);
  EXPECT_EQ(get(port, "/studio-files/").status, 404);
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// A server with three users and an open session for each, as a previous run
// would have left them.
class SignedIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto user = [](const char* name, const char* role, bool must_change) {
      ox::auth::User u;
      u.username = name;
      u.name = name;
      u.roles = {role};
      u.password_hash = ox::auth::hash_password("Senha-forte-1");
      u.must_change_password = must_change;
      return u.to_record();
    };
    write_json(server.root() / "data" / "users.json",
               nlohmann::ordered_json::array({user("admin", "Administrador", false),
                                              user("viewer", "Visualizador", false),
                                              user("newbie", "Administrador", true)}));
    auto rows = nlohmann::ordered_json::array();
    double now = static_cast<double>(std::time(nullptr));
    for (const char* name : {"admin", "viewer", "newbie"}) {
      rows.push_back({ox::auth::AuthManager::tok_hash(token(name)), name, now, now + 3600, ""});
    }
    write_json(server.root() / "data" / "sessoes.json", {{"sessions", rows}});
    port = server.start_listening();
  }
  static std::string token(const std::string& name) { return "token-of-" + name + "-0123456789abcdef0123456"; }

  ServerProcess server;
  int port = 0;
};

TEST_F(SignedIn, TokenSourcesAndRefusals) {
  const std::string admin = token("admin");
  struct Case {
    const char* what;
    std::string target;
    ox::test::HeaderList headers;
    int status;
    const char* code;
  } cases[] = {
      {"no token", "/openapi.json", {}, 401, "unauthenticated"},
      {"header", "/openapi.json", {{"x-ox-session", admin}}, 200, nullptr},
      {"query", "/openapi.json?sid=" + admin, {}, 200, nullptr},
      {"cookie", "/openapi.json", {{"Cookie", "orvantix_session=" + admin}}, 200, nullptr},
      {"first source wins", "/openapi.json", {{"x-ox-session", "nope"}, {"Cookie", "orvantix_session=" + admin}},
       401, "unauthenticated"},
      {"empty header skipped", "/openapi.json", {{"x-ox-session", ""}, {"Cookie", "orvantix_session=" + admin}},
       200, nullptr},
      {"no permission", "/openapi.json", {{"x-ox-session", token("viewer")}}, 403, "forbidden"},
      {"must change password", "/docs", {{"x-ox-session", token("newbie")}}, 403, "password_change_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = get(port, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.code) {
      auto body = r.json();
      EXPECT_EQ(body["detail"]["code"], c.code);
      if (c.status == 401) EXPECT_EQ(body["detail"]["message"], "faça login para continuar");
      if (std::string(c.code) == "forbidden") {
        EXPECT_EQ(body["detail"]["message"], "seu perfil não tem permissão para esta ação");
      }
      if (std::string(c.code) == "password_change_required") {
        EXPECT_EQ(body["detail"]["message"], "troque sua senha para continuar");
      }
    }
  }
  auto doc = get(port, "/openapi.json", {{"x-ox-session", admin}}).json();
  EXPECT_EQ(doc["info"]["title"], "Orvantix Server");
  EXPECT_EQ(doc["info"]["version"], "1.1.0");
  EXPECT_FALSE(doc["paths"].contains("/openapi.json"));
  auto docs = get(port, "/docs", {{"x-ox-session", admin}});
  EXPECT_NE(docs.body.find("<title>Orvantix Server – API</title>"), std::string::npos);
  // With a user in place nothing is sent to the set-up any more.
  EXPECT_EQ(get(port, "/").status, 200);
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// The audit trail of a running server: its own start and stop, and one
// event for a changing call with the user and station that made it.
TEST_F(SignedIn, AuditTrailRecordsTheServerAndChangingCalls) {
  const ox::test::HeaderList admin = {{"x-ox-session", token("admin")}};
  auto cleared = ox::test::http_request(port, "DELETE", "/api/logs", {}, admin);
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  auto items = get(port, "/api/audit/query?limit=50", admin).json()["items"];
  ASSERT_TRUE(items.is_array());
  bool started = false, change = false;
  for (const auto& e : items) {
    if (e["kind"] == "server" && e["detail"] == "Server ligado (versão 1.1.0)") started = true;
    if (e["kind"] == "config" && e["user"] == "admin" && e["station"] == "127.0.0.1") change = true;
  }
  EXPECT_TRUE(started) << items.dump();
  EXPECT_TRUE(change) << items.dump();
  EXPECT_EQ(get(port, "/api/audit/query", {{"x-ox-session", token("viewer")}}).status, 403);

  ASSERT_EQ(server.stop(), 0) << server.output();
  port = server.start_listening();
  items = get(port, "/api/audit/query?limit=50&kinds=server", admin).json()["items"];
  std::vector<std::string> details;
  for (const auto& e : items) details.push_back(e["detail"].get<std::string>());
  // Newest first: this start, the previous stop, the previous start.
  ASSERT_GE(details.size(), 3u) << items.dump();
  EXPECT_EQ(details[0], "Server ligado (versão 1.1.0)");
  EXPECT_EQ(details[1], "Server desligado");
  EXPECT_EQ(details[2], "Server ligado (versão 1.1.0)");
  EXPECT_EQ(server.stop(), 0);
}

TEST(AppShell, LoginSwitchedOffIsAnnouncedAndLetsEveryoneIn) {
  ServerProcess server;
  write_json(server.root() / "config" / "server.json", {{"auth_enabled", false}});
  int port = server.start_listening();
  EXPECT_EQ(get(port, "/openapi.json").status, 200);
  EXPECT_EQ(get(port, "/").status, 200);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.output().find("login desligado"), std::string::npos) << server.output();
}

// The services start in their order before the server listens and stop in
// theirs after SIGTERM; the log store is the last one touched.
TEST(AppShell, ServicesStartAndStopInOrder) {
  ServerProcess server;
  write_json(server.root() / "config" / "server.json", {{"log_level", "DEBUG"}});
  server.start_listening();
  ASSERT_EQ(server.stop(), 0) << server.output();
  std::string out = server.output();
  auto steps = [&](const std::string& prefix) {
    std::vector<std::string> names;
    for (std::size_t pos = 0; (pos = out.find(prefix, pos)) != std::string::npos;) {
      pos += prefix.size();
      names.push_back(out.substr(pos, out.find('\n', pos) - pos));
    }
    return names;
  };
  EXPECT_EQ(steps("orvantix: partida: "),
            (std::vector<std::string>{"sessões", "registro de logs", "auditoria", "dispositivos", "tags",
                                      "tempo real", "tags de sistema", "tarefas de fundo"}));
  EXPECT_EQ(steps("orvantix: parada: "),
            (std::vector<std::string>{"tarefas de fundo", "sessões", "tempo real", "tags de sistema", "tags",
                                      "dispositivos", "auditoria", "registro de logs"}));
  EXPECT_LT(out.find("parada: registro de logs"), out.find("Orvantix Server parado"));
}

TEST(AppShell, HttpsOnlyRedirectsPlainRequestsExceptFromTheServerItself) {
  ServerProcess server;
  int https_port = ox::test::free_port();
  write_json(server.root() / "data" / "pki" / "https" / "https.json", {{"mode", "https"}, {"port", https_port}});
  int port = server.start_listening();
  for (int i = 0; i < 100 && !ox::test::port_accepts(https_port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ox::test::port_accepts(https_port)) << server.output();
  auto base = "https://localhost:" + std::to_string(https_port);
  struct Case {
    const char* target;
    const char* host;
    const char* method;
    std::string location;
  } cases[] = {
      {"/", "localhost:1", "GET", base + "/"},
      {"/view/a%20b?p=1", "localhost:1", "GET", base + "/view/a%20b?p=1"},
      {"/api/tags/write", "localhost:1", "POST", base + "/api/tags/write"},
      {"/api/info/x", "localhost:1", "GET", base + "/api/info/x"},
      {"/api/info", "localhost:1", "GET", ""},
      {"/login", "127.0.0.1:1", "GET", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = ox::test::http_request(port, c.method, c.target, {}, {{"Host", c.host}});
    if (c.location.empty()) {
      EXPECT_NE(r.status, 308);
    } else {
      EXPECT_EQ(r.status, 308);
      EXPECT_EQ(r.header("location"), c.location);
    }
  }
  // The same request over the HTTPS listener is served.
  auto tls = ox::test::http_request(https_port, "GET", "/login", {}, {{"Host", "localhost"}}, {.tls = true});
  EXPECT_EQ(tls.status, 200);
  EXPECT_EQ(server.stop(), 0);
}

// The documentation pages render their renderer from the server's own
// files: with every other host unreachable, the browser still builds them.
TEST(AppShell, DocumentationPagesRenderWithoutLeavingTheServer) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  ServerProcess server;
  write_json(server.root() / "config" / "server.json", {{"auth_enabled", false}});
  int port = server.start_listening();
  auto render = [&](const char* page) {
    std::string cmd = "/usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage "
                      "--user-data-dir=" + (server.root() / "chrome").string() +
                      " --host-resolver-rules='MAP * ~NOTFOUND, EXCLUDE 127.0.0.1' "
                      "--virtual-time-budget=15000 --dump-dom http://127.0.0.1:" + std::to_string(port) + page +
                      " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[65536];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  };
  std::string swagger = render("/docs");
  EXPECT_NE(swagger.find("opblock"), std::string::npos) << swagger.substr(0, 2000);
  EXPECT_NE(swagger.find("/api/logs"), std::string::npos);
  std::string redoc = render("/redoc");
  EXPECT_NE(redoc.find("/api/logs"), std::string::npos) << redoc.substr(0, 2000);
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
