// The security API's frame (error mapping, audit record, loopback test,
// request bodies, access kinds) and its session routes: login with a cookie
// or a client-kept token, lock-out, first set-up, logout, login state, the
// current user, the own password, open sessions and the permission list.
#include "tests/api/auth/fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/http_client.hpp"

namespace ox::api::testing_auth {
namespace {

// ------------------------------------------------------------------ pure functions

TEST(AuthApiFrame, ErrorCodesMapToStatuses) {
  struct Case {
    const char* code;
    int status;
  };
  for (Case c : std::vector<Case>{{"invalid", 401},
                                  {"locked", 429},
                                  {"forbidden", 403},
                                  {"not_found", 404},
                                  {"conflict", 409},
                                  {"bad_value", 400},
                                  {"unavailable", 503},
                                  {"setup_required", 409},
                                  {"bad_code", 403},
                                  {"something_else", 400}}) {
    http::HttpError e = auth_fail(auth::AuthError(c.code, "mensagem ç"));
    EXPECT_EQ(e.http_status(), c.status) << c.code;
    EXPECT_EQ(e.detail(), (Json{{"code", c.code}, {"message", "mensagem ç"}})) << c.code;
  }
}

TEST(AuthApiFrame, OnlyTheTwoLoopbackAddressesAreLocal) {
  struct Case {
    const char* peer;
    bool local;
  };
  for (Case c : std::vector<Case>{{"127.0.0.1", true},
                                  {"::1", true},
                                  {"10.0.0.7", false},
                                  {"127.0.0.2", false},
                                  {"localhost", false},
                                  {"", false}}) {
    http::Request req;
    req.set_client(c.peer, 1);
    EXPECT_EQ(is_local_request(req), c.local) << c.peer;
  }
}

TEST(AuthApiFrame, PermissionNamesForAuditTexts) {
  struct Case {
    std::vector<std::string> ids;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "(nenhuma)"},
           {{"write_tags", "read"}, "Ver tags, telas e projetos, Escrever em tags"},
           {{"zzz", "admin"}, "Configuração do Server, Device Update Rates, backup e redundância, zzz"},
           {{"manage_users"}, "Gerenciar usuários e perfis"}}) {
    EXPECT_EQ(perm_names(c.ids), c.text);
  }
}

TEST(AuthApiFrame, CutsCountCharactersNotBytes) {
  EXPECT_EQ(cut_chars("çãé", 2), "çã");
  EXPECT_EQ(cut_chars("abc", 10), "abc");
  EXPECT_EQ(cut_chars("", 3), "");
}

// ------------------------------------------------------------------ audit record

TEST_F(AuthApiTest, SecurityRecordTakesExplicitClientAndUserFields) {
  add_user("ana", {"Supervisor"}, false, "Ana Souza");
  auth::UserView ana(auth->get_user("ana"));
  http::Request req;
  req.set_target("/api/x");
  req.set_client("10.1.1.1", 1);
  req.headers().add("referer", "http://h/studio/");
  security_record(state, req, "login", AuditUser(ana), "", {.detail = "a"});
  security_record(state, req, "login", AuditUser(ana), "view", {.detail = "b"});
  security_record(state, req, "login_fail", AuditUser::none(), "",
                  {.detail = "c", .user = std::string("typed"), .name = std::string()});
  Json ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0]["user"], "ana");
  EXPECT_EQ(ev[0]["name"], "Ana Souza");
  EXPECT_EQ(ev[0]["client"], "studio");
  EXPECT_EQ(ev[0]["station"], "10.1.1.1");
  EXPECT_EQ(ev[1]["client"], "view");
  EXPECT_EQ(ev[2]["user"], "typed");
  EXPECT_EQ(ev[2]["name"], "");
  EXPECT_EQ(ev[2]["client"], "studio");

  state.audit = nullptr;
  EXPECT_NO_THROW(security_record(state, req, "login", AuditUser(ana), "", {}));
}

