// The HTTP side of the audit trail: who acted, the record function, the
// alarm recorder and its per-call context, the audit layer over loopback,
// and the /api/audit routes with their permissions.
#include "orvantix/api/audit/audit_api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "orvantix/api/security.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/async/blocking.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/audit/audit.hpp"
#include "orvantix/auth/model.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/errors.hpp"
#include "orvantix/base/json.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::api {
namespace {

using http::Request;
using http::Response;

Request make_request(std::string method, std::string target, std::string peer = "10.0.0.7") {
  Request r;
  r.set_method(std::move(method));
  EXPECT_TRUE(r.set_target(std::move(target)));
  r.set_client(std::move(peer), 5000);
  return r;
}

Json all_events(audit::AuditStore& s) {
  Json items = s.query(audit::QueryOptions{0, INT64_MAX / 2, std::nullopt, "", "", 5000, {}});
  std::reverse(items.begin(), items.end());
  return items;
}

// --- functions without a server ---------------------------------------------------------

class AuditFunctions : public testing::Test {
 protected:
  void SetUp() override {
    auth = std::make_unique<auth::AuthManager>(dir / "data/users.json", true);
    auth->create_user("ana", "Senha#1234", "Ana Souza", std::vector<std::string>{"Supervisor"}, true, false);
    auth->create_user("bia", "Senha#1234", "", std::vector<std::string>{"Operador"}, true, false);
    store = std::make_unique<audit::AuditStore>(dir / "data/audit");
    state.auth = auth.get();
    state.audit = store.get();
  }
  test::TempDir dir;
  std::unique_ptr<auth::AuthManager> auth;
  std::unique_ptr<audit::AuditStore> store;
  app::AppState state;
};

TEST(AuditClientKind, FromTheReferringPage) {
  struct Case {
    const char* referer;
    const char* kind;
  };
  for (Case c : std::vector<Case>{{"", "server"},
                                  {"http://h:8080/studio/", "studio"},
                                  {"http://h/view/Linha", "view"},
                                  {"http://h/view/studio", "studio"},
                                  {"http://h/studio-x/view", "studio"},
                                  {"http://h/viewer", "view"},
                                  {"http://h/Studio", "server"}}) {
    EXPECT_EQ(client_kind(c.referer), c.kind) << c.referer;
  }
}

TEST_F(AuditFunctions, WhoActed) {
  std::string token = auth->login("ana", "Senha#1234").token;
  Request with = make_request("POST", "/api/x");
  with.headers().set("x-ox-session", token);
  with.headers().set("referer", "http://h/studio/");
  Request without = make_request("POST", "/api/x");
  without.headers().set("referer", "http://h/studio/");
  Request bad = make_request("POST", "/api/x", "");
  bad.headers().set("x-ox-session", "não-existe");

  auto bia = auth::UserView(auth->get_user("bia"));
  struct Case {
    const char* what;
    Request* req;
    AuditUser user;
    Actor expect;
  };
  const std::vector<Case> cases = {
      {"session user", &with, {}, {"ana", "Ana Souza", "10.0.0.7", "studio"}},
      {"no session", &without, {}, {"", "", "10.0.0.7", "studio"}},
      {"explicitly nobody", &with, AuditUser::none(), {"", "", "10.0.0.7", "studio"}},
      {"a given user with an empty name", &with, bia, {"bia", "", "10.0.0.7", "studio"}},
      {"unknown token, no peer", &bad, {}, {"", "", "", "server"}},
  };
  for (const auto& c : cases) {
    Actor a = who(state, *c.req, c.user);
    EXPECT_EQ(a.user, c.expect.user) << c.what;
    EXPECT_EQ(a.name, c.expect.name) << c.what;
    EXPECT_EQ(a.station, c.expect.station) << c.what;
    EXPECT_EQ(a.client, c.expect.client) << c.what;
  }

  // Login switched off: the anonymous administrator acts.
  auth::AuthManager off(dir / "data/users_off.json", false);
  state.auth = &off;
  Actor a = who(state, without);
  EXPECT_EQ(a.user, auth::ANONYMOUS_ADMIN.username());
  EXPECT_EQ(a.name, auth::ANONYMOUS_ADMIN.user().name);
  EXPECT_FALSE(a.user.empty());

  // Without a users service the question has no answer.
  state.auth = nullptr;
  EXPECT_THROW(who(state, without), Error);
}

TEST_F(AuditFunctions, RecordFillsTheActorAndDetailsOverride) {
  std::string token = auth->login("ana", "Senha#1234").token;
  Request req = make_request("POST", "/api/tags/write");
  req.headers().set("x-ox-session", token);
  req.headers().set("referer", "http://h/studio/");
  record(state, req, "write", {.target = "[default]A", .before = Json(1), .after = Json(2)});
  record(state, req, "login", {.client = "view"});
  record(state, req, "users", {.detail = "x", .by = "chefe", .name = "Outro", .station = "st"}, AuditUser::none());
  record_as(state, "login_fail", Actor{"  digitado", "", "10.1.1.1", "view"}, {.detail = "usuário ou senha inválidos"});
  Json e = all_events(*store);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[3].at("user"), "  digitado");
  EXPECT_EQ(e[3].at("client"), "view");
  EXPECT_EQ(e[0].at("kind"), "write");
  EXPECT_EQ(e[0].at("user"), "ana");
  EXPECT_EQ(e[0].at("name"), "Ana Souza");
  EXPECT_EQ(e[0].at("station"), "10.0.0.7");
  EXPECT_EQ(e[0].at("client"), "studio");
  EXPECT_EQ(e[0].at("target"), "[default]A");
  EXPECT_EQ(e[0].at("before"), 1);
  EXPECT_EQ(e[0].at("after"), 2);
  EXPECT_EQ(e[1].at("client"), "view");
  EXPECT_EQ(e[2].at("user"), "");
  EXPECT_EQ(e[2].at("name"), "Outro");
  EXPECT_EQ(e[2].at("station"), "st");
  EXPECT_EQ(e[2].at("by"), "chefe");

