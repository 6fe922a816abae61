// The login page of the real server in headless Chromium: a new
// installation creates its administrator through the page, a user with a
// forced password change goes through it, and both end on the server page.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace {

using Json = nlohmann::ordered_json;
using ox::test::ServerProcess;
namespace fs = std::filesystem;

const fs::path kChromium = "/usr/bin/chromium";
const fs::path kNode = "/usr/bin/node";
const fs::path kDriver = fs::path(OX_SOURCE_DIR) / "tests" / "e2e" / "cdp_driver.js";

// Runs the steps (see cdp_driver.js) in a fresh browser profile under the
// server's root; the values of the "eval" steps.
Json browse(const ServerProcess& server, const Json& steps) {
  const fs::path file = server.root() / "steps.json";
  std::ofstream(file) << steps.dump();
  const std::string cmd = kNode.string() + " " + kDriver.string() + " " + kChromium.string() + " " +
                          (server.root() / "chrome").string() + " " + file.string() + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  Json answer = Json::parse(out, nullptr, false);
  if (!answer.is_object() || answer["ok"] != true) {
    ADD_FAILURE() << "browser: " << out;
    return Json::array();
  }
  return answer["values"];
}

std::string set_value(const char* id, const std::string& value) {
  return "document.getElementById(" + Json(id).dump() + ").value = " + Json(value).dump();
}

// The page's script has asked whether a set-up is needed and attached its
// submit handler (which follows that answer at once).
const Json kFormReady = {
    {"wait",
     "performance.getEntriesByType('resource').some((e) => e.name.endsWith('/api/auth/setup')) && "
     "new Promise((r) => setTimeout(() => r(true), 200))"}};
const Json kSubmit = {{"eval", "document.getElementById('submit').click(), true"}};

// What the server page shows once it has loaded for a signed-in user.
const char* const kServerPage =
    "({path: location.pathname, title: document.title, user: document.getElementById('user').textContent,"
    " logout: !document.getElementById('logout').hidden,"
    " rows: document.querySelectorAll('#status th').length,"
    " error: document.getElementById('error').textContent, cookie: document.cookie})";
const Json kServerPageLoaded = {
    {"wait",
     "location.pathname === '/' && document.getElementById('user').textContent !== '' && "
     "!document.getElementById('status').textContent.includes('carregando')"}};

class LoginPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium) || !fs::exists(kNode)) GTEST_SKIP() << "chromium or node is not installed";
    port = server.start_listening();
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    if (port) EXPECT_EQ(server.stop(), 0) << server.output();
  }

  // The server page's status card: the table when the server answers its
  // status route for this user, else the page's own notice.
  void expect_status_card(const Json& page, const std::string& token) {
    auto status = ox::test::http_request(port, "GET", "/api/status", {}, {{"x-ox-session", token}});
    if (status.status == 200) {
      EXPECT_GT(page["rows"].get<int>(), 0) << page.dump();
      EXPECT_EQ(page["error"], "") << page.dump();
    } else {
      EXPECT_EQ(status.status, 404) << status.body;
      EXPECT_EQ(page["rows"], 0) << page.dump();
      EXPECT_EQ(page["error"], "a situação do Server não está disponível nesta versão") << page.dump();
    }
  }

  std::string login_token(const std::string& username, const std::string& password) {
    auto r = ox::test::http_request(
        port, "POST", "/api/auth/login",
        Json{{"username", username}, {"password", password}, {"separate", true}}.dump(),
        {{"content-type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json()["token"].get<std::string>() : std::string();
  }

  ServerProcess server;
  int port = 0;
  std::string base;
};

TEST_F(LoginPage, NewInstallationCreatesItsAdministratorThroughThePage) {
  Json values = browse(
      server,
      Json::array({
          {{"goto", base + "/"}},
          {{"wait", "location.pathname === '/login' && document.getElementById('title').textContent === "
                    "'Criar o administrador'"}},
          {{"eval",
            "({search: location.search, code: document.getElementById('code').hidden,"
            " note: !document.getElementById('setup-note').hidden,"
            " button: document.getElementById('submit').textContent})"}},
          {{"eval", set_value("name", "Chefe da Planta")}},
          {{"eval", set_value("username", "chefe")}},
          {{"eval", set_value("password", "Senha-forte-1")}},
          kSubmit,
          kServerPageLoaded,
          {{"eval", kServerPage}},
          // "Sair" ends the session and returns to the login.
          {{"eval", "document.getElementById('logout').click(), true"}},
          {{"wait", "location.pathname === '/login'"}},
          {{"eval", "location.search"}},
      }));
  ASSERT_EQ(values.size(), 8u) << values.dump();
  // On the server's own computer the page asks for no set-up code.
  EXPECT_EQ(values[0], (Json{{"search", "?next=/"}, {"code", true}, {"note", true}, {"button", "Criar e entrar"}}));
  const Json& page = values[5];
  EXPECT_EQ(page["path"], "/");
  EXPECT_EQ(page["title"], "Orvantix Server");
  EXPECT_EQ(page["user"], "Chefe da Planta");
  EXPECT_EQ(page["logout"], true);
  // The session cookie is out of the page's reach.
  EXPECT_EQ(page["cookie"], "");
  EXPECT_EQ(values[7], "?next=%2F");
  const std::string token = login_token("chefe", "Senha-forte-1");
  expect_status_card(page, token);
  // The page's session is gone from the server: only this one is open.
  auto sessions = ox::test::http_request(port, "GET", "/api/auth/sessions", {}, {{"x-ox-session", token}});
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  EXPECT_EQ(sessions.json().size(), 1u) << sessions.body;
}

TEST_F(LoginPage, ForcedPasswordChangeThroughThePageEndsOnTheServerPage) {
  auto setup = ox::test::http_request(port, "POST", "/api/auth/setup",
                                      Json{{"username", "chefe"}, {"password", "Senha-forte-1"}}.dump(),
                                      {{"content-type", "application/json"}});
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string admin = login_token("chefe", "Senha-forte-1");
  auto made = ox::test::http_request(
      port, "POST", "/api/users",
      Json{{"username", "novato"}, {"password", "Senha-inicial-1"}, {"roles", {"Operador"}}}.dump(),
      {{"content-type", "application/json"}, {"x-ox-session", admin}});
  ASSERT_EQ(made.status, 201) << made.body;

  const char* const error_text = "document.getElementById('error').textContent";
  Json values = browse(
      server,
      Json::array({
          {{"goto", base + "/"}},
          // The server page finds no session and sends the browser to the login.
          {{"wait", "location.pathname === '/login'"}},
          kFormReady,
          {{"eval", "({search: location.search, title: document.getElementById('title').textContent,"
                    " setup: !document.getElementById('setup-fields').hidden})"}},
          {{"eval", set_value("username", "novato")}},
          {{"eval", set_value("password", "Errada-123")}},
          kSubmit,
          {{"wait", std::string(error_text) + " !== ''"}},
          {{"eval", error_text}},
          {{"eval", set_value("password", "Senha-inicial-1")}},
          kSubmit,
          {{"wait", "document.getElementById('title').textContent === 'Troque sua senha' && "
                    "!document.getElementById('change').hidden"}},
          {{"eval", set_value("new", "Senha-nova-22")}},
          kSubmit,
          kServerPageLoaded,
          {{"eval", kServerPage}},
      }));
  ASSERT_EQ(values.size(), 10u) << values.dump();
  EXPECT_EQ(values[0], (Json{{"search", "?next=%2F"}, {"title", "Entrar"}, {"setup", false}}));
  EXPECT_EQ(values[4], "usuário ou senha inválidos");
  const Json& page = values[9];
  EXPECT_EQ(page["path"], "/");
  EXPECT_EQ(page["user"], "novato");
  EXPECT_EQ(page["logout"], true);
  EXPECT_EQ(page["cookie"], "");
  // The new password is the one that holds now.
  expect_status_card(page, login_token("novato", "Senha-nova-22"));
  auto old = ox::test::http_request(port, "POST", "/api/auth/login",
                                    Json{{"username", "novato"}, {"password", "Senha-inicial-1"}}.dump(),
                                    {{"content-type", "application/json"}});
  EXPECT_EQ(old.status, 401) << old.body;
}

}  // namespace