// ------------------------------------------------------------------ access kinds and bodies

TEST_F(AuthApiTest, AccessKindsRefuseInTheirOrder) {
  add_user("admin", {"Administrador"});
  add_user("novo", {"Administrador"}, true);
  add_user("oper", {"Operador"});
  const std::string admin = token_for("admin"), novo = token_for("novo"), oper = token_for("oper");
  struct Case {
    std::string token;
    const char* method;
    const char* target;
    int status;
    const char* code;
  };
  for (const Case& c : std::vector<Case>{
           {"", "GET", "/api/roles", 401, "unauthenticated"},
           {"", "GET", "/api/auth/me", 401, "unauthenticated"},
           {"", "GET", "/api/auth/permissions", 401, "unauthenticated"},
           {"", "GET", "/api/auth/policy", 401, "unauthenticated"},
           {"bogus", "GET", "/api/users", 401, "unauthenticated"},
           {novo, "GET", "/api/roles", 403, "password_change_required"},
           {novo, "GET", "/api/auth/sessions", 403, "password_change_required"},
           {novo, "GET", "/api/users", 403, "password_change_required"},
           {novo, "GET", "/api/auth/me", 200, ""},
           {novo, "GET", "/api/auth/permissions", 200, ""},
           {novo, "GET", "/api/auth/policy", 200, ""},
           {oper, "GET", "/api/roles", 403, "forbidden"},
           {oper, "GET", "/api/auth/zones", 403, "forbidden"},
           {oper, "GET", "/api/auth/sessions", 403, "forbidden"},
           {oper, "GET", "/api/auth/policy", 200, ""},
           {admin, "GET", "/api/roles", 200, ""},
           {admin, "GET", "/api/users", 200, ""},
           {admin, "GET", "/api/auth/zones", 200, ""},
       }) {
    Reply r = as(c.token, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (*c.code) {
      EXPECT_EQ(r.code(), c.code) << c.target;
    }
  }
  EXPECT_EQ(as(oper, "GET", "/api/auth/me").body["username"], "oper");
  EXPECT_EQ(as("", "GET", "/api/roles").message(), "faça login para continuar");
  EXPECT_EQ(as(novo, "GET", "/api/users").message(), "troque sua senha para continuar");
  EXPECT_EQ(as(oper, "GET", "/api/users").message(), "seu perfil não tem permissão para esta ação");
}

TEST_F(AuthApiTest, BodiesThatDoNotFitTheirModelAre422) {
  add_user("admin", {"Administrador"});
  const std::string t = token_for("admin");
  struct Case {
    const char* method;
    const char* target;
    Json body;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"POST", "/api/auth/login", Json{{"username", "admin"}}, 422},
           {"POST", "/api/auth/login", Json{{"username", "admin"}, {"password", nullptr}}, 422},
           {"POST", "/api/auth/login", Json{{"username", 5}, {"password", "x"}}, 422},
           {"POST", "/api/auth/setup", Json{{"password", "x"}}, 422},
           {"POST", "/api/auth/change-password", Json{{"current", kPw}}, 422},
           {"POST", "/api/users", Json{{"username", "joao"}, {"password", kPw}}, 422},
           {"POST", "/api/roles", Json{{"name", "Novo"}}, 422},
           {"POST", "/api/auth/authorize", Json{{"password", kPw}}, 422},
           {"POST", "/api/auth/authorize", Json{{"mode", "password"}}, 422},
           {"PUT", "/api/auth/policy", Json::array({1, 2}), 422},
           {"PUT", "/api/auth/zones", Json("texto"), 422},
           {"PUT", "/api/users/admin", Json{{"roles", "Administrador"}}, 422},
           // An empty object is a valid change: every member stays as it is.
           {"PUT", "/api/users/admin", Json::object(), 200},
           {"PUT", "/api/roles/Operador", Json::object(), 200},
       }) {
    EXPECT_EQ(as(t, c.method, c.target, c.body).status, c.status) << c.target << " " << c.body.dump();
  }
  // Members a model does not name are ignored.
  Reply r = call("POST", "/api/auth/login", Json{{"username", "admin"}, {"password", kPw}, {"extra", 1}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(events_of("login_fail").empty());
}

// ------------------------------------------------------------------ login

TEST_F(AuthApiTest, CookieLoginSetsTheSessionCookieAndRecordsTheLogin) {
  add_user("ana", {"Operador"}, false, "Ana");
  Send s;
  s.headers = {{"referer", "http://srv/studio/"}};
  Reply r = call("POST", "/api/auth/login", Json{{"username", " ANA "}, {"password", kPw}}, s);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_FALSE(r.body.contains("token"));
  EXPECT_EQ(r.body["user"]["username"], "ana");
  ASSERT_EQ(r.cookies().size(), 1u);
  const std::string cookie = r.cookies()[0];
  EXPECT_EQ(cookie.find("orvantix_session="), 0u);
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("; Path=/"), std::string::npos);
  EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(cookie.find("Max-Age"), std::string::npos);
  const std::string token = cookie.substr(17, cookie.find(';') - 17);

  Send with_cookie;
  with_cookie.cookie = token;
  EXPECT_EQ(call("GET", "/api/auth/me", Json(), with_cookie).body["username"], "ana");

  Json ev = events_of("login");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["user"], "ana");
  EXPECT_EQ(ev[0]["name"], "Ana");
  EXPECT_EQ(ev[0]["client"], "studio");
  EXPECT_EQ(ev[0]["station"], kLan);
  EXPECT_EQ(ev[0]["detail"], "Server / Studio");

  Send tls;
  tls.scheme = "https";
  r = call("POST", "/api/auth/login", Json{{"username", "ana"}, {"password", kPw}}, tls);
  ASSERT_EQ(r.cookies().size(), 1u);
  EXPECT_NE(r.cookies()[0].find("; Secure"), std::string::npos);
}