  // Without an audit store nothing is written and nothing fails; store()
  // answers 503.
  state.audit = nullptr;
  EXPECT_NO_THROW(record(state, req, "write"));
  try {
    api::store(state);
    ADD_FAILURE();
  } catch (const Error& err) {
    EXPECT_EQ(err.code(), "unavailable");
    EXPECT_EQ(err.message(), "auditoria indisponível");
    EXPECT_EQ(err.http_status(), 503);
  }
}

TEST_F(AuditFunctions, AlarmRecorderInsideAndOutsideACall) {
  auto rec = alarm_change_recorder(*store);
  Json changes = Json::parse(R"([{"target": "[default]T/HI", "event": "changed", "before": {"sp": 1},
                                  "after": {"sp": 2}, "detail": "limite 1 → 2"},
                                 {"target": "[default]T/LO", "before": null, "after": {"sp": 0}, "detail": "criado"}])");
  // Outside a call: stored at once, without a user, as the server.
  rec(changes);
  rec(Json::array());
  Json e = all_events(*store);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].at("kind"), "alarm_config");
  EXPECT_EQ(e[0].at("client"), "server");
  EXPECT_EQ(e[0].at("user"), "");
  EXPECT_EQ(e[0].at("before"), Json::parse(R"({"sp": 1})"));
  EXPECT_EQ(e[0].at("detail"), "limite 1 → 2");
  EXPECT_TRUE(e[1].at("before").is_null());

  // Inside a call: queued on the call with its actor and reason.
  auto actor = std::make_shared<ActorRecord>(ActorRecord{"ana", "Ana", "10.0.0.9", "view", "troca de limite", {}});
  {
    ActorScope scope(actor);
    EXPECT_EQ(current_actor(), actor);
    rec(changes);
    rec(Json::array());
    // A change without one of its four keys fails the whole call.
    EXPECT_THROW(rec(Json::parse(R"([{"target": "a", "before": 1, "after": 2, "detail": "x"},
                                     {"target": "b", "before": 1, "detail": "y"}])")),
                 Error);
  }
  EXPECT_EQ(current_actor(), nullptr);
  ASSERT_EQ(actor->pending.size(), 2u);
  EXPECT_EQ(actor->pending[0].user, "ana");
  EXPECT_EQ(actor->pending[0].client, "view");
  EXPECT_EQ(actor->pending[0].detail, "limite 1 → 2 · motivo: troca de limite");
  EXPECT_EQ(all_events(*store).size(), 2u);
}

