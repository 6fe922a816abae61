// Edit presence: the live clients and their unsaved documents, the last
// saves, and the guard that refuses a save over a newer one (over loopback).
#include "orvantix/realtime/edit_presence.hpp"

#include <gtest/gtest.h>

#include "orvantix/app/state.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/response.hpp"
#include "tests/realtime/rig.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::realtime {
namespace {

struct FakeClocks {
  double mono = 1000.0;
  std::int64_t wall = 5000;
  EditPresence::Clocks clocks() {
    return {[this] { return mono; }, [this] { return wall; }};
  }
};

const Requester ANA{"ana", "Ana", "10.0.0.1"};
const Requester BIA{"bia", "Bia", "10.0.0.2"};

Json dirty(std::string key, Json since = nullptr) {
  Json d{{"key", std::move(key)}, {"dirty", true}};
  if (!since.is_null()) d["since"] = since;
  return d;
}

TEST(EditPresence, ClientsSeeEachOthersUnsavedDocuments) {
  FakeClocks t;
  EditPresence p(t.clocks());
  EXPECT_EQ(
      p.heartbeat("P", "A", ANA,
                  Json::array({dirty("screen:main", 1000), Json{{"key", "x"}, {"dirty", false}}})),
      Json::array());
  EXPECT_EQ(
      p.heartbeat("p", "B", BIA, Json::array()),
      Json::parse(
          R"([{"key":"screen:main","user":"ana","name":"Ana","station":"10.0.0.1","since":1000}])"));
  // Still unsaved: keeps its first time; dropped and reported again: the new one.
  p.heartbeat("P", "A", ANA, Json::array({dirty("screen:main", 2000)}));
  EXPECT_EQ(p.heartbeat("P", "B", BIA, Json::array())[0]["since"], 1000);
  p.heartbeat("P", "A", ANA, Json::array());
  p.heartbeat("P", "A", ANA, Json::array({dirty("screen:main", "3000")}));
  EXPECT_EQ(p.heartbeat("P", "B", BIA, Json::array())[0]["since"], 3000);
  // Without since: the server's time.
  p.heartbeat("P", "A", ANA, Json::array({dirty("k2")}));
  EXPECT_EQ(p.heartbeat("P", "B", BIA, Json::array())[0]["since"], 5000);
  // A report without a client id stores nothing and sees everyone.
  EXPECT_EQ(p.heartbeat("P", nullptr, BIA, Json::array({dirty("z")})).size(), 1u);
  EXPECT_EQ(p.client_count(), 2u);
  // Exactly 60 s silent is still live; a moment more is not.
  t.mono += 60;
  p.heartbeat("P", "B", BIA, Json::array());
  t.mono += 0.5;
  EXPECT_EQ(p.heartbeat("P", "C", BIA, Json::array()).size(), 0u);
  // Leave: gone at once; ids are cut to 64 characters for both.
  const std::string long_id(80, 'x');
  p.heartbeat("P", long_id, ANA, Json::array({dirty("d")}));
  EXPECT_EQ(p.heartbeat("P", "B", BIA, Json::array()).size(), 1u);
  p.leave(long_id);
  EXPECT_EQ(p.heartbeat("P", "B", BIA, Json::array()).size(), 0u);
}

TEST(EditPresence, ReportsAreBounded) {
  FakeClocks t;
  EditPresence p(t.clocks());
  Json docs = Json::array();
  for (int i = 0; i < 250; ++i) docs.push_back(dirty("d" + std::to_string(i), i + 1));
  const std::string long_key(310, 'k');
  p.heartbeat("P", "A", ANA, Json::array({dirty(long_key + "1", 1), dirty(long_key + "2", 2)}));
  Json seen = p.heartbeat("P", "B", BIA, Json::array());
  ASSERT_EQ(seen.size(), 1u);  // equal in their first 300 characters: one key
  EXPECT_EQ(seen[0]["key"].get<std::string>().size(), 300u);
  EXPECT_EQ(seen[0]["since"], 2);  // the later one of the report wins
  p.heartbeat("P", "A", ANA, docs);
  EXPECT_EQ(p.heartbeat("P", "B", BIA, Json::array()).size(), MAX_DOCS);

  // A bad since refuses the whole report (400), changing nothing.
  try {
    p.heartbeat("P", "A", ANA, Json::array({dirty("novo", "ontem")}));
    ADD_FAILURE() << "aceitou since inválido";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "bad_value");
    EXPECT_EQ(e.http_status(), 400);
  }
  EXPECT_EQ(p.heartbeat("P", "B", BIA, Json::array()).size(), MAX_DOCS);
}

