// The users and security API of the real server, walked as an installation
// lives it: the first administrator, logins by cookie and by token, the
// lock-out, forced password changes, sessions, policy and zones, command
// confirmation and the administration of roles and users, each with the
// answers, texts and audit records an operator or an auditor sees.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace {

using Json = nlohmann::ordered_json;
using ox::test::HeaderList;
using ox::test::HttpResponse;
using ox::test::ServerProcess;
namespace fs = std::filesystem;

const char* const kPassword = "Senha-forte-1";

// An IPv4 address of this computer outside 127/8: requests to it stay on
// this host but reach the server from a station that is not the server's
// own, which is the only way to meet the set-up code and network zones.
std::string outside_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

HeaderList by_token(const std::string& token) { return {{"x-ox-session", token}}; }
HeaderList by_cookie(const std::string& token) { return {{"Cookie", "orvantix_session=" + token}}; }

// The session token a login answer sets in its cookie ("" without one).
std::string cookie_of(const HttpResponse& r) {
  const std::string c = r.header("set-cookie");
  const std::string head = "orvantix_session=";
  if (c.rfind(head, 0) != 0) return {};
  return c.substr(head.size(), c.find(';') - head.size());
}

// Expects the error answer every route gives: status, code and message.
void expect_refused(const HttpResponse& r, int status, const std::string& code, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  Json body = Json::parse(r.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << r.body;
  EXPECT_EQ(body["detail"]["code"], code) << r.body;
  EXPECT_EQ(body["detail"]["message"], message) << r.body;
}

// A fresh installation: no users, the real binary on a loopback port.
class NewInstallation : public ::testing::Test {
 protected:
  void SetUp() override { port = server.start_listening(); }
  void TearDown() override { EXPECT_EQ(server.stop(), 0) << server.output(); }

  HttpResponse call(const std::string& method, const std::string& target, const Json& body = nullptr,
                    HeaderList headers = {}, const std::string& host = "127.0.0.1") {
    std::string text;
    if (!body.is_null()) {
      text = body.dump();
      headers.emplace_back("content-type", "application/json");
    }
    headers.emplace_back("connection", "close");
    ox::test::HttpClient client(host, port);
    return client.request(method, target, std::move(text), headers);
  }

  // The first administrator, created from this computer; its cookie token.
  std::string set_up_admin() {
    auto r = call("POST", "/api/auth/setup", {{"username", "chefe"}, {"password", kPassword}, {"name", "Chefe"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return cookie_of(r);
  }

  // A separate-client login; its token ("" when refused).
  std::string login(const std::string& username, const std::string& password = kPassword,
                    const std::string& host = "127.0.0.1") {
    auto r = call("POST", "/api/auth/login", {{"username", username}, {"password", password}, {"separate", true}}, {},
                  host);
    EXPECT_EQ(r.status, 200) << username << ": " << r.body;
    return r.status == 200 ? r.json()["token"].get<std::string>() : std::string();
  }

  void add_user(const std::string& admin, const std::string& username, const std::string& role,
                bool must_change = false) {
    auto r = call("POST", "/api/users",
                  {{"username", username},
                   {"password", kPassword},
                   {"roles", {role}},
                   {"must_change_password", must_change}},
                  by_token(admin));
    ASSERT_EQ(r.status, 201) << r.body;
  }

  // Audit events of `kinds` (comma separated), newest first.
  Json audit(const std::string& admin, const std::string& kinds) {
    auto r = call("GET", "/api/audit/query?limit=200&kinds=" + kinds, nullptr, by_token(admin));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["items"];
  }
  std::vector<std::string> details(const std::string& admin, const std::string& kinds) {
    std::vector<std::string> out;
    for (const auto& e : audit(admin, kinds)) out.push_back(e["detail"].get<std::string>());
    return out;
  }
  // The newest event of `kind` with exactly `detail`; null when none.
  Json event(const std::string& admin, const std::string& kind, const std::string& detail) {
    for (const auto& e : audit(admin, kind))
      if (e["detail"] == detail) return e;
    return nullptr;
  }

  ServerProcess server;
  int port = 0;
};

TEST_F(NewInstallation, FirstSetUpOnTheServersOwnComputer) {
  EXPECT_EQ(call("GET", "/api/auth/setup").json(), (Json{{"needed", true}, {"local", true}}));
  EXPECT_EQ(call("GET", "/api/auth/state").json(), (Json{{"auth_enabled", true}, {"logged", false}, {"setup", true}}));
  expect_refused(call("POST", "/api/auth/login", {{"username", "chefe"}, {"password", kPassword}}), 409,
                 "setup_required", "Configuração inicial pendente: crie o administrador na página do Server.");
  expect_refused(call("POST", "/api/auth/setup", {{"username", "chefe"}, {"password", "curta"}}), 400, "bad_value",
                 "a senha deve ter ao menos 6 caracteres");
  expect_refused(call("POST", "/api/auth/setup", {{"username", "x"}, {"password", kPassword}}), 400, "bad_value",
                 "usuário inválido (3 a 32 caracteres: letras, números, _ . -)");

  auto made = call("POST", "/api/auth/setup", {{"username", "chefe"}, {"password", kPassword}, {"name", "Chefe"}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["ok"], true);
  EXPECT_EQ(made.json()["user"]["username"], "chefe");
  EXPECT_EQ(made.json()["user"]["name"], "Chefe");
  EXPECT_EQ(made.json()["user"]["roles"], Json::array({"Administrador"}));
  EXPECT_EQ(made.json()["user"]["must_change_password"], false);
  // A browser cookie: script cannot read it, no Secure flag over plain HTTP.
  const std::string cookie = cookie_of(made);
  ASSERT_FALSE(cookie.empty()) << made.header("set-cookie");
  EXPECT_EQ(made.header("set-cookie"), "orvantix_session=" + cookie + "; HttpOnly; Path=/; SameSite=Lax");
  EXPECT_FALSE(made.json().contains("token"));

  auto me = call("GET", "/api/auth/me", nullptr, by_cookie(cookie));
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json()["username"], "chefe");
  EXPECT_EQ(me.json()["auth_enabled"], true);
  auto state = call("GET", "/api/auth/state", nullptr, by_cookie(cookie)).json();
  EXPECT_EQ(state["logged"], true);
  EXPECT_EQ(state["username"], "chefe") << state.dump();
  EXPECT_FALSE(state.contains("setup"));

  EXPECT_EQ(call("GET", "/api/auth/setup").json()["needed"], false);
  expect_refused(call("POST", "/api/auth/setup", {{"username", "outro"}, {"password", kPassword}}), 409, "conflict",
                 "A configuração inicial já foi concluída. Entre com um usuário cadastrado.");

  // The trail keeps the refused attempts with the typed name and the one
  // that created the administrator with its author.
  auto created = event(cookie, "login", "Configuração inicial: administrador criado");
  ASSERT_FALSE(created.is_null());
  EXPECT_EQ(created["user"], "chefe");
  EXPECT_EQ(created["name"], "Chefe");
  EXPECT_EQ(created["station"], "127.0.0.1");
  auto refused = event(cookie, "login_fail", "Configuração inicial: a senha deve ter ao menos 6 caracteres");
  ASSERT_FALSE(refused.is_null());
  EXPECT_EQ(refused["user"], "chefe");
  EXPECT_EQ(refused["name"], "");
  EXPECT_FALSE(event(cookie, "login_fail",
                     "Configuração inicial: A configuração inicial já foi concluída. Entre com um usuário "
                     "cadastrado.")
                   .is_null());

  // The administrator and the session outlive a restart.
  ASSERT_EQ(server.stop(), 0) << server.output();
  port = server.start_listening();
  EXPECT_EQ(call("GET", "/api/auth/me", nullptr, by_cookie(cookie)).status, 200);
  EXPECT_EQ(call("GET", "/api/auth/setup").json()["needed"], false);
}

TEST_F(NewInstallation, SetUpFromAnotherComputerNeedsTheCodeFromTheLog) {
  const std::string remote = outside_address();
  if (remote.empty()) GTEST_SKIP() << "this computer has no address outside 127/8";
  EXPECT_EQ(call("GET", "/api/auth/setup", nullptr, {}, remote).json(), (Json{{"needed", true}, {"local", false}}));

  const std::string marker = "informe o código de configuração ";
  const std::string log = server.output();
  const auto at = log.find(marker);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string code = log.substr(at + marker.size(), 8);
  ASSERT_TRUE(std::regex_match(code, std::regex("[A-Z2-9]{8}"))) << code;

  const Json without = {{"username", "chefe"}, {"password", kPassword}};
  Json wrong = without;
  wrong["code"] = code == "AAAAAAAA" ? "BBBBBBBB" : "AAAAAAAA";
  for (const Json& body : {without, wrong}) {
    SCOPED_TRACE(body.dump());
    expect_refused(call("POST", "/api/auth/setup", body, {}, remote), 403, "bad_code",
                   "Código de configuração incorreto. Consulte o log do Server.");
  }
  // Typed as a person reads it from the log: lower case, split in two.
  std::string typed;
  for (char c : code) typed.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  typed.insert(4, "-");
  Json right = without;
  right["code"] = typed;
  auto made = call("POST", "/api/auth/setup", right, {}, remote);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string cookie = cookie_of(made);
  ASSERT_FALSE(cookie.empty());

  auto fails = audit(cookie, "login_fail");
  ASSERT_EQ(fails.size(), 2u) << fails.dump();
  for (const auto& e : fails) {
    EXPECT_EQ(e["detail"], "Configuração inicial: Código de configuração incorreto. Consulte o log do Server.");
    EXPECT_EQ(e["station"], remote);
    EXPECT_EQ(e["user"], "chefe");
  }
}

// Guessing the code from another computer stops after ten misses, even for
// the right code; the server's own computer can still set up.
TEST_F(NewInstallation, SetUpCodeGuessesAreLockedOut) {
  const std::string remote = outside_address();
  if (remote.empty()) GTEST_SKIP() << "this computer has no address outside 127/8";
  const std::string marker = "informe o código de configuração ";
  const std::string log = server.output();
  const auto at = log.find(marker);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string code = log.substr(at + marker.size(), 8);
  const std::string wrong = code == "AAAAAAAA" ? "BBBBBBBB" : "AAAAAAAA";
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    expect_refused(call("POST", "/api/auth/setup", {{"username", "chefe"}, {"password", kPassword}, {"code", wrong}},
                        {}, remote),
                   403, "bad_code", "Código de configuração incorreto. Consulte o log do Server.");
  }
  expect_refused(
      call("POST", "/api/auth/setup", {{"username", "chefe"}, {"password", kPassword}, {"code", code}}, {}, remote),
      429, "locked", "Muitas tentativas com código incorreto. Aguarde 10 minutos.");
  EXPECT_EQ(call("GET", "/api/auth/setup").json()["needed"], true);
  EXPECT_FALSE(set_up_admin().empty());
}

TEST_F(NewInstallation, LoginByCookieAndByTokenThenLogout) {
  const std::string admin = set_up_admin();
  add_user(admin, "operador1", "Operador");

  auto browser = call("POST", "/api/auth/login", {{"username", "Operador1"}, {"password", kPassword}});
  ASSERT_EQ(browser.status, 200) << browser.body;
  EXPECT_EQ(browser.json()["user"]["username"], "operador1");
  EXPECT_FALSE(browser.json().contains("token"));
  const std::string cookie = cookie_of(browser);
  ASSERT_FALSE(cookie.empty());

  auto view = call("POST", "/api/auth/login", {{"username", "operador1"}, {"password", kPassword}, {"separate", true}});
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_FALSE(view.has_header("set-cookie"));
  const std::string token = view.json()["token"].get<std::string>();
  EXPECT_NE(token, cookie);

  for (const auto& headers : {by_cookie(cookie), by_token(token), HeaderList{}}) {
    auto me = call("GET", "/api/auth/me", nullptr, headers);
    if (headers.empty()) {
      expect_refused(me, 401, "unauthenticated", "faça login para continuar");
    } else {
      ASSERT_EQ(me.status, 200) << me.body;
      EXPECT_EQ(me.json()["username"], "operador1");
      EXPECT_EQ(me.json()["roles"], Json::array({"Operador"}));
      EXPECT_FALSE(me.json()["last_login"].is_null());
    }
  }
  // The token in the query serves clients that cannot set headers.
  EXPECT_EQ(call("GET", "/api/auth/me?sid=" + token).status, 200);

  // The open sessions: the administrator's and both of the operator's.
  auto sessions = call("GET", "/api/auth/sessions", nullptr, by_token(admin));
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  int operators = 0;
  for (const auto& s : sessions.json()) {
    EXPECT_EQ(s["station"], "127.0.0.1");
    EXPECT_EQ(s["zone"], "Este computador");
    if (s["username"] == "operador1") ++operators;
  }
  EXPECT_EQ(operators, 2) << sessions.body;
  expect_refused(call("GET", "/api/auth/sessions", nullptr, by_token(token)), 403, "forbidden",
                 "seu perfil não tem permissão para esta ação");

  // A browser that logs in again leaves no orphan session behind.
  auto again = call("POST", "/api/auth/login", {{"username", "operador1"}, {"password", kPassword}}, by_cookie(cookie));
  ASSERT_EQ(again.status, 200);
  const std::string cookie2 = cookie_of(again);
  EXPECT_EQ(call("GET", "/api/auth/me", nullptr, by_cookie(cookie)).status, 401);

  // Logging out by header keeps the cookie; by cookie deletes it.
  auto out_token = call("POST", "/api/auth/logout", nullptr, {{"x-ox-session", token}, {"Cookie", "orvantix_session=" + cookie2}});
  EXPECT_EQ(out_token.status, 200);
  EXPECT_FALSE(out_token.has_header("set-cookie"));
  EXPECT_EQ(call("GET", "/api/auth/me", nullptr, by_token(token)).status, 401);
  EXPECT_EQ(call("GET", "/api/auth/me", nullptr, by_cookie(cookie2)).status, 200);
  auto out_cookie = call("POST", "/api/auth/logout", nullptr, by_cookie(cookie2));
  EXPECT_EQ(out_cookie.status, 200);
  EXPECT_EQ(out_cookie.json(), (Json{{"ok", true}}));
  EXPECT_EQ(out_cookie.header("set-cookie"),
            "orvantix_session=\"\"; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Path=/; SameSite=Lax");
  EXPECT_EQ(call("GET", "/api/auth/me", nullptr, by_cookie(cookie2)).status, 401);
  EXPECT_EQ(call("GET", "/api/auth/state", nullptr, by_cookie(cookie2)).json()["logged"], false);

  // Newest first: both logouts after the three logins of the operator.
  auto events = audit(admin, "login,logout");
  std::vector<std::string> seen;
  for (const auto& e : events) {
    if (e["user"] != "operador1") continue;
    seen.push_back(e["kind"].get<std::string>() + " " + e["detail"].get<std::string>() + " " +
                   e["client"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"logout  server", "logout  server", "login Server / Studio server",
                                            "login View view", "login Server / Studio server"}))
      << events.dump();
}

// Over HTTPS the session cookie is only ever sent back over HTTPS.
TEST(SecureInstallation, SessionCookieOverHttpsIsSecure) {
  ServerProcess server;
  const int https_port = ox::test::free_port();
  fs::create_directories(server.root() / "data" / "pki" / "https");
  std::ofstream(server.root() / "data" / "pki" / "https" / "https.json")
      << Json{{"mode", "https"}, {"port", https_port}}.dump();
  const int port = server.start_listening();
  for (int i = 0; i < 100 && !ox::test::port_accepts(https_port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(ox::test::port_accepts(https_port)) << server.output();
  const HeaderList json = {{"content-type", "application/json"}, {"Host", "localhost"}};
  auto made = ox::test::http_request(https_port, "POST", "/api/auth/setup",
                                     Json{{"username", "chefe"}, {"password", kPassword}}.dump(), json, {.tls = true});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string cookie = cookie_of(made);
  EXPECT_EQ(made.header("set-cookie"), "orvantix_session=" + cookie + "; HttpOnly; Path=/; SameSite=Lax; Secure");
  auto again = ox::test::http_request(https_port, "POST", "/api/auth/login",
                                      Json{{"username", "chefe"}, {"password", kPassword}}.dump(), json, {.tls = true});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.header("set-cookie"),
            "orvantix_session=" + cookie_of(again) + "; HttpOnly; Path=/; SameSite=Lax; Secure");
  auto out = ox::test::http_request(https_port, "POST", "/api/auth/logout", {},
                                    {{"Cookie", "orvantix_session=" + cookie_of(again)}, {"Host", "localhost"}},
                                    {.tls = true});
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.header("set-cookie"),
            "orvantix_session=\"\"; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Path=/; "
            "SameSite=Lax; Secure");
  // The server's own plain listener still logs in without the flag.
  auto plain = ox::test::http_request(port, "POST", "/api/auth/login",
                                      Json{{"username", "chefe"}, {"password", kPassword}}.dump(),
                                      {{"content-type", "application/json"}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.header("set-cookie").find("Secure"), std::string::npos);
  EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST_F(NewInstallation, WrongPasswordsLockTheAccountUntilUnlocked) {
  const std::string admin = set_up_admin();
  add_user(admin, "operador1", "Operador");
  const Json wrong = {{"username", "operador1"}, {"password", "Errada-123"}};
  // Five misses are allowed; a name of no user gets the same answer.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    expect_refused(call("POST", "/api/auth/login", wrong), 401, "invalid", "usuário ou senha inválidos");
    expect_refused(call("POST", "/api/auth/login", {{"username", "fantasma"}, {"password", kPassword}}), 401,
                   "invalid", "usuário ou senha inválidos");
  }
  // The sixth is locked out even with the right password, named or not.
  const std::regex lock_text("muitas tentativas; tente novamente em ([0-9]+) s");
  for (const char* name : {"operador1", "fantasma"}) {
    SCOPED_TRACE(name);
    auto locked = call("POST", "/api/auth/login", {{"username", name}, {"password", kPassword}});
    EXPECT_EQ(locked.status, 429) << locked.body;
    EXPECT_EQ(locked.json()["detail"]["code"], "locked");
    const std::string message = locked.json()["detail"]["message"].get<std::string>();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(message, m, lock_text)) << message;
    EXPECT_GE(std::stoi(m[1]), 1);
    EXPECT_LE(std::stoi(m[1]), 61);
  }

  Json listed;
  for (const auto& u : call("GET", "/api/users", nullptr, by_token(admin)).json())
    if (u["username"] == "operador1") listed = u;
  EXPECT_TRUE(listed["locked_until"].is_number()) << listed.dump();

  auto fails = audit(admin, "login_fail");
  int misses = 0, locks = 0;
  for (const auto& e : fails) {
    if (e["user"] != "operador1") continue;
    EXPECT_EQ(e["name"], "");
    if (e["detail"] == "usuário ou senha inválidos") ++misses;
    if (std::regex_match(e["detail"].get<std::string>(), lock_text)) ++locks;
  }
  EXPECT_EQ(misses, 5) << fails.dump();
  EXPECT_EQ(locks, 1) << fails.dump();

  // An administrator lifts the lock; a second unlock changes nothing.
  auto unlocked = call("POST", "/api/users/operador1/unlock", nullptr, by_token(admin));
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  EXPECT_TRUE(unlocked.json()["locked_until"].is_null());
  EXPECT_EQ(call("POST", "/api/users/operador1/unlock", nullptr, by_token(admin)).status, 200);
  expect_refused(call("POST", "/api/users/ninguem/unlock", nullptr, by_token(admin)), 404, "not_found",
                 "usuário não encontrado: ninguem");
  auto unlocks = audit(admin, "users");
  EXPECT_EQ(std::count_if(unlocks.begin(), unlocks.end(),
                          [](const Json& e) {
                            return e["detail"] == "Usuário operador1 desbloqueado (senhas erradas)" &&
                                   e["target"] == "operador1" && e["user"] == "chefe";
                          }),
            1)
      << unlocks.dump();
  EXPECT_FALSE(login("operador1").empty());
}

TEST_F(NewInstallation, ForcedPasswordChangeKeepsTheSessionThatMadeIt) {
  const std::string admin = set_up_admin();
  add_user(admin, "novato", "Supervisor", true);

  auto first = call("POST", "/api/auth/login", {{"username", "novato"}, {"password", kPassword}});
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.json()["user"]["must_change_password"], true);
  const std::string cookie = cookie_of(first);
  const std::string other = login("novato");

  // Guarded routes wait for the new password; the own record does not.
  expect_refused(call("GET", "/api/audit/query", nullptr, by_cookie(cookie)), 403, "password_change_required",
                 "troque sua senha para continuar");
  EXPECT_EQ(call("GET", "/api/auth/me", nullptr, by_cookie(cookie)).status, 200);

  struct Case {
    const char* current;
    const char* next;
    int status;
    const char* code;
    const char* message;
  } refusals[] = {
      {"Errada-123", "Nova-senha-2", 401, "invalid", "senha atual incorreta"},
      {kPassword, kPassword, 400, "bad_value", "a nova senha deve ser diferente da atual"},
      {kPassword, "abc", 400, "bad_value", "a senha deve ter ao menos 6 caracteres"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.message);
    expect_refused(
        call("POST", "/api/auth/change-password", {{"current", c.current}, {"new", c.next}}, by_cookie(cookie)),
        c.status, c.code, c.message);
  }
  expect_refused(call("POST", "/api/auth/change-password", {{"current", kPassword}, {"new", "Nova-senha-2"}}), 401,
                 "unauthenticated", "faça login para continuar");

  auto changed =
      call("POST", "/api/auth/change-password", {{"current", kPassword}, {"new", "Nova-senha-2"}}, by_cookie(cookie));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json(), (Json{{"ok", true}}));
  // The session that changed it goes on; the user's others are closed.
  EXPECT_EQ(call("GET", "/api/audit/query", nullptr, by_cookie(cookie)).status, 200);
  EXPECT_EQ(call("GET", "/api/auth/me", nullptr, by_cookie(cookie)).json()["must_change_password"], false);
  EXPECT_EQ(call("GET", "/api/auth/me", nullptr, by_token(other)).status, 401);
  expect_refused(call("POST", "/api/auth/login", {{"username", "novato"}, {"password", kPassword}}), 401, "invalid",
                 "usuário ou senha inválidos");
  EXPECT_FALSE(login("novato", "Nova-senha-2").empty());

  auto e = event(admin, "users", "Trocou a própria senha");
  ASSERT_FALSE(e.is_null());
  EXPECT_EQ(e["user"], "novato");
  EXPECT_EQ(e["target"], "novato");
}

TEST_F(NewInstallation, PasswordPolicyAndNetworkZones) {
  const std::string admin = set_up_admin();
  add_user(admin, "operador1", "Operador");
  const std::string op = login("operador1");

  auto shown = call("GET", "/api/auth/policy", nullptr, by_token(op));
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.json(), (Json{{"min_length", 6},
                                {"require_upper", false},
                                {"require_digit", false},
                                {"require_symbol", false},
                                {"max_age_days", 0},
                                {"history", 0},
                                {"lock_after", 5},
                                {"lock_minutes", 1},
                                {"session_hours", 8.0},
                                {"rules", "A senha precisa ter ao menos 6 caracteres."}}));
  EXPECT_EQ(call("GET", "/api/auth/policy").status, 401);

  struct Case {
    const char* who;
    Json body;
    int status;
    const char* message;  // nullptr: accepted
  } puts[] = {
      {"operator", {{"min_length", 8}}, 403, "seu perfil não tem permissão para esta ação"},
      {"admin", {{"min_length", 2}}, 400, "min_length: entre 4 e 64"},
      {"admin", {{"session_hours", 0}}, 400, "session_hours: entre 0.1 e 720"},
      {"admin", {{"min_length", 8}, {"require_digit", true}}, 200, nullptr},
      {"admin", {{"min_length", 8}}, 200, nullptr},  // nothing changes, nothing recorded
  };
  for (const auto& c : puts) {
    SCOPED_TRACE(c.body.dump());
    auto r = call("PUT", "/api/auth/policy", c.body, by_token(std::string(c.who) == "admin" ? admin : op));
    if (c.message) {
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.json()["detail"]["message"], c.message);
    } else {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.json()["min_length"], 8);
      EXPECT_EQ(r.json()["rules"], "A senha precisa ter ao menos 8 caracteres, um número.");
    }
  }
  EXPECT_EQ(details(admin, "users"),
            (std::vector<std::string>{"Política de senha alterada · min_length: 6 → 8 · require_digit: False → True",
                                      "Usuário operador1 criado · perfis: Operador"}));
  // The new rules hold for the next password.
  expect_refused(call("POST", "/api/users",
                      {{"username", "curto"}, {"password", "Abcdefg"}, {"roles", {"Operador"}}}, by_token(admin)),
                 400, "bad_value", "a senha deve ter ao menos 8 caracteres");
  expect_refused(call("POST", "/api/users",
                      {{"username", "curto"}, {"password", "Abcdefgh"}, {"roles", {"Operador"}}}, by_token(admin)),
                 400, "bad_value", "a senha deve ter ao menos um número");

  auto zones = call("GET", "/api/auth/zones", nullptr, by_token(admin));
  ASSERT_EQ(zones.status, 200) << zones.body;
  EXPECT_EQ(zones.json(), (Json{{"zones", Json::array()},
                                {"zone_other", nullptr},
                                {"other_name", "Outros endereços"},
                                {"local_name", "Este computador"},
                                {"enabled", true},
                                {"my_station", "127.0.0.1"},
                                {"my_zone", "Este computador"}}));
  expect_refused(call("GET", "/api/auth/zones", nullptr, by_token(op)), 403, "forbidden",
                 "seu perfil não tem permissão para esta ação");
  expect_refused(call("PUT", "/api/auth/zones", {{"zones", Json::array({Json{{"name", "Pátio"}, {"addresses", {"10.1.2"}}}})}},
                      by_token(admin)),
                 400, "bad_value",
                 "endereço inválido: '10.1.2' (ex.: 192.168.10.5, 192.168.10.0/24 ou 192.168.10.20-192.168.10.40)");
  expect_refused(call("PUT", "/api/auth/zones",
                      {{"zones", Json::array({Json{{"name", "Este computador"}, {"addresses", {"10.1.2.0/24"}}}})}}, by_token(admin)),
                 400, "bad_value", "nome de zona repetido ou reservado: Este computador");

  const Json yard = {{"name", "Pátio"},
                     {"description", "Painel do pátio"},
                     {"addresses", {"10.1.2.0/24"}},
                     {"permissions", {"write_tags", "read"}}};
  auto saved = call("PUT", "/api/auth/zones", {{"zones", Json::array({yard})}, {"zone_other", {"read"}}}, by_token(admin));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["zones"][0]["name"], "Pátio");
  EXPECT_EQ(saved.json()["zones"][0]["addresses"], Json::array({"10.1.2.0/24"}));
  EXPECT_EQ(saved.json()["zones"][0]["permissions"], Json::array({"read", "write_tags"}));
  EXPECT_EQ(saved.json()["zone_other"], Json::array({"read"}));
  EXPECT_EQ(saved.json()["my_zone"], "Este computador");
  auto recorded = event(admin, "users", "Zonas alteradas · Pátio");
  ASSERT_FALSE(recorded.is_null());
  EXPECT_EQ(recorded["target"], "Zonas");

  // Kept across a restart.
  ASSERT_EQ(server.stop(), 0) << server.output();
  port = server.start_listening();
  EXPECT_EQ(call("GET", "/api/auth/zones", nullptr, by_token(admin)).json()["zones"], saved.json()["zones"]);
  EXPECT_EQ(call("GET", "/api/auth/policy", nullptr, by_token(admin)).json()["min_length"], 8);
}