TEST(AuditRange, WindowOfAListing) {
  const std::int64_t now = 1'750'000'000'123;
  struct Case {
    const char* what;
    std::string period;
    std::optional<double> start, end;
    std::int64_t from, to;
  };
  const std::vector<Case> cases = {
      {"preset wins over start and end", "1h", 1.0, 2.0, now - 3600000, now},
      {"365 days", "365d", std::nullopt, std::nullopt, now - 31536000000, now},
      {"own window, fractions cut", "", 100.0009, 100.5, 100000, 100500},
      {"start alone ends now", "", 1000.0, std::nullopt, 1000000, now},
      {"end alone starts a day before now", "", std::nullopt, 1'750'000'000.0, now - 86400000, 1750000000000},
      {"equal start and end", "", 5.0, 5.0, 5000, 5000},
  };
  for (const auto& c : cases) {
    auto [from, to] = audit_range(c.period, c.start, c.end, now);
    EXPECT_EQ(from, c.from) << c.what;
    EXPECT_EQ(to, c.to) << c.what;
  }
  struct Refusal {
    std::string period;
    std::optional<double> start, end;
    const char* message;  // null: refused as a bad query value (422)
  };
  const std::vector<Refusal> refusals = {
      {"2h", std::nullopt, std::nullopt, "período inválido: 2h"},
      {"", 200.0, 100.0, "a data final é anterior à inicial"},
      {"", std::nullopt, 1.0, "a data final é anterior à inicial"},
      {"", 1e300, std::nullopt, nullptr},
      {"", std::nullopt, -1e17, nullptr},
  };
  for (const auto& r : refusals) {
    try {
      audit_range(r.period, r.start, r.end, now);
      ADD_FAILURE() << r.period;
    } catch (const http::ValidationError&) {
      EXPECT_EQ(r.message, nullptr);
    } catch (const Error& e) {
      ASSERT_NE(r.message, nullptr);
      EXPECT_EQ(e.code(), "bad_value");
      EXPECT_EQ(e.message(), r.message);
    }
  }
}

// --- descriptions and the skip list -----------------------------------------------------

TEST(AuditDescribe, SectionsVerbsAndFallback) {
  struct Case {
    const char* method;
    const char* path;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"DELETE", "/api/devices/PLC1", "Excluiu: Dispositivo PLC1"},
      {"PUT", "/api/devices/PLC1/tags/x", "Salvou: Dispositivo PLC1"},
      {"POST", "/api/devices", "Criou/executou: Dispositivo"},
      {"PUT", "/api/projects/Linha%201/screens/main", "Salvou: Screen main (projeto Linha 1)"},
      {"PUT", "/api/projects/P/screens/a/b/", "Salvou: Screen a/b (projeto P)"},
      {"POST", "/api/projects/P/rename-screen/a", "Screen a renomeada/movida (projeto P)"},
      {"POST", "/api/projects/P/rename-template/t", "Template t renomeado/movido (projeto P)"},
      {"POST", "/api/projects/import/Nova", "Projeto Nova importado"},
      {"POST", "/api/projects/P/duplicate", "Projeto P duplicado"},
      {"PATCH", "/api/projects/P", "Alterou: Projeto P"},
      {"POST", "/api/projects", "Criou/executou: Projeto"},
      {"POST", "/api/tags/import", "Tags importadas"},
      {"POST", "/api/tags/batch-update", "Tags alteradas na tela Server Tags"},
      {"POST", "/api/projects/P/report-run/r1", "Relatório r1 gerado agora (Executar agora, projeto P)"},
      {"POST", "/api/email/test", "E-mail de teste enviado"},
      {"PUT", "/api/email/", "Salvou: E-mail (servidor de envio)"},
      {"PUT", "/api/databases", "Salvou: Banco de Dados"},
      {"PUT", "/api/databases/x/y", "Salvou: Banco de Dados/x/y"},
      {"PUT", "/api/projects/P/template-folders/f", "Salvou: Pasta f (projeto P)"},
      {"PUT", "/api/udt-instance/m", "Salvou: UDT / instância de UDT/m"},
      {"PUT", "/api/udts", "Salvou: UDT / instância de UDT"},
      {"PUT", "/api/history/collections/H1/x", "Salvou: Tag History Profile H1/x"},
      {"PUT", "/api/alarms/history-collections/A", "Salvou: Alarm History Profile A"},
      {"PUT", "/api/alarms/pipelines/p", "Salvou: Alarmes: pipelines/p"},
      {"PUT", "/api/config", "Salvou: Settings (config)"},
      {"PUT", "/api/scan-classes/Fast", "Salvou: Settings (scan-classes/Fast)"},
      {"POST", "/api/notify/telegram-link/Ana", "Ligação do Telegram pedida (contato Ana)"},
      {"POST", "/api/foo/bar", "POST /api/foo/bar"},
      {"POST", "/api/foo%2Fbar/", "POST /api/foo/bar"},
      {"DELETE", "/api/tag-collections/C/x", "Excluiu: Tag Collection C"},
      {"PUT", "/api/backup/schedule", "Salvou: Backup & Restore/schedule"},
      {"PUT", "/api/server/name", "Salvou: Server: name"},
      {"PUT", "/api/audit/x", "Salvou: Auditoria: x"},
      {"OPTIONS", "/api/projects", "OPTIONS: Projeto"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.method, c.path), c.text) << c.method << " " << c.path;
}