TEST(EditPresence, ConflictsAndTheSaveTable) {
  FakeClocks t;
  EditPresence p(t.clocks());
  p.saved("/api/projects/P/screens/Main", "A", ANA);  // at 5000
  struct Case {
    const char* path;
    const char* client;
    Json since;
    bool conflict;
  };
  const Case cases[] = {
      {"/api/projects/p/SCREENS/main", "B", "4999", true},  // paths compared lower-cased
      {"/api/projects/P/screens/Main", "B", 4999.9, true},
      {"/api/projects/P/screens/Main", "B", "5000", false},  // a save at exactly since
      {"/api/projects/P/screens/Main", "B", 6000, false},
      {"/api/projects/P/screens/Main", "A", 1, false},  // its own save
      {"/api/projects/P/screens/Main", "b", 1, true},   // ids compared exactly
      {"/api/projects/P/screens/Main", "B", nullptr, false},
      {"/api/projects/P/screens/Main", "B", "abc", false},
      {"/api/projects/P/screens/Other", "B", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.client + " " + c.since.dump());
    auto save = p.conflict(c.path, c.client, c.since);
    EXPECT_EQ(save.has_value(), c.conflict);
    if (save) {
      EXPECT_EQ(save->user, "ana");
      EXPECT_EQ(save->at, 5000);
    }
  }
  // Past 20,000 paths the 5,000 first entered go, re-saved ones included.
  EditPresence q(t.clocks());
  for (int i = 0; i < 20000; ++i) q.saved("/p" + std::to_string(i), "A", ANA);
  q.saved("/p0", "A", ANA);
  EXPECT_EQ(q.save_count(), 20000u);
  q.saved("/novo", "A", ANA);
  EXPECT_EQ(q.save_count(), 15001u);
  EXPECT_FALSE(q.conflict("/p0", "B", 0));
  EXPECT_FALSE(q.conflict("/p4999", "B", 0));
  EXPECT_TRUE(q.conflict("/p5000", "B", 0));
  EXPECT_TRUE(q.conflict("/novo", "B", 0));
}

// The guard in front of a PUT route under the prefix.
class EditGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    auth = std::make_unique<auth::AuthManager>(dir / "users.json", true);
    auth->create_user("admin", "Admin#1234", "Chefe", std::vector<std::string>{"Administrador"},
                      true, false);
    admin = std::make_unique<auth::UserView>(auth->get_user("admin"));
    auth->create_role("Editor", "", {"read", "edit_projects"}, *admin, Json(nullptr));
    auth->create_role("EditorQ", "", {"read", "edit_projects"}, *admin, Json::array({"Q"}));
    state.auth = auth.get();
    app = std::make_shared<http::Application>();
    test::use_permissions(*app, *auth);
    app->router()
        .put("/api/projects/{name}/screens/{screen}",
             [this](http::Request& req) -> asio::awaitable<http::Response> {
               ++saves;
               if (req.param("screen") == "proibida") throw Error("forbidden", "não", 403);
               co_return http::Response::json(Json{{"ok", true}});
             })
        .require("edit_projects");
    app->router().get("/api/projects/{name}",
                      [](http::Request&) -> asio::awaitable<http::Response> {
                        co_return http::Response::json(Json::object());
                      });
    app->router().get("/api/status", [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::Response::json(Json::object());
    });
    add_presence_route(app->router(), state);
    owner = install(*app, state);
    served = std::make_unique<test::ServedApp>(app);
  }
  std::string token(const std::string& user, const std::string& role) {
    auth->create_user(user, "Senha#1234", "Nome " + user, std::vector<std::string>{role}, true,
                      false);
    return auth->login(user, "Senha#1234").token;
  }
  test::HttpResponse put(const std::string& path, test::HeaderList headers) {
    return test::http_request(served->port(), "PUT", path, "{}", headers);
  }

  test::TempDir dir;
  std::unique_ptr<auth::AuthManager> auth;
  std::unique_ptr<auth::UserView> admin;
  app::AppState state;
  std::shared_ptr<http::Application> app;
  std::unique_ptr<EditPresence> owner;
  std::unique_ptr<test::ServedApp> served;
  int saves = 0;
};