TEST_F(AuthApiTest, SeparateLoginAnswersTheTokenAndEndsOnlyTheOldHeaderSession) {
  add_user("ana", {"Operador"});
  const std::string old_header = token_for("ana");
  const std::string browser_cookie = token_for("ana");
  Send s;
  s.token = old_header;
  s.cookie = browser_cookie;
  Reply r = call("POST", "/api/auth/login", Json{{"username", "ana"}, {"password", kPw}, {"separate", true}}, s);
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.body.contains("token"));
  EXPECT_EQ(std::vector<std::string>({"ok", "user", "token"}),
            (std::vector<std::string>{r.body.begin().key(), std::next(r.body.begin()).key(),
                                      std::next(r.body.begin(), 2).key()}));
  EXPECT_TRUE(r.cookies().empty());
  const std::string fresh = r.body["token"];
  EXPECT_FALSE(auth->user_for_token(old_header, "127.0.0.1"));
  EXPECT_TRUE(auth->user_for_token(browser_cookie, "127.0.0.1"));
  EXPECT_TRUE(auth->user_for_token(fresh, "127.0.0.1"));
  Json ev = events_of("login");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["client"], "view");
  EXPECT_EQ(ev[0]["detail"], "View");
}

TEST_F(AuthApiTest, CookieLoginEndsTheSessionOfTheCookieItReceived) {
  add_user("ana", {"Operador"});
  const std::string old_cookie = token_for("ana");
  const std::string other = token_for("ana");
  Send s;
  s.cookie = old_cookie;
  s.token = other;
  ASSERT_EQ(call("POST", "/api/auth/login", Json{{"username", "ana"}, {"password", kPw}}, s).status, 200);
  EXPECT_FALSE(auth->user_for_token(old_cookie, "127.0.0.1"));
  EXPECT_TRUE(auth->user_for_token(other, "127.0.0.1"));
}