TEST(AuditDescribe, SkipList) {
  struct Case {
    const char* path;
    bool skipped;
  };
  const std::vector<Case> cases = {
      {"/api/tags/write", true},          {"/api/tags/write-many", true},
      {"/api/tags", true},                {"/api/tags/def/[default]A", true},
      {"/api/tags/import", false},        {"/api/tags/import/", true},
      {"/api/tags/copy", false},          {"/api/tags/batch-delete", false},
      {"/api/tags/rename-folder", false}, {"/api/tags/batch-update", false},
      {"/api/tagsx", false},              {"/api/notes", true},
      {"/api/notesfoo/1", true},          {"/api/users/ana", true},
      {"/api/roles", true},               {"/api/auth/login", true},
      {"/api/audit/settings", true},      {"/api/audit/other", false},
      {"/api/alarms/ack", true},          {"/api/alarms/ack/1", false},
      {"/api/alarms/defs", false},        {"/api/ai/plan/x", true},
      {"/api/ai/base", true},             {"/api/ai/base/x", false},
      {"/api/projects/P/run-script", true}, {"/api/projects/P/Q/run-script", false},
      {"/api/devices/PLC1/browse", true}, {"/api/devices/PLC1", false},
      {"/api/databases/test", true},      {"/api/databases/x", false},
      {"/api/modbus-server/values", true}, {"/api/modbus-server/values/1", false},
      {"/api/transfer/x", true},          {"/api/devices", false},
      {"/apix/tags/write", false},
  };
  for (const auto& c : cases) EXPECT_EQ(audit_skipped(c.path), c.skipped) << c.path;
}

// --- change texts -----------------------------------------------------------------------