TEST_F(EditGuard, RefusesASaveOverANewerOne) {
  const std::string ta = token("ana", "Editor");
  const std::string tb = token("bia", "Editor");
  const std::string tq = token("quem", "EditorQ");
  auto a = put("/api/projects/P/screens/Main", {{"x-ox-session", ta}, {"x-ox-client", "A"}});
  ASSERT_EQ(a.status, 200);
  ASSERT_TRUE(a.has_header("X-OX-Time"));
  const std::int64_t at = std::stoll(a.header("X-OX-Time"));

  auto b = put("/api/projects/p/screens/MAIN",
               {{"x-ox-session", tb}, {"x-ox-client", "B"}, {"x-ox-since", "1"}});
  EXPECT_EQ(b.status, 409);
  EXPECT_FALSE(b.has_header("X-OX-Time"));
  const auto saved = owner->conflict("/api/projects/P/screens/Main", "B", 1);
  ASSERT_TRUE(saved);
  EXPECT_EQ(
      b.body,
      R"({"detail":{"code":"changed","message":"outra pessoa salvou isto depois que você abriu","by":"ana","user":"ana","name":"Nome ana","station":"127.0.0.1","at":)" +
          std::to_string(saved->at) + "}}");
  EXPECT_GE(saved->at, at);
  EXPECT_EQ(saves, 1);

  struct Case {
    const char* what;
    test::HeaderList headers;
    int status;
  };
  const Case cases[] = {
      // Someone who may not save this project learns nothing of who did.
      {"no rights on the project",
       {{"x-ox-session", tq}, {"x-ox-client", "Q"}, {"x-ox-since", "1"}},
       200},
      {"no session", {{"x-ox-client", "B"}, {"x-ox-since", "1"}}, 401},
      {"forced",
       {{"x-ox-session", tb}, {"x-ox-client", "B"}, {"x-ox-since", "1"}, {"x-ox-force", "0"}},
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = put("/api/projects/P/screens/Main", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.find("\"by\""), std::string::npos);
  }
  // The forced save is now the last one; a refused save changed nothing.
  put("/api/projects/P/screens/proibida", {{"x-ox-session", ta}, {"x-ox-client", "A"}});
  EXPECT_FALSE(owner->conflict("/api/projects/P/screens/proibida", "B", 0));
  EXPECT_EQ(owner->conflict("/api/projects/P/screens/Main", "A", 1)->user, "bia");
  // Without a client id: recorded as "?", and then conflicts with others.
  put("/api/projects/P/screens/Nova", {{"x-ox-session", ta}});
  EXPECT_EQ(owner->conflict("/api/projects/P/screens/Nova", "B", 0)->client, "?");

  EXPECT_TRUE(test::http_request(served->port(), "GET", "/api/projects/P").has_header("X-OX-Time"));
  EXPECT_FALSE(test::http_request(served->port(), "GET", "/api/status").has_header("X-OX-Time"));
}

TEST_F(EditGuard, PresenceRoute) {
  const std::string ta = token("ana", "Editor");
  const std::string tb = token("bia", "Editor");
  auto post = [this](const std::string& token, const std::string& body) {
    return test::http_request(served->port(), "POST", "/api/projects/P/presence", body,
                              {{"x-ox-session", token}, {"content-type", "application/json"}});
  };
  EXPECT_EQ(
      post(ta, R"({"client":"A","docs":[{"key":"screen:main","dirty":true,"since":1000}]})").body,
      R"({"others":[]})");
  EXPECT_EQ(
      post(tb, R"({"client":"B","docs":[]})").body,
      R"({"others":[{"key":"screen:main","user":"ana","name":"Nome ana","station":"127.0.0.1","since":1000}]})");
  EXPECT_EQ(post(ta, R"({"client":"A","leave":true})").body, R"({"others":[]})");
  EXPECT_EQ(post(tb, R"({"client":"B"})").body, R"({"others":[]})");
  // Bad input is the client's fault, never a server error.
  for (const char* body :
       {R"({"client":"A","docs":[{"key":"k","dirty":1,"since":"x"}]})", "[1]", "{"}) {
    SCOPED_TRACE(body);
    const int status = post(ta, body).status;
    EXPECT_GE(status, 400);
    EXPECT_LT(status, 500);
  }
}

}  // namespace
}  // namespace ox::realtime