// Confirmation of a command by the operator's own password and by a second
// user, with one audit event for each decision.
TEST_F(NewInstallation, CommandConfirmation) {
  const std::string admin = set_up_admin();
  add_user(admin, "op1", "Operador");
  add_user(admin, "op2", "Operador");
  add_user(admin, "sup", "Supervisor");
  add_user(admin, "vis", "Visualizador");
  const std::string op = login("op1");
  const Json command = {{"target", "Bombas/B1/Partida"}, {"before", 0},         {"after", 1},
                        {"reason", " manutenção "},     {"text", "Partir B1"}, {"screen", "Bombas"}};
  auto ask = [&](Json extra) {
    Json body = command;
    for (auto& [k, v] : extra.items()) body[k] = v;
    return call("POST", "/api/auth/authorize", body, by_token(op));
  };

  struct Case {
    const char* what;
    Json body;
    int status;
    const char* code;
    const char* message;  // or the answer's "by" when accepted
  } cases[] = {
      {"own password", {{"mode", "password"}, {"password", kPassword}}, 200, nullptr, ""},
      {"own password wrong", {{"mode", "password"}, {"password", "x"}}, 403, "not_authorized", "senha errada"},
      {"second user", {{"mode", "authorize"}, {"username", " SUP "}, {"password", kPassword}}, 200, nullptr, "sup"},
      {"second user of the roles",
       {{"mode", "authorize"}, {"username", "sup"}, {"password", kPassword}, {"roles", {"Supervisor"}}},
       200, nullptr, "sup"},
      {"second user wrong password", {{"mode", "authorize"}, {"username", "sup"}, {"password", "x"}}, 403,
       "not_authorized", "usuário ou senha de quem autoriza inválidos"},
      {"unknown second user", {{"mode", "authorize"}, {"username", "ninguem"}, {"password", kPassword}}, 403,
       "not_authorized", "usuário ou senha de quem autoriza inválidos"},
      {"self", {{"mode", "authorize"}, {"username", "op1"}, {"password", kPassword}}, 403, "not_authorized",
       "a autorização precisa ser de outro usuário"},
      {"second user cannot write", {{"mode", "authorize"}, {"username", "vis"}, {"password", kPassword}}, 403,
       "not_authorized", "vis não tem permissão de escrever em tags"},
      {"second user outside the roles",
       {{"mode", "authorize"}, {"username", "op2"}, {"password", kPassword}, {"roles", {"Supervisor"}}}, 403,
       "not_authorized", "op2 não está nos perfis que autorizam (Supervisor)"},
      {"no second user", {{"mode", "authorize"}, {"username", " "}, {"password", kPassword}}, 400, "bad_value",
       "informe quem autoriza"},
      {"unknown mode", {{"mode", "pin"}, {"password", kPassword}}, 400, "bad_value", "modo de confirmação inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ask(c.body);
    if (c.code) {
      expect_refused(r, c.status, c.code, c.message);
    } else {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.json(), (Json{{"ok", true}, {"by", c.message}}));
    }
  }
  expect_refused(call("POST", "/api/auth/authorize", {{"mode", "password"}, {"password", kPassword}}), 401,
                 "unauthenticated", "faça login para continuar");

  // Newest first, one event per decision; refusals for bad requests leave none.
  const std::string where = " · Partir B1 · Screen Bombas";
  auto events = audit(admin, "command,write_denied");
  std::vector<std::string> seen;
  for (const auto& e : events) {
    seen.push_back(e["kind"].get<std::string>() + "|" + e["detail"].get<std::string>() + "|" +
                   e["by"].get<std::string>());
    EXPECT_EQ(e["user"], "op1");
    EXPECT_EQ(e["target"], "Bombas/B1/Partida");
    EXPECT_EQ(e["before"], 0);
    EXPECT_EQ(e["after"], 1);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "write_denied|op2 não está nos perfis que autorizam (Supervisor)" + where + "|op2",
                      "write_denied|vis não tem permissão de escrever em tags" + where + "|vis",
                      "write_denied|a autorização precisa ser de outro usuário" + where + "|op1",
                      "write_denied|usuário ou senha de quem autoriza inválidos" + where + "|ninguem",
                      "write_denied|usuário ou senha de quem autoriza inválidos" + where + "|sup",
                      "command|Motivo: manutenção" + where + "|sup",
                      "command|Motivo: manutenção" + where + "|sup",
                      "write_denied|senha errada" + where + "|",
                      "command|Motivo: manutenção" + where + " · senha confirmada|",
                  }))
      << events.dump();
}