TEST(AuditDiffText, ChangedFieldsWithOldAndNewValues) {
  struct Case {
    const char* what;
    Json before;
    Json after;
    std::string text;
  };
  std::string longdesc(100, 'd');
  const std::vector<Case> cases = {
      {"new unit", nullptr, {{"eng_unit", "°C"}}, "Unidade: — → °C"},
      {"identical", {{"a", 1}}, {{"a", 1}}, ""},
      {"identity fields only", {{"id", 1}, {"path", "a"}, {"name", "x"}, {"folder", "f"}},
       {{"id", 2}, {"path", "b"}, {"name", "y"}, {"folder", "g"}}, ""},
      {"booleans", {{"writable", false}}, {{"writable", true}}, "Permite escrita: False → True"},
      {"history group once", {{"history", {{"enabled", false}, {"mode", "a"}}}},
       {{"history", {{"enabled", true}, {"mode", "b"}}}}, "Histórico alterado"},
      {"alarms list", Json::parse(R"({"alarms": [{"sp": 1}]})"), Json::parse(R"({"alarms": [{"sp": 2}]})"),
       "Alarmes alterado"},
      {"source kept whole", {{"source", {{"d", "a"}}}}, {{"source", {{"d", "b"}}}}, "Origem: … → …"},
      {"list of roles", {{"write_roles", Json::array()}}, {{"write_roles", {"operador", "supervisor"}}},
       "Perfis que podem escrever: — → operador, supervisor"},
      {"long text cut", {{"description", ""}}, {{"description", longdesc}},
       "Documentação: — → " + std::string(60, 'd')},
      {"unlabelled keys", {{"address", 1}, {"opts", {{"timeout", 1.5}}}}, {{"address", 2}, {"opts", {{"timeout", 10.0}}}},
       "address: 1 → 2 · opts.timeout: 1.5 → 10.0"},
      {"0 equals 0.0 and true equals 1", {{"eng_low", 0}, {"enabled", 1}}, {{"eng_low", 0.0}, {"enabled", true}}, ""},
      {"key order", {{"eng_unit", "a"}, {"description", "a"}, {"datatype", "a"}},
       {{"eng_unit", "b"}, {"description", "b"}, {"datatype", "b"}},
       "Tipo de dado: a → b · Documentação: a → b · Unidade: a → b"},
      {"mixed list", {{"value", Json::array({1, nullptr})}}, {{"value", 5}}, "Default Value: lista → 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(diff_text(c.before, c.after), c.text) << c.what;

  Json a = Json::object(), b = Json::object();
  for (char k = 'a'; k < 'a' + 9; ++k) {
    a[std::string(1, k)] = 0;
    b[std::string(1, k)] = 1;
  }
  EXPECT_EQ(diff_text(a, b), "a: 0 → 1 · b: 0 → 1 · c: 0 → 1 · d: 0 → 1 · e: 0 → 1 · f: 0 → 1 · e mais 3");
  EXPECT_EQ(flat_fields(Json::parse(R"({"history": {"enabled": true, "x": {"y": 1}}, "name": "n", "alarms": []})")),
            Json::parse(R"({"history.enabled": true, "history.x.y": 1, "alarms": []})"));
}

// --- over loopback ----------------------------------------------------------------------

class AuditHttp : public testing::Test {
 protected:
  void SetUp() override {
    auth = std::make_unique<auth::AuthManager>(dir / "data/users.json", true);
    auth->create_user("admin", "Senha#1234", "Chefe", std::vector<std::string>{"Administrador"}, true, false);
    auth->create_user("sup", "Senha#1234", "Sup", std::vector<std::string>{"Supervisor"}, true, false);
    auth->create_user("oper", "Senha#1234", "Op", std::vector<std::string>{"Operador"}, true, false);
    store = std::make_unique<audit::AuditStore>(dir / "data/audit", dir / "data/audit.json");
    state.auth = auth.get();
    state.audit = store.get();
    state.workers = &pool;
    recorder = alarm_change_recorder(*store);

    auto app = std::make_shared<http::Application>();
    install_security(*app, state);
    app->use(audit_middleware(state));
    add_audit_routes(app->router(), state);
    add_test_routes(app->router());
    served = std::make_unique<test::ServedApp>(app);
  }
  void TearDown() override { served.reset(); }

  // Stand-ins for the routes of other features, each doing what such a route
  // does to the trail.
  void add_test_routes(http::Router& r) {
    auto ok = [](Request&) -> asio::awaitable<Response> { co_return Response::json(Json{{"ok", true}}); };
    r.delete_("/api/devices/{name}", ok);
    r.put("/api/projects/{p}/screens/{s:path}", ok);
    r.post("/api/tags/write", ok);
    r.post("/api/tags/import", ok);
    r.post("/api/foo/bar", ok);
    r.put("/api/email/", ok);
    r.post("/api/missing", [](Request&) -> asio::awaitable<Response> {
      throw Error("not_found", "não existe");
      co_return Response(200);
    });
    r.post("/api/moved", [](Request&) -> asio::awaitable<Response> { co_return Response::redirect("/x", 307); });
    r.get("/api/read", ok);
    r.post("/outside", ok);
    // A tag definition save that changes alarms after waiting, so calls
    // interleave on the loop.
    r.put("/api/tags/def/{path:path}", [this](Request& req) -> asio::awaitable<Response> {
      co_await ox::sleep_for(std::chrono::milliseconds(60));
      recorder(Json::array({{{"target", req.param("path") + "/HI"},
                             {"before", 1},
                             {"after", 2},
                             {"detail", "limite alterado"}}}));
      co_return Response::json(Json{{"ok", true}});
    });
    // Work the route hands on: a blocking step on the pool, then a child
    // coroutine started on the route's own executor.
    r.put("/api/tags/nested", [this](Request&) -> asio::awaitable<Response> {
      co_await ox::run_blocking(pool, [] { return 0; });
      recorder(Json::array({{{"target", "after-pool"}, {"before", 0}, {"after", 1}, {"detail", "x"}}}));
      auto ex = co_await asio::this_coro::executor;
      co_await asio::co_spawn(
          ex,
          [this]() -> asio::awaitable<void> {
            co_await ox::sleep_for(std::chrono::milliseconds(20));
            recorder(Json::array({{{"target", "child"}, {"before", 0}, {"after", 1}, {"detail", "y"}}}));
          },
          asio::use_awaitable);
      co_return Response::json(Json{{"ok", true}});
    });
    r.post("/api/alarms/defs/boom", [this](Request&) -> asio::awaitable<Response> {
      recorder(Json::array({{{"target", "T/HI"}, {"before", nullptr}, {"after", 1}, {"detail", "criado"}}}));
      throw std::runtime_error("falhou depois da mudança");
      co_return Response(200);
    });
  }

  std::string login(const char* user) { return auth->login(user, "Senha#1234").token; }

  test::HttpResponse call(const std::string& method, const std::string& target, const std::string& token = {},
                          std::string body = {}, test::HeaderList headers = {}) {
    if (!token.empty()) headers.emplace_back("x-ox-session", token);
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    test::HttpClient c("127.0.0.1", served->port());
    return c.request(method, target, std::move(body), headers);
  }

  Json events() { return all_events(*store); }

  test::TempDir dir;
  std::unique_ptr<auth::AuthManager> auth;
  std::unique_ptr<audit::AuditStore> store;
  WorkerPool pool{"audittest", 2};
  app::AppState state;
  std::function<void(const Json&)> recorder;
  std::unique_ptr<test::ServedApp> served;
};

TEST_F(AuditHttp, ChangingCallsLeaveConfigEvents) {
  std::string token = login("admin");
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* event_target;  // null: no event
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"DELETE", "/api/devices/PLC1", 200, "devices/PLC1", "Excluiu: Dispositivo PLC1"},
      {"PUT", "/api/projects/Linha%201/screens/main", 200, "projects/Linha 1/screens/main",
       "Salvou: Screen main (projeto Linha 1)"},
      {"POST", "/api/tags/import", 200, "tags/import", "Tags importadas"},
      {"PUT", "/api/email/", 200, "email/", "Salvou: E-mail (servidor de envio)"},
      {"POST", "/api/foo/bar?x=1", 200, "foo/bar", "POST /api/foo/bar"},
      {"POST", "/api/moved", 307, "moved", "POST /api/moved"},
      {"POST", "/api/tags/write", 200, nullptr, nullptr},
      {"POST", "/api/missing", 404, nullptr, nullptr},
      {"POST", "/api/nowhere", 404, nullptr, nullptr},
      {"GET", "/api/read", 200, nullptr, nullptr},
      {"POST", "/outside", 200, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::size_t before = events().size();
    auto r = call(c.method, c.target, token, {}, {{"referer", "http://h/studio/x"}});
    EXPECT_EQ(r.status, c.status) << c.target;
    Json e = events();
    if (c.event_target == nullptr) {
      EXPECT_EQ(e.size(), before) << c.target;
      continue;
    }
    ASSERT_EQ(e.size(), before + 1) << c.target;
    const Json& last = e.back();
    EXPECT_EQ(last.at("kind"), "config");
    EXPECT_EQ(last.at("target"), c.event_target);
    EXPECT_EQ(last.at("detail"), c.detail);
    EXPECT_EQ(last.at("user"), "admin");
    EXPECT_EQ(last.at("name"), "Chefe");
    EXPECT_EQ(last.at("station"), "127.0.0.1");
    EXPECT_EQ(last.at("client"), "studio");
  }
}

TEST_F(AuditHttp, AlarmChangesCarryTheCallersUserAndReason) {
  std::string ana = login("sup");
  std::string boss = login("admin");
  // Two calls at once, both suspended while the other runs.
  test::HttpResponse r1, r2;
  std::thread t1([&] {
    r1 = call("PUT", "/api/tags/def/A", ana, {}, {{"x-ox-reason", "troca%20de%20limite"}});
  });
  std::thread t2([&] {
    r2 = call("PUT", "/api/tags/def/B", boss, {}, {{"x-ox-reason", "   " + std::string(400, 'r') + " "}});
  });
  t1.join();
  t2.join();
  ASSERT_EQ(r1.status, 200);
  ASSERT_EQ(r2.status, 200);
  Json e = events();
  ASSERT_EQ(e.size(), 2u);  // the tag routes record their own config events
  for (const auto& x : e) {
    EXPECT_EQ(x.at("kind"), "alarm_config");
    if (x.at("target") == "A/HI") {
      EXPECT_EQ(x.at("user"), "sup");
      EXPECT_EQ(x.at("detail"), "limite alterado · motivo: troca de limite");
    } else {
      EXPECT_EQ(x.at("target"), "B/HI");
      EXPECT_EQ(x.at("user"), "admin");
      EXPECT_EQ(x.at("detail"), "limite alterado · motivo: " + std::string(300, 'r'));
    }
    EXPECT_EQ(x.at("station"), "127.0.0.1");
  }

  // A blank reason is no reason; a change outside any call has no user.
  call("PUT", "/api/tags/def/C", ana, {}, {{"x-ox-reason", "   "}});
  EXPECT_EQ(events().back().at("detail"), "limite alterado");
  recorder(Json::array({{{"target", "S"}, {"before", 0}, {"after", 1}, {"detail", "script"}}}));
  EXPECT_EQ(events().back().at("user"), "");
  EXPECT_EQ(events().back().at("client"), "server");
}

TEST_F(AuditHttp, WorkStartedByTheRouteKeepsItsContext) {
  auto r = call("PUT", "/api/tags/nested", login("sup"), {}, {{"x-ox-reason", "motivo"}});
  ASSERT_EQ(r.status, 200);
  Json e = events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].at("target"), "after-pool");
  EXPECT_EQ(e[1].at("target"), "child");
  for (const auto& x : e) {
    EXPECT_EQ(x.at("user"), "sup");
    EXPECT_EQ(x.at("client"), "server");
    EXPECT_EQ(x.at("detail").get<std::string>().substr(1), " · motivo: motivo");
  }
}