TEST_F(AuthApiTest, RefusedLoginsAreRecordedWithTheTypedName) {
  add_user("ana", {"Operador"});
  const std::string long_name = "  " + std::string(70, 'x') + "  ";
  struct Case {
    std::string username;
    bool separate;
    std::string referer;
    const char* user;
    const char* client;
  };
  const std::string x64(64, 'x');
  for (const Case& c : std::vector<Case>{{"ana", false, "http://h/view/L1", "ana", "view"},
                                         {"ana", true, "", "ana", "view"},
                                         {long_name, false, "", x64.c_str(), "server"},
                                         {"", false, "http://h/studio/", "", "studio"}}) {
    Send s;
    if (!c.referer.empty()) s.headers = {{"referer", c.referer}};
    Reply r = call("POST", "/api/auth/login",
                   Json{{"username", c.username}, {"password", "errada"}, {"separate", c.separate}}, s);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.code(), "invalid");
    EXPECT_EQ(r.message(), "usuário ou senha inválidos");
    Json ev = events_of("login_fail");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back()["user"], c.user);
    EXPECT_EQ(ev.back()["name"], "");
    EXPECT_EQ(ev.back()["client"], c.client);
    EXPECT_EQ(ev.back()["detail"], "usuário ou senha inválidos");
  }
  EXPECT_TRUE(events_of("login").empty());
}