// A station in a network zone that takes writing away cannot lend its
// authority to confirm a command, though the same user can from elsewhere.
TEST_F(NewInstallation, ZonesJudgeTheSecondUserAtTheRequestingStation) {
  const std::string remote = outside_address();
  if (remote.empty()) GTEST_SKIP() << "this computer has no address outside 127/8";
  const std::string admin = set_up_admin();
  add_user(admin, "op1", "Operador");
  add_user(admin, "sup", "Supervisor");
  auto saved = call("PUT", "/api/auth/zones",
                    {{"zones", Json::array({Json{{"name", "Pátio"}, {"addresses", {remote + "/32"}}, {"permissions", {"read"}}}})}},
                    by_token(admin));
  ASSERT_EQ(saved.status, 200) << saved.body;

  const std::string op = login("op1", kPassword, remote);
  auto me = call("GET", "/api/auth/me", nullptr, by_token(op), remote);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json()["zone"], "Pátio");
  EXPECT_EQ(me.json()["station"], remote);
  EXPECT_EQ(me.json()["permissions"], Json::array({"read"}));

  const Json plain = {{"mode", "authorize"}, {"username", "sup"}, {"password", kPassword}, {"target", "B1"}};
  Json with_roles = plain;
  with_roles["roles"] = {"Supervisor"};
  for (const Json& body : {plain, with_roles}) {
    SCOPED_TRACE(body.dump());
    expect_refused(call("POST", "/api/auth/authorize", body, by_token(op), remote), 403, "not_authorized",
                   "sup não tem permissão de escrever em tags");
    auto here = call("POST", "/api/auth/authorize", body, by_token(op));
    EXPECT_EQ(here.status, 200) << here.body;
  }
  auto denied = audit(admin, "write_denied");
  ASSERT_EQ(denied.size(), 2u) << denied.dump();
  EXPECT_EQ(denied[0]["station"], remote);
  EXPECT_EQ(denied[0]["by"], "sup");

  // The sessions list names each station's zone; the administrator at the
  // yard station has no user administration.
  const std::string admin_outside = login("chefe", kPassword, remote);
  bool yard = false;
  for (const auto& s : call("GET", "/api/auth/sessions", nullptr, by_token(admin)).json())
    if (s["username"] == "op1") yard = s["station"] == remote && s["zone"] == "Pátio";
  EXPECT_TRUE(yard);
  expect_refused(call("GET", "/api/users", nullptr, by_token(admin_outside), remote), 403, "forbidden",
                 "seu perfil não tem permissão para esta ação");
}