TEST_F(AuditHttp, AFailingRouteStillStoresItsPendingEvents) {
  auto r = call("POST", "/api/alarms/defs/boom", login("admin"));
  EXPECT_EQ(r.status, 500);
  Json e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].at("kind"), "alarm_config");
  EXPECT_EQ(e[0].at("user"), "admin");
}

TEST_F(AuditHttp, QueryListsFiltersAndPages) {
  for (const char* k : {"login", "write", "login", "ack"}) {
    audit::Event ev;
    ev.kind = k;
    ev.user = "ana";
    ev.detail = std::string("d-") + k;
    store->record(std::move(ev));
  }
  std::string token = login("sup");
  auto r = call("GET", "/api/audit/query", token);
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = r.json();
  EXPECT_EQ(body.at("items").size(), 4u);
  EXPECT_EQ(body.at("more"), false);
  EXPECT_EQ(body.at("items")[0].at("kind"), "ack");

  struct Case {
    std::string query;
    std::size_t items;
    bool more;
  };
  const std::vector<Case> cases = {
      {"?kinds=login,write", 3, false}, {"?kinds=,,login,", 2, false}, {"?kinds=", 4, false},
      {"?limit=0", 1, true},            {"?limit=4", 4, true},          {"?limit=10000", 4, false},
      {"?user=ANA&q=d-l", 2, false},    {"?period=&start=0", 4, false},
  };
  for (const auto& c : cases) {
    auto x = call("GET", "/api/audit/query" + c.query, token);
    ASSERT_EQ(x.status, 200) << c.query << " " << x.body;
    EXPECT_EQ(x.json().at("items").size(), c.items) << c.query;
    EXPECT_EQ(x.json().at("more"), c.more) << c.query;
  }
  // Paging by the smallest id of the page.
  Json page = call("GET", "/api/audit/query?limit=2", token).json();
  std::int64_t smallest = page.at("items")[1].at("id");
  Json next = call("GET", "/api/audit/query?limit=2&before_id=" + std::to_string(smallest), token).json();
  EXPECT_EQ(next.at("items")[0].at("detail"), "d-write");

  struct Refusal {
    std::string query;
    int status;
    const char* message;
  };
  const std::vector<Refusal> refusals = {
      {"?period=2h", 400, "período inválido: 2h"},
      {"?period=&start=200&end=100", 400, "a data final é anterior à inicial"},
      {"?period=&end=1", 400, "a data final é anterior à inicial"},
      {"?period=&start=nan", 422, nullptr},
      {"?period=&start=1e300", 422, nullptr},
      {"?limit=abc", 422, nullptr},
      {"?q=" + std::string(1001, 'x'), 400, "texto de busca longo demais (no máximo 1000 caracteres)"},
  };
  for (const auto& c : refusals) {
    auto x = call("GET", "/api/audit/query" + c.query, token);
    EXPECT_EQ(x.status, c.status) << c.query;
    if (c.message) EXPECT_EQ(x.json().at("detail").at("message"), c.message) << c.query;
  }
  // start and end alone do not override the default period.
  EXPECT_EQ(call("GET", "/api/audit/query?start=0&end=1", token).json().at("items").size(), 4u);
}