TEST_F(AuthApiTest, WrongPasswordsLockTheAccountOut) {
  add_user("ana", {"Operador"});
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(call("POST", "/api/auth/login", Json{{"username", "ana"}, {"password", "errada"}}).status, 401);
  Reply r = call("POST", "/api/auth/login", Json{{"username", "ana"}, {"password", kPw}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.code(), "locked");
  EXPECT_EQ(r.message().rfind("muitas tentativas; tente novamente em ", 0), 0u) << r.message();
  EXPECT_EQ(events_of("login_fail").back()["detail"], r.message());
}

TEST_F(AuthApiTest, LoginBeforeTheFirstAdministratorIsRefused) {
  Reply r = call("POST", "/api/auth/login", Json{{"username", "admin"}, {"password", kPw}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code(), "setup_required");
  EXPECT_EQ(r.message(), "Configuração inicial pendente: crie o administrador na página do Server.");
  EXPECT_EQ(events_of("login_fail").size(), 1u);
}

TEST_F(AuthApiTest, PasswordDerivationsOfLoginSetupAndConfirmationRunOffTheLoop) {
  // The users service reads its clock inside each derivation's call; the
  // fixture counts the reads that happen away from the request's thread.
  Send local;
  local.peer = "127.0.0.1";
  ASSERT_EQ(call("POST", "/api/auth/setup", Json{{"username", "admin"}, {"password", kPw}}, local).status, 200);
  EXPECT_GT(off_loop_clock_calls.exchange(0), 0);

  ASSERT_EQ(call("POST", "/api/auth/login", Json{{"username", "admin"}, {"password", "errada"}}).status, 401);
  EXPECT_GT(off_loop_clock_calls.exchange(0), 0);

  const std::string t = token_for("admin");
  off_loop_clock_calls = 0;
  ASSERT_EQ(as(t, "POST", "/api/auth/authorize", Json{{"mode", "password"}, {"password", kPw}}).status, 200);
  EXPECT_GT(off_loop_clock_calls.exchange(0), 0);
}

// ------------------------------------------------------------------ login switched off

TEST_F(AuthApiTest, WithLoginOffEveryoneIsTheAnonymousAdministrator) {
  build(false);
  Reply r = call("POST", "/api/auth/login", Json{{"username", "qualquer"}, {"password", "x"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["user"]["username"], "anonimo");
  EXPECT_EQ(r.body["user"]["name"], "Sem login");
  EXPECT_TRUE(r.cookies().empty());
  EXPECT_TRUE(events().empty());

  EXPECT_EQ(call("GET", "/api/auth/setup").body, (Json{{"needed", false}, {"local", false}}));
  EXPECT_EQ(call("GET", "/api/auth/state", Json(), Send{.token = "x"}).body,
            (Json{{"auth_enabled", false}, {"logged", true}}));
  Json me = call("GET", "/api/auth/me").body;
  EXPECT_EQ(me["username"], "anonimo");
  EXPECT_EQ(me.back(), false);
  EXPECT_EQ(std::prev(me.end()).key(), "auth_enabled");

  r = call("POST", "/api/auth/change-password", Json{{"current", "a"}, {"new", "b"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "bad_value");
  EXPECT_EQ(r.message(), "o login está desativado neste servidor");

  EXPECT_EQ(call("POST", "/api/auth/logout").status, 200);
  Json ev = events_of("logout");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["user"], "anonimo");
  EXPECT_EQ(call("GET", "/api/auth/zones").body["enabled"], false);
}

// ------------------------------------------------------------------ first set-up

TEST_F(AuthApiTest, SetupStateTellsWhetherTheCallerIsLocal) {
  EXPECT_EQ(call("GET", "/api/auth/setup", Json(), Send{.peer = "127.0.0.1"}).body,
            (Json{{"needed", true}, {"local", true}}));
  EXPECT_EQ(call("GET", "/api/auth/setup").body, (Json{{"needed", true}, {"local", false}}));
  EXPECT_EQ(call("GET", "/api/auth/state", Json(), Send{.token = "abc"}).body,
            (Json{{"auth_enabled", true}, {"logged", false}, {"setup", true}}));
}

TEST_F(AuthApiTest, RemoteSetupNeedsTheCodeAndLocksAfterTenWrongOnes) {
  const Json body{{"username", "admin"}, {"password", kPw}, {"code", "ERRADO"}};
  for (int i = 0; i < 10; ++i) {
    Reply r = call("POST", "/api/auth/setup", body);
    ASSERT_EQ(r.status, 403);
    EXPECT_EQ(r.code(), "bad_code");
    EXPECT_EQ(r.message(), "Código de configuração incorreto. Consulte o log do Server.");
  }
  Reply r = call("POST", "/api/auth/setup", body);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.code(), "locked");
  EXPECT_EQ(r.message(), "Muitas tentativas com código incorreto. Aguarde 10 minutos.");
  Json ev = events_of("login_fail");
  ASSERT_EQ(ev.size(), 11u);
  EXPECT_EQ(ev[0]["user"], "admin");
  EXPECT_EQ(ev[0]["detail"], "Configuração inicial: Código de configuração incorreto. Consulte o log do Server.");
  EXPECT_TRUE(auth->needs_setup());
}

TEST_F(AuthApiTest, RemoteSetupWithTheRightCodeCreatesTheAdministrator) {
  const std::string code = auth->setup_code();
  Reply r = call("POST", "/api/auth/setup",
                 Json{{"username", "admin"}, {"password", kPw}, {"name", "Chefe"}, {"code", code}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["user"]["roles"], Json::array({"Administrador"}));
  EXPECT_EQ(r.body["user"]["must_change_password"], false);
  EXPECT_EQ(r.cookies().size(), 1u);
}

TEST_F(AuthApiTest, LocalSetupCreatesTheAdministratorOnce) {
  Send local;
  local.peer = "127.0.0.1";
  Reply r = call("POST", "/api/auth/setup", Json{{"username", "admin"}, {"password", kPw}}, local);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["user"]["username"], "admin");
  EXPECT_EQ(r.body["user"]["name"], "admin");
  ASSERT_EQ(r.cookies().size(), 1u);
  EXPECT_NE(r.cookies()[0].find("HttpOnly"), std::string::npos);
  Json ev = events_of("login");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["user"], "admin");
  EXPECT_EQ(ev[0]["detail"], "Configuração inicial: administrador criado");

  r = call("POST", "/api/auth/setup", Json{{"username", "outro"}, {"password", kPw}}, local);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code(), "conflict");
  EXPECT_EQ(events_of("login_fail").back()["detail"],
            "Configuração inicial: A configuração inicial já foi concluída. Entre com um usuário cadastrado.");
  EXPECT_EQ(events_of("login_fail").back()["user"], "outro");
}

// ------------------------------------------------------------------ logout

TEST_F(AuthApiTest, LogoutEndsTheSessionItNamesAndDeletesOnlyItsOwnCookie) {
  add_user("ana", {"Operador"});
  // No token at all: still the deletion of the cookie, and no event.
  Reply r = call("POST", "/api/auth/logout");
  EXPECT_EQ(r.body, (Json{{"ok", true}}));
  ASSERT_EQ(r.cookies().size(), 1u);
  EXPECT_NE(r.cookies()[0].find("Max-Age=0"), std::string::npos);
  EXPECT_TRUE(events_of("logout").empty());

  // A header token while the cookie holds another session.
  const std::string header = token_for("ana"), cookie = token_for("ana");
  r = call("POST", "/api/auth/logout", Json(), Send{.token = header, .cookie = cookie});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.cookies().empty());
  EXPECT_FALSE(auth->user_for_token(header, "127.0.0.1"));
  EXPECT_TRUE(auth->user_for_token(cookie, "127.0.0.1"));
  ASSERT_EQ(events_of("logout").size(), 1u);
  EXPECT_EQ(events_of("logout")[0]["user"], "ana");

  // The cookie's own session.
  r = call("POST", "/api/auth/logout", Json(), Send{.cookie = cookie});
  EXPECT_EQ(r.cookies().size(), 1u);
  EXPECT_FALSE(auth->user_for_token(cookie, "127.0.0.1"));

  // A token that matches nothing.
  r = call("POST", "/api/auth/logout", Json(), Send{.token = "nada"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(events_of("logout").size(), 2u);
}

// ------------------------------------------------------------------ state, me, password

TEST_F(AuthApiTest, LoginStateShapes) {
  add_user("ana", {"Operador"});
  const std::string t = token_for("ana");
  EXPECT_EQ(call("GET", "/api/auth/state").body, (Json{{"auth_enabled", true}, {"logged", false}}));
  EXPECT_EQ(call("GET", "/api/auth/state", Json(), Send{.token = "gone"}).body,
            (Json{{"auth_enabled", true}, {"logged", false}}));
  Json s = call("GET", "/api/auth/state", Json(), Send{.peer = "127.0.0.1", .token = t}).body;
  Json expected{{"auth_enabled", true}, {"logged", true}};
  Json seen = auth->public_(*auth->user_for_token(t, "127.0.0.1"));
  for (auto& [k, v] : seen.items()) expected[k] = v;
  EXPECT_EQ(expected["username"], "ana");
  EXPECT_EQ(s, expected);

  // An expired session is no login.
  clock_offset = 9 * 3600;
  EXPECT_EQ(call("GET", "/api/auth/state", Json(), Send{.token = t}).body,
            (Json{{"auth_enabled", true}, {"logged", false}}));
}

TEST_F(AuthApiTest, CurrentUserSeenThroughAZoneCarriesIt) {
  add_user("ana", {"Operador"});
  auth->update_zones(Json::array({{{"name", "Campo"}, {"addresses", "10.0.0.0/24"}, {"permissions", {"read"}}}}),
                     nullptr, auth::ANONYMOUS_ADMIN);
  const std::string t = token_for("ana", kLan);
  Json me = as(t, "GET", "/api/auth/me", Json(), kLan).body;
  EXPECT_EQ(me["zone"], "Campo");
  EXPECT_EQ(me["station"], kLan);
  EXPECT_EQ(me["permissions"], Json::array({"read"}));
  EXPECT_EQ(std::prev(me.end()).key(), "auth_enabled");
}

TEST_F(AuthApiTest, OwnPasswordChangeKeepsTheCallingSessionOnly) {
  add_user("ana", {"Operador"}, true);
  const std::string header = token_for("ana"), other = token_for("ana");

  Reply r = as(header, "POST", "/api/auth/change-password", Json{{"current", "errada"}, {"new", "Nova#5678"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.code(), "invalid");
  EXPECT_EQ(r.message(), "senha atual incorreta");
  r = as(header, "POST", "/api/auth/change-password", Json{{"current", kPw}, {"new", kPw}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "a nova senha deve ser diferente da atual");
  r = as(header, "POST", "/api/auth/change-password", Json{{"current", kPw}, {"new", "abc"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "bad_value");
  EXPECT_TRUE(events_of("users").empty());

  r = as(header, "POST", "/api/auth/change-password", Json{{"current", kPw}, {"new", "Nova#5678"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body, (Json{{"ok", true}}));
  EXPECT_TRUE(auth->user_for_token(header, "127.0.0.1"));
  EXPECT_FALSE(auth->user_for_token(other, "127.0.0.1"));
  EXPECT_EQ(as(header, "GET", "/api/auth/me").body["must_change_password"], false);
  Json ev = events_of("users");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["user"], "ana");
  EXPECT_EQ(ev[0]["target"], "ana");
  EXPECT_EQ(ev[0]["detail"], "Trocou a própria senha");
  EXPECT_EQ(call("POST", "/api/auth/login", Json{{"username", "ana"}, {"password", "Nova#5678"}}).status, 200);
}

TEST_F(AuthApiTest, SessionsListHoldsNoToken) {
  add_user("admin", {"Administrador"});
  add_user("ana", {"Operador"});
  const std::string t = token_for("admin");
  token_for("ana", kLan);
  Reply r = as(t, "GET", "/api/auth/sessions");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), 2u);
  for (const auto& s : r.body) {
    EXPECT_EQ(std::vector<std::string>({"username", "name", "roles", "station", "zone", "since"}),
              [&] {
                std::vector<std::string> keys;
                for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
                return keys;
              }());
    EXPECT_EQ(s.dump().find(t), std::string::npos);
  }
}

TEST_F(AuthApiTest, PermissionListIsTheCatalogueForEveryUser) {
  add_user("vis", {"Visualizador"});
  Reply r = as(token_for("vis"), "GET", "/api/auth/permissions");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), auth::PERMISSIONS.size());
  for (std::size_t i = 0; i < auth::PERMISSIONS.size(); ++i) {
    EXPECT_EQ(r.body[i]["name"], std::string(auth::PERMISSIONS[i].id));
    EXPECT_EQ(r.body[i]["label"], std::string(auth::PERMISSIONS[i].label));
  }
  EXPECT_EQ(r.body[1]["label"], "Escrever em tags (setpoints e comandos)");
}

// ------------------------------------------------------------------ concurrent changes

TEST_F(AuthApiTest, LoginsOnWorkersAndAdministrationOnTheLoopLoseNoChange) {
  add_user("admin", {"Administrador"});
  const std::string admin = token_for("admin");
  constexpr int kUsers = 8;
  for (int i = 0; i < kUsers; ++i) add_user("user" + std::to_string(i), {"Operador"});

  auto make = [&](const std::string& method, const std::string& target, const Json& body, const std::string& token) {
    auto req = std::make_unique<http::Request>();
    req->set_method(method);
    EXPECT_TRUE(req->set_target(target));
    req->set_client(kLan, 1);
    req->set_body(body.dump());
    req->headers().add("content-type", "application/json");
    if (!token.empty()) req->headers().add("x-ox-session", token);
    return req;
  };
  std::vector<std::unique_ptr<http::Request>> reqs;
  for (int i = 0; i < kUsers; ++i) {
    const std::string name = "user" + std::to_string(i);
    reqs.push_back(make("POST", "/api/auth/login", Json{{"username", name}, {"password", kPw}}, ""));
    reqs.push_back(make("PUT", "/api/users/" + name, Json{{"name", "Nome " + name}}, admin));
  }
  std::vector<int> statuses(reqs.size(), 0);
  test::run_co([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pending = std::make_shared<int>(static_cast<int>(reqs.size()));
    asio::steady_timer done(ex, std::chrono::steady_clock::time_point::max());
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            http::Response r = co_await app->handle(*reqs[i]);
            statuses[i] = r.status();
            if (--*pending == 0) done.cancel();
          },
          asio::detached);
    }
    boost::system::error_code ec;
    co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }());
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 200) << i;

  // What reached the users file: every login stamp and every new name.
  auth::AuthManager reread(dir / "data/users.json", true, 8, dir / "data/roles.json", dir / "data/security.json",
                           dir / "data/ldap.json");
  for (int i = 0; i < kUsers; ++i) {
    auto u = reread.get_user("user" + std::to_string(i));
    EXPECT_TRUE(u->last_login.has_value()) << u->username;
    EXPECT_EQ(u->name, "Nome " + u->username);
  }
  EXPECT_EQ(events_of("login").size(), static_cast<std::size_t>(kUsers));
}

// ------------------------------------------------------------------ over loopback

TEST_F(AuthApiTest, BrowserRoundTripOverLoopback) {
  test::ServedApp served(app);
  const int port = served.port();
  auto post = [&](const std::string& target, const Json& body, test::HeaderList h = {}) {
    h.emplace_back("content-type", "application/json");
    return test::http_request(port, "POST", target, body.dump(), h);
  };
  EXPECT_EQ(test::http_request(port, "GET", "/api/auth/setup").json(), (Json{{"needed", true}, {"local", true}}));
  auto r = post("/api/auth/setup", Json{{"username", "admin"}, {"password", kPw}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string cookie = r.header("set-cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  auto me = test::http_request(port, "GET", "/api/auth/me", {}, {{"cookie", cookie}});
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.json()["username"], "admin");
  r = post("/api/auth/logout", Json::object(), {{"cookie", cookie}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(test::http_request(port, "GET", "/api/auth/me", {}, {{"cookie", cookie}}).status, 401);
}

// A route's larger body limit is granted by the session the head carries,
// through the same token rules as the permission checks.
TEST_F(AuthApiTest, ALargerBodyLimitNeedsAValidSession) {
  constexpr std::size_t kDefault = 1024;
  constexpr std::size_t kLarge = 1 << 20;
  app->router().post("/upload", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::text("ok");
  }).body_limit(kLarge);
  add_user("ana", {"Supervisor"});
  const std::string token = token_for("ana", kLan);
  struct Case {
    const char* name;
    std::string header_token;
    std::string cookie;
    std::size_t limit;
  } cases[] = {
      {"no session", "", "", kDefault},
      {"a forged token", "forjado", "", kDefault},
      {"the session header", token, "", kLarge},
      {"the session cookie", "", token, kLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request head;
    head.set_method("POST");
    ASSERT_TRUE(head.set_target("/upload"));
    head.set_client(kLan, 50000);
    if (!c.header_token.empty()) head.headers().add("x-ox-session", c.header_token);
    if (!c.cookie.empty()) head.headers().add("cookie", std::string(auth::COOKIE) + "=" + c.cookie);
    EXPECT_EQ(app->body_limit_for(head, kDefault), c.limit);
  }
  auth->logout(token);
  http::Request ended;
  ended.set_method("POST");
  ASSERT_TRUE(ended.set_target("/upload"));
  ended.set_client(kLan, 50000);
  ended.headers().add("x-ox-session", token);
  EXPECT_EQ(app->body_limit_for(ended, kDefault), kDefault);
}

}  // namespace
}  // namespace ox::api::testing_auth