// Users created while others log in (which stamps their last login from a
// worker thread) are all kept, on disk as well as in memory.
TEST_F(NewInstallation, ConcurrentChangesAreAllKept) {
  const std::string admin = set_up_admin();
  add_user(admin, "turno", "Operador");
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string name = "u" + std::to_string(t) + std::to_string(i);
        auto r = call("POST", "/api/users", {{"username", name}, {"password", kPassword}, {"roles", {"Operador"}}},
                      by_token(admin));
        EXPECT_EQ(r.status, 201) << name << ": " << r.body;
      }
    });
  }
  for (const char* name : {"turno", "chefe"}) {
    threads.emplace_back([&, name] {
      for (int i = 0; i < 5; ++i) EXPECT_FALSE(login(name).empty());
    });
  }
  for (auto& th : threads) th.join();

  ASSERT_EQ(server.stop(), 0) << server.output();
  port = server.start_listening();
  auto listed = call("GET", "/api/users", nullptr, by_token(admin));
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::vector<std::string> names;
  for (const auto& u : listed.json()) {
    names.push_back(u["username"].get<std::string>());
    if (u["username"] == "turno") EXPECT_FALSE(u["last_login"].is_null());
  }
  std::vector<std::string> expected = {"chefe", "turno"};
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < 5; ++i) expected.push_back("u" + std::to_string(t) + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  for (const char* name : {"u00", "u14", "u24"}) EXPECT_FALSE(login(name).empty()) << name;
}