TEST_F(AuditHttp, NonFiniteValuesNeverReachTheJsonAnswer) {
  audit::Event ev;
  ev.kind = "write";
  ev.before = Json(NAN);
  ev.after = Json::array({1.0, INFINITY});
  store->record(std::move(ev));
  auto r = call("GET", "/api/audit/query", login("admin"));
  ASSERT_EQ(r.status, 200);
  Json item = json::parse(r.body).at("items")[0];
  EXPECT_TRUE(item.at("before").is_null());
  EXPECT_EQ(item.at("after"), Json::parse("[1.0, null]"));
  EXPECT_EQ(r.body.find("NaN"), std::string::npos);
}

TEST_F(AuditHttp, StatsAddsTheUsers) {
  audit::Event ev;
  ev.kind = "login_fail";
  ev.user = "zé";
  store->record(std::move(ev));
  auto r = call("GET", "/api/audit/stats", login("sup"));
  ASSERT_EQ(r.status, 200);
  Json s = r.json();
  EXPECT_EQ(s.at("refused_today"), 1);
  EXPECT_EQ(s.at("users"), Json::array({"zé"}));
  std::string last;
  for (const auto& [k, v] : s.items()) last = k;
  EXPECT_EQ(last, "users");
}

TEST_F(AuditHttp, CsvExport) {
  audit::Event a;
  a.kind = "write";
  a.user = "ana";
  a.target = "[default]A";
  a.detail = "valor; novo";
  a.before = Json(2.0);
  a.after = Json::parse(R"({"a": [1, "x", null, true]})");
  store->record(std::move(a));
  audit::Event b;
  b.kind = "login_fail";
  b.user = "=HYPERLINK(\"x\")";
  b.detail = "-2+3";
  b.after = Json("@SUM(A1)");
  b.before = Json(-5);
  store->record(std::move(b));

  auto r = call("GET", "/api/audit/csv", login("sup"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/csv; charset=utf-8");
  std::string disp = r.header("content-disposition");
  EXPECT_EQ(disp.rfind("attachment; filename=\"auditoria_", 0), 0u) << disp;
  EXPECT_EQ(disp.size(), std::string("attachment; filename=\"auditoria_20250131_1407.csv\"").size());
  ASSERT_EQ(r.body.rfind("\xEF\xBB\xBF", 0), 0u);
  std::vector<std::string> lines;
  for (std::size_t pos = 3; pos < r.body.size();) {
    std::size_t end = r.body.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(r.body.substr(pos, end - pos));
    pos = end + 2;
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Data/hora;Usuário;Nome;Estação;Cliente;Tipo;Alvo;Antes;Depois;Detalhe;Autorizado por");
  // Newest first; formula-like texts neutralised, numbers left as numbers.
  EXPECT_EQ(lines[1].substr(19), ";\"'=HYPERLINK(\"\"x\"\")\";;;;Login recusado;;-5;'@SUM(A1);'-2+3;");
  EXPECT_EQ(lines[2].substr(19), ";ana;;;;Escrita em tag;[default]A;2.0;{'a': [1, 'x', None, True]};\"valor; novo\";");
  EXPECT_EQ(lines[1][2], '/');
  EXPECT_EQ(lines[1][5], '/');
}

TEST_F(AuditHttp, CsvExportShowsControlCharactersEscaped) {
  audit::Event ev;
  ev.kind = "login_fail";
  ev.user = "x\r\n01/01/2025 00:00:00;admin";
  ev.name = "nome\tcom\ttab";
  ev.target = "a\x1b[2J\x7f";
  ev.after = Json("v\x01");
  ev.detail = "\nlinha";
  store->record(ev);
  // The trail itself keeps the text as it came.
  EXPECT_EQ(events()[0].at("user"), ev.user);

  auto r = call("GET", "/api/audit/csv", login("sup"));
  ASSERT_EQ(r.status, 200);
  std::string body = r.body.substr(3);
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < body.size();) {
    std::size_t end = body.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(body.substr(pos, end - pos));
    pos = end + 2;
  }
  ASSERT_EQ(lines.size(), 2u) << body;
  EXPECT_EQ(lines[1].find('\n'), std::string::npos);
  EXPECT_EQ(lines[1].substr(19),
            ";\"x\\r\\n01/01/2025 00:00:00;admin\";nome\\tcom\\ttab;;;Login recusado;a\\x1b[2J\\x7f;;v\\x01;\\nlinha;");
}

TEST_F(AuditHttp, SettingsUpdateRecordsItsChanges) {
  std::string token = login("admin");
  auto r = call("GET", "/api/audit/settings", login("sup"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json().at("days"), 365);

  r = call("PUT", "/api/audit/settings", token, R"({"days": 30})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"days":30,"external":{"enabled":false,"connection":"","table":"ox_auditoria","days":0}})");
  EXPECT_EQ(json::parse(dir.read("data/audit.json")), r.json());
  EXPECT_FALSE(std::filesystem::exists(dir / "data/audit.tmp"));
  call("PUT", "/api/audit/settings", token, R"({"days": 30})");
  call("PUT", "/api/audit/settings", token, R"({"days": 1})");
  r = call("PUT", "/api/audit/settings", token, R"({"external": {"enabled": true, "connection": "Producao"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  call("PUT", "/api/audit/settings", token, R"({"external": {"enabled": true, "connection": "Producao", "days": 90}})");
  r = call("PUT", "/api/audit/settings", token, R"({"days": 0})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json().at("detail").at("message"), "guardar entre 1 e 3650 dias");
  r = call("PUT", "/api/audit/settings", token, R"({"days": "x"})");
  EXPECT_EQ(r.status, 422);

  std::vector<std::string> details;
  for (const auto& e : events()) {
    EXPECT_EQ(e.at("kind"), "config");
    EXPECT_EQ(e.at("target"), "Auditoria");
    EXPECT_EQ(e.at("user"), "admin");
    details.push_back(e.at("detail"));
  }
  EXPECT_EQ(details, (std::vector<std::string>{
                         "Auditoria: guardar por 365 → 30 dias",
                         "Auditoria: guardar por 30 → 1 dia",
                         "Auditoria: só no SQLite interno → cópia em Producao › ox_auditoria (sem apagar)",
                         "Auditoria: cópia em Producao › ox_auditoria (sem apagar) → cópia em Producao › "
                         "ox_auditoria (90 dias)",
                     }));
}

TEST_F(AuditHttp, Permissions) {
  struct Case {
    const char* method;
    const char* target;
    const char* user;  // null: no session
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/audit/query", nullptr, 401},   {"GET", "/api/audit/query", "oper", 403},
      {"GET", "/api/audit/stats", "oper", 403},      {"GET", "/api/audit/csv", "oper", 403},
      {"GET", "/api/audit/settings", "oper", 403},   {"GET", "/api/audit/settings", "sup", 200},
      {"PUT", "/api/audit/settings", "sup", 403},  {"PUT", "/api/audit/settings", "admin", 200},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.user ? login(c.user) : std::string(), c.method[0] == 'P' ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << (c.user ? c.user : "-");
  }
  EXPECT_TRUE(events().empty());  // refusals and the audit routes leave no event

  // Without an audit store the routes answer 503, after checking the window.
  state.audit = nullptr;
  std::string token = login("admin");
  auto r = call("GET", "/api/audit/query", token);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json().at("detail").at("code"), "unavailable");
  EXPECT_EQ(call("GET", "/api/audit/query?period=2h", token).status, 400);
  EXPECT_EQ(call("DELETE", "/api/devices/X", token).status, 200);
}

}  // namespace
}  // namespace ox::api