TEST_F(NewInstallation, RolesAndUsersAdministration) {
  const std::string admin = set_up_admin();
  add_user(admin, "vis", "Visualizador");
  add_user(admin, "dev", "Desenvolvedor");
  const std::string vis = login("vis");
  const std::string dev = login("dev");

  // Every administration route asks for a session with user administration.
  struct Guard {
    const char* method;
    const char* target;
    Json body;
  } guarded[] = {
      {"GET", "/api/users", nullptr},
      {"POST", "/api/users", {{"username", "ana"}, {"password", kPassword}, {"roles", {"Operador"}}}},
      {"PUT", "/api/users/dev", {{"enabled", false}}},
      {"POST", "/api/users/dev/unlock", nullptr},
      {"DELETE", "/api/users/dev", nullptr},
      {"GET", "/api/roles", nullptr},
      {"POST", "/api/roles", {{"name", "Turno"}, {"permissions", {"read"}}}},
      {"PUT", "/api/roles/Operador", {{"description", "x"}}},
      {"DELETE", "/api/roles/Operador", nullptr},
  };
  for (const auto& g : guarded) {
    SCOPED_TRACE(std::string(g.method) + " " + g.target);
    expect_refused(call(g.method, g.target, g.body), 401, "unauthenticated", "faça login para continuar");
    expect_refused(call(g.method, g.target, g.body, by_token(vis)), 403, "forbidden",
                   "seu perfil não tem permissão para esta ação");
  }
  EXPECT_EQ(call("GET", "/api/auth/permissions", nullptr, by_token(vis)).json()[0],
            (Json{{"name", "read"}, {"label", "Ver tags, telas e projetos"}}));

  // Roles.
  auto role = call("POST", "/api/roles",
                   {{"name", "Turno"}, {"description", "Turno da noite"}, {"permissions", {"write_tags", "read"}}},
                   by_token(admin));
  ASSERT_EQ(role.status, 201) << role.body;
  EXPECT_EQ(role.json()["permissions"], Json::array({"read", "write_tags"}));
  EXPECT_EQ(role.json()["builtin"], false);
  struct Refusal {
    const char* method;
    std::string target;
    Json body;
    std::string token;
    int status;
    const char* code;
    const char* message;
  } refusals[] = {
      {"POST", "/api/roles", {{"name", "turno"}, {"permissions", {"read"}}}, admin, 409, "conflict",
       "já existe o perfil turno"},
      {"POST", "/api/roles", {{"name", "Voo"}, {"permissions", {"voar"}}}, admin, 400, "bad_value",
       "permissão inválida: voar"},
      {"POST", "/api/roles", {{"name", "_x"}, {"permissions", {"read"}}}, admin, 400, "bad_value",
       "o nome do perfil não pode começar com _"},
      {"POST", "/api/roles", {{"name", "Tudo"}, {"permissions", {"admin"}}}, dev, 403, "forbidden",
       "você não pode criar um perfil com permissões que não possui (Configuração do Server, Device Update "
       "Rates, backup e redundância (acesso total))"},
      {"PUT", "/api/roles/Administrador", {{"name", "Chefia"}}, admin, 409, "conflict",
       "o perfil Administrador tem sempre acesso total e não pode ser renomeado"},
      {"PUT", "/api/roles/Nada", {{"description", "x"}}, admin, 404, "not_found", "perfil não encontrado: Nada"},
      {"DELETE", "/api/roles/Operador", nullptr, admin, 409, "conflict", "perfis padrão não podem ser excluídos"},
      {"POST", "/api/users", {{"username", "chefe"}, {"password", kPassword}, {"roles", {"Operador"}}}, admin, 409,
       "conflict", "usuário já existe: chefe"},
      {"POST", "/api/users", {{"username", "a b"}, {"password", kPassword}, {"roles", {"Operador"}}}, admin, 400,
       "bad_value", "usuário inválido (3 a 32 caracteres: letras, números, _ . -)"},
      {"POST", "/api/users", {{"username", "ana"}, {"password", kPassword}, {"roles", {"Nada"}}}, admin, 400,
       "bad_value", "perfil inválido: Nada"},
      {"DELETE", "/api/users/chefe", nullptr, admin, 409, "conflict", "você não pode excluir o próprio usuário"},
      {"PUT", "/api/users/chefe", {{"enabled", false}}, admin, 409, "conflict",
       "você não pode desativar o próprio usuário"},
      {"PUT", "/api/users/ninguem", {{"name", "x"}}, admin, 404, "not_found", "usuário não encontrado: ninguem"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.dump());
    expect_refused(call(c.method, c.target, c.body, by_token(c.token)), c.status, c.code, c.message);
  }

  auto changed = call("PUT", "/api/roles/Turno", {{"permissions", {"read", "ack_alarms"}}}, by_token(admin));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["permissions"], Json::array({"ack_alarms", "read"}));

  // Users.
  auto made = call("POST", "/api/users",
                   {{"username", "ana"}, {"password", kPassword}, {"name", "Ana"}, {"roles", {"Turno"}}},
                   by_token(dev));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.json()["must_change_password"], true);
  EXPECT_EQ(made.json()["permissions"], Json::array({"ack_alarms", "read"}));
  expect_refused(call("DELETE", "/api/roles/Turno", nullptr, by_token(admin)), 409, "conflict",
                 "perfil em uso por 1 usuário(s), ex.: ana");

  auto moved = call("PUT", "/api/users/ana", {{"roles", {"Operador"}}, {"enabled", false}, {"name", "Ana Lima"}},
                    by_token(admin));
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json()["enabled"], false);
  // A disabled account answers like a wrong password.
  expect_refused(call("POST", "/api/auth/login", {{"username", "ana"}, {"password", kPassword}}), 401, "invalid",
                 "usuário ou senha inválidos");
  ASSERT_EQ(call("PUT", "/api/users/ana", {{"enabled", true}, {"password", "Outra-senha-3"}}, by_token(admin)).status,
            200);
  EXPECT_FALSE(login("ana", "Outra-senha-3").empty());

  auto listed = call("GET", "/api/users", nullptr, by_token(admin)).json();
  std::vector<std::string> names;
  for (const auto& u : listed) names.push_back(u["username"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"ana", "chefe", "dev", "vis"}));

  EXPECT_EQ(call("DELETE", "/api/roles/Turno", nullptr, by_token(admin)).status, 200);
  EXPECT_EQ(call("DELETE", "/api/users/ana", nullptr, by_token(admin)).json(), (Json{{"ok", true}}));
  expect_refused(call("DELETE", "/api/users/ana", nullptr, by_token(admin)), 404, "not_found",
                 "usuário não encontrado: ana");
  bool role_gone = true;
  for (const auto& r : call("GET", "/api/roles", nullptr, by_token(dev)).json()) role_gone &= r["name"] != "Turno";
  EXPECT_TRUE(role_gone);

  // Each accepted change once, newest first, with its author.
  auto events = audit(admin, "users");
  std::vector<std::string> seen;
  for (const auto& e : events) seen.push_back(e["user"].get<std::string>() + "|" + e["detail"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "chefe|Usuário ana excluído",
                      "chefe|Perfil Turno excluído",
                      "chefe|Usuário ana alterado · ativado · senha trocada",
                      "chefe|Usuário ana alterado · perfis Turno → Operador · desativado · nome Ana → Ana Lima",
                      "dev|Usuário ana criado · perfis: Turno",
                      "chefe|Perfil Turno alterado · permissões ganhas: Reconhecer alarmes · permissões tiradas: "
                      "Escrever em tags",
                      "chefe|Perfil Turno criado · permissões: Ver tags, telas e projetos, Escrever em tags",
                      "chefe|Usuário dev criado · perfis: Desenvolvedor",
                      "chefe|Usuário vis criado · perfis: Visualizador",
                  }))
      << events.dump();
}

}  // namespace
