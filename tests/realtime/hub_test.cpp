// The hub without sockets: sessions on a connection that records frames
// (or fails), alarm pushes from a scripted alarm feed, broadcasts, counts,
// and what a failing sender does to its session.
#include "orvantix/realtime/hub.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <deque>

#include "orvantix/async/task.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/http/websocket.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/msgpack.hpp"
#include "orvantix/tags/engine.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::realtime {
namespace {

// A connection that keeps what is written to it; `fail` makes writes throw.
class FakeConnection final : public http::WebSocket::Impl {
 public:
  asio::awaitable<void> accept() override { co_return; }
  asio::awaitable<void> send(std::string data, bool binary) override {
    if (fail) throw boost::system::system_error(asio::error::broken_pipe);
    frames.push_back({binary, std::move(data)});
    co_return;
  }
  asio::awaitable<std::optional<http::WebSocket::Message>> receive() override {
    co_return std::nullopt;
  }
  asio::awaitable<void> close(int code, std::string) override {
    closed_with = code;
    co_return;
  }
  bool is_open() const override { return closed_with == 0; }
  bool accepted() const override { return true; }
  int close_code() const override { return closed_with; }
  std::size_t queued() const override { return 0; }

  Json json(std::size_t i) const {
    return frames[i].binary ? msgpack::unpack(frames[i].data) : json::parse(frames[i].data);
  }

  std::vector<http::WebSocket::Message> frames;
  bool fail = false;
  int closed_with = 0;
};

class ScriptedAlarms final : public AlarmFeed {
 public:
  void add_listener(Listener cb) override { listeners.push_back(std::move(cb)); }
  std::vector<AlarmRecord> active_records() override { return listed; }
  Json summary() override { return Json{{"total", static_cast<int>(listed.size())}}; }
  void emit(std::string_view event, Json rec) {
    auto r = std::make_shared<const Json>(std::move(rec));
    for (auto& l : listeners) l(event, r);
  }
  std::vector<Listener> listeners;
  std::vector<AlarmRecord> listed;
};

struct Open {
  SessionPtr session;
  std::shared_ptr<FakeConnection> conn;
};

class HubTest : public ::testing::Test {
 protected:
  HubTest() : engine(Json::parse(R"({"Normal": 1000})")) {
    engine.add_tag(Json{{"path", "a"}, {"datatype", "Float"}, {"value", 1}});
    engine.add_tag(Json{{"path", "b"}, {"datatype", "Float"}, {"value", 2}});
  }
  Open open(RealtimeHub& hub, bool binary = false) {
    auto conn = std::make_shared<FakeConnection>();
    auto s = std::make_shared<Session>(std::make_shared<http::WebSocket>(conn), binary);
    hub.open(s);
    return {s, conn};
  }
  // Lets the senders and writers run their cycle.
  static asio::awaitable<void> settle(int ms = 30) {
    co_await sleep_for(std::chrono::milliseconds(ms));
  }
  tags::TagPtr tag(const char* path) { return engine.get(std::string_view(path)); }

  tags::TagEngine engine;
};

TEST_F(HubTest, BatchingDelayInWholeMilliseconds) {
  test::run_co([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {100, 100}, {0, 0}, {-50, 0}, {2500, 2500}, {1001, 1001}};
    for (auto [given, kept] : cases) {
      RealtimeHub hub(ex, engine, given);
      EXPECT_EQ(hub.batch_ms(), kept);
    }
    RealtimeHub hub(ex, engine, 100);
    hub.set_batch_ms(1001);
    EXPECT_EQ(hub.batch_ms(), 1001);
    EXPECT_DOUBLE_EQ(hub.batch_s(), 1.001);
    co_await hub.stop();
  }());
}

TEST_F(HubTest, SessionCounts) {
  test::run_co([&]() -> asio::awaitable<void> {
    RealtimeHub hub(co_await asio::this_coro::executor, engine);
    EXPECT_EQ(hub.session_counts(),
              Json::parse(R"({"studio":0,"view":0,"outros":0,"projetos":{}})"));
    const std::pair<const char*, const char*> kinds[] = {
        {"studio", "A"}, {"view", "A"}, {"view", ""}, {"", "B"}};
    std::vector<Open> open_sessions;
    for (auto [client, project] : kinds) {
      auto o = open(hub);
      o.session->client = client;
      o.session->project = project;
      open_sessions.push_back(o);
    }
    EXPECT_EQ(
        hub.session_counts(),
        Json::parse(R"({"studio":1,"view":2,"outros":1,"projetos":{"A":{"studio":1,"view":1}}})"));
    for (auto& o : open_sessions) hub.close(o.session);
    EXPECT_TRUE(hub.sessions.empty());
    co_await hub.stop();
    // A stopped hub takes no new session (and keeps none half-open).
    EXPECT_THROW(open(hub), Error);
    EXPECT_TRUE(hub.sessions.empty());
  }());
}

TEST_F(HubTest, PendingRowsOfARemovedTagAreDropped) {
  test::run_co([&]() -> asio::awaitable<void> {
    RealtimeHub hub(co_await asio::this_coro::executor, engine, 50);
    auto o = open(hub);
    co_await hub.handle(o.session, Json{{"op", "subscribe"}, {"paths", Json::array({"a", "b"})}});
    co_await settle();
    o.conn->frames.clear();
    auto a = tag("a");
    a->value = 5.0;
    engine.notify_value(a);
    engine.set_alarm_pri(a, {2, 2, 0});
    engine.set_alarm_pri(tag("b"), {0, 0, 0});  // unchanged: nothing queued
    engine.notify_struct("removed", a);
    EXPECT_TRUE(o.session->pending.empty());
    EXPECT_TRUE(o.session->pending_ap.empty());
    co_await settle(120);
    CO_ASSERT_EQ(o.conn->frames.size(), 1u);
    EXPECT_EQ(o.conn->json(0)["op"], "tags_changed");
    hub.close(o.session);
    co_await hub.stop();
  }());
}

TEST_F(HubTest, SubscribeRepliesFollowThePathsUpToTheBound) {
  test::run_co([&]() -> asio::awaitable<void> {
    RealtimeHub hub(co_await asio::this_coro::executor, engine, 0);
    const std::string a = std::to_string(tag("a")->id);
    const std::string b = std::to_string(tag("b")->id);
    auto many = [](std::size_t n, const char* first) {
      Json out = Json::array({first});
      for (std::size_t i = 1; i < n; ++i) out.push_back("b");
      return out;
    };
    struct Case {
      const char* what;
      Json paths;
      std::string reply;
      std::size_t subscribed;
    };
    const Case cases[] = {
        {"repeats keep their first place",
         Json::array({"b", "x", "a", "b", "x", 7}),
         R"({"op":"subscribed","req":1,"ids":{"b":)" + b + R"(,"a":)" + a +
             R"(},"errors":{"x":"not_found","7":"not_found"}})",
         2},
        {"as many paths as allowed", many(MAX_SUBSCRIBE_PATHS, "a"),
         R"({"op":"subscribed","req":1,"ids":{"a":)" + a + R"(,"b":)" + b +
             R"(},"errors":{}})",
         2},
        {"one path too many", many(MAX_SUBSCRIBE_PATHS + 1, "a"),
         R"({"op":"error","req":1,"code":"bad_message","message":"no máximo 50000 caminhos por mensagem"})",
         0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto o = open(hub);
      co_await hub.handle(o.session, Json{{"op", "subscribe"}, {"req", 1}, {"paths", c.paths}});
      co_await settle(5);
      CO_ASSERT_FALSE(o.conn->frames.empty());
      EXPECT_EQ(o.conn->frames[0].data, c.reply);
      EXPECT_EQ(o.session->subs.size(), c.subscribed);
      if (c.subscribed == 0) EXPECT_EQ(o.conn->frames.size(), 1u);
      hub.close(o.session);
    }
    co_await hub.stop();
  }());
}

TEST_F(HubTest, AlarmPushesAndTheirVisibility) {
  test::run_co([&]() -> asio::awaitable<void> {
    ScriptedAlarms alarms;
    RealtimeHub hub(co_await asio::this_coro::executor, engine, 0, &alarms);
    auto js1 = open(hub);
    auto js2 = open(hub);
    auto bin = open(hub, true);
    auto none = open(hub);
    for (auto* o : {&js1, &js2, &bin})
      co_await hub.handle(o->session, Json{{"op", "alarms_subscribe"}, {"req", 1}});
    co_await settle();
    EXPECT_EQ(
        js1.conn->json(0),
        Json::parse(R"({"op":"alarms","req":1,"full":true,"items":[],"summary":{"total":0}})"));
    for (auto* o : {&js1, &js2, &bin}) o->conn->frames.clear();

    alarms.emit("active",
                Json{{"id", "[default]a#alto"}, {"tag", "[default]a"}, {"shelved", false}});
    co_await settle();
    const std::string expected =
        R"({"op":"alarms","changes":[{"id":"[default]a#alto","tag":"[default]a","shelved":false}],"removed":[],"summary":{"total":0}})";
    EXPECT_EQ(js1.conn->frames.at(0).data, expected);
    EXPECT_EQ(js2.conn->frames.at(0).data, expected);
    EXPECT_EQ(bin.conn->json(0), Json::parse(expected));
    EXPECT_TRUE(none.conn->frames.empty());
    // Two JSON sessions, one serialisation of the record.
    EXPECT_EQ(hub.alarm_encodings(), 1u);

    // Shelved: sent as removed; removals sorted.
    alarms.emit("shelve", Json{{"id", "z"}, {"tag", ""}, {"shelved", true}});
    alarms.emit("shelve",
                Json{{"id", "[default]a#alto"}, {"tag", "[default]a"}, {"shelved", true}});
    co_await settle();
    EXPECT_EQ(js1.conn->json(1)["changes"], Json::array());
    EXPECT_EQ(js1.conn->json(1)["removed"], Json::array({"[default]a#alto", "z"}));

    // Unsubscribed before its cycle: the gathered changes are dropped.
    co_await hub.handle(js2.session, Json{{"op", "alarms_unsubscribe"}});
    alarms.emit("active", Json{{"id", "x"}, {"tag", ""}});
    co_await settle();
    EXPECT_EQ(js2.conn->frames.back().data, R"({"op":"alarms_unsubscribed","req":null})");
    for (auto* o : {&js1, &js2, &bin, &none}) hub.close(o->session);
    co_await hub.stop();
  }());
}

TEST_F(HubTest, AFailingConnectionEndsItsSession) {
  test::LogCapture logs;
  test::run_co([&]() -> asio::awaitable<void> {
    RealtimeHub hub(co_await asio::this_coro::executor, engine, 0);
    auto o = open(hub);
    co_await hub.handle(o.session, Json{{"op", "subscribe"}, {"paths", Json::array({"a"})}});
    co_await settle();
    o.conn->fail = true;
    auto a = tag("a");
    a->value = 7.0;
    engine.notify_value(a);
    co_await settle();
    // Not a live-looking session that receives nothing: the endpoint is told
    // to close it.
    EXPECT_TRUE(o.session->ending);
    EXPECT_TRUE(o.session->ended.is_set());
    EXPECT_EQ(o.session->end_code, 1011);
    EXPECT_TRUE(o.session->sender_task.done());
    bool logged = false;
    for (const auto& m : logs.messages(log::DEBUG, "orvantix.realtime"))
      logged = logged || m.starts_with(fmt::format("sessão {}: envio encerrado (", o.session->id));
    EXPECT_TRUE(logged);
    hub.close(o.session);
    co_await hub.stop();
  }());
}

TEST_F(HubTest, BroadcastsReachTheChosenSessions) {
  test::LogCapture logs;
  test::run_co([&]() -> asio::awaitable<void> {
    RealtimeHub hub(co_await asio::this_coro::executor, engine);
    struct Who {
      const char* client;
      const char* project;
      const char* user;
    };
    const Who who[] = {{"view", "P", "Ana"},
                       {"view", "p", "bia"},
                       {"studio", "P", "ana"},
                       {"", "P", "ana"},
                       {"view", "Q", "ANA"}};
    std::vector<Open> all;
    for (const auto& w : who) {
      auto o = open(hub);
      o.session->client = w.client;
      o.session->project = w.project;
      o.session->username = w.user;
      all.push_back(o);
    }
    auto reached = [&all](std::string_view op) {
      std::vector<int> out;
      for (std::size_t i = 0; i < all.size(); ++i)
        for (const auto& f : all[i].conn->frames)
          if (json::parse(f.data)["op"] == op) out.push_back(static_cast<int>(i));
      return out;
    };
    EXPECT_EQ(co_await hub.project_changed("P", "screen", "Main"), 1);
    EXPECT_EQ(
        all[0].conn->frames.at(0).data,
        R"({"op":"project_changed","project":"P","what":"screen","path":"Main","mode":"notify"})");
    EXPECT_EQ(co_await hub.project_disabled("p"), 1);
    EXPECT_EQ(reached("project_disabled"), std::vector<int>{1});
    EXPECT_EQ(co_await hub.session_message("m", nullptr, std::string("P")), 2);
    EXPECT_EQ(all[1].conn->frames.back().data,
              R"({"op":"session_message","name":"m","payload":null})");
    EXPECT_EQ(co_await hub.session_message("m2", 5, std::nullopt, std::string("ana")), 2);
    EXPECT_EQ(reached("session_message"), (std::vector<int>{0, 0, 1, 4}));
    EXPECT_EQ(co_await hub.project_changed("nada", "screen"), 0);

    // Two of five fail: counted out and logged, the others still reached.
    all[1].conn->fail = true;
    all[3].conn->fail = true;
    EXPECT_EQ(co_await hub.server_renamed("Sala 2"), 3);
    EXPECT_EQ(reached("server_info"), (std::vector<int>{0, 2, 4}));
    int failures = 0;
    for (const auto& m : logs.messages(log::DEBUG, "orvantix.realtime"))
      if (m.find(": aviso de nome do Server não enviado (") != std::string::npos) ++failures;
    EXPECT_EQ(failures, 2);
    for (auto& o : all) hub.close(o.session);
    co_await hub.stop();
  }());
}

}  // namespace
}  // namespace ox::realtime

namespace ox::realtime {
namespace {

// A connection whose writes never finish (a client that takes nothing).
class StuckConnection final : public http::WebSocket::Impl {
 public:
  asio::awaitable<void> accept() override { co_return; }
  asio::awaitable<void> send(std::string, bool) override {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
  }
  asio::awaitable<std::optional<http::WebSocket::Message>> receive() override {
    co_return std::nullopt;
  }
  asio::awaitable<void> close(int, std::string) override { co_return; }
  bool is_open() const override { return true; }
  bool accepted() const override { return true; }
  int close_code() const override { return 0; }
  std::size_t queued() const override { return 0; }
};

TEST(HubLimits, AStuckClientIsCutAndDelaysNoOne) {
  test::run_co([]() -> asio::awaitable<void> {
    tags::TagEngine engine(Json::parse(R"({"Normal": 1000})"));
    RealtimeHub hub(co_await asio::this_coro::executor, engine, 0);
    hub.send_limit = std::chrono::milliseconds(150);
    hub.rights_check_every = std::chrono::milliseconds(25);
    auto stuck = std::make_shared<Session>(
        std::make_shared<http::WebSocket>(std::make_shared<StuckConnection>()));
    auto fine_conn = std::make_shared<FakeConnection>();
    auto fine = std::make_shared<Session>(std::make_shared<http::WebSocket>(fine_conn));
    hub.open(stuck);
    hub.open(fine);
    // A broadcast waits for the stuck client no longer than the limit, and
    // still reaches the other one.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await hub.server_renamed("x"), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(fine_conn->frames.size(), 1u);
    EXPECT_TRUE(stuck->ending);
    EXPECT_EQ(stuck->end_code, 1008);
    EXPECT_EQ(hub.sessions_cut(), 1u);
    // Frames for it now fail at once instead of piling up.
    bool failed = false;
    try {
      co_await hub.send(stuck, Json{{"op", "ping"}});
    } catch (const std::exception&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    hub.close(stuck);
    hub.close(fine);
    co_await hub.stop();
  }());
}

TEST(HubLimits, AClientThatFallsBehindIsCut) {
  test::run_co([]() -> asio::awaitable<void> {
    tags::TagEngine engine(Json::parse(R"({"Normal": 1000})"));
    RealtimeHub hub(co_await asio::this_coro::executor, engine, 0);
    auto s = std::make_shared<Session>(
        std::make_shared<http::WebSocket>(std::make_shared<StuckConnection>()));
    hub.open(s);
    // Many callers at once: the queue is bounded, the session ended.
    std::vector<Task> callers;
    TaskGroup group(co_await asio::this_coro::executor, "test");
    for (std::size_t i = 0; i < MAX_QUEUED_FRAMES + 5; ++i)
      callers.push_back(group.spawn("caller",
                                    [](RealtimeHub& h, SessionPtr sp) -> asio::awaitable<void> {
                                      co_await h.send(sp, Json{{"op", "x"}});
                                    }(hub, s)));
    co_await sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(s->ending);
    EXPECT_EQ(s->end_code, 1008);
    for (auto& c : callers) EXPECT_TRUE(c.done());
    hub.close(s);
    co_await hub.stop();
  }());
}

}  // namespace
}  // namespace ox::realtime

#include "orvantix/auth/manager.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::realtime {
namespace {

TEST(HubNames, SessionKeys) {
  struct Case {
    const char* kind;
    std::string station, user, key;
  };
  const Case cases[] = {
      {"view", "10.0.0.1", "ana", "view/10.0.0.1|ana"},
      {"studio", "", "ana", "studio/?|ana"},
      {"view", "a/b|c", "x|y/z", "view/a_b_c|x_y_z"},
      {"view", std::string(70, 's'), "ção" + std::string(70, 'u'),
       "view/" + std::string(60, 's') + "|ção" + std::string(57, 'u')},
      {"view", "h", "", "view/h|"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_key(c.kind, c.station, c.user), c.key) << c.key;
}

TEST_F(HubTest, HelloSetsKindProjectAndKey) {
  test::run_co([&]() -> asio::awaitable<void> {
    RealtimeHub hub(co_await asio::this_coro::executor, engine);
    auto o = open(hub);
    o.session->station = "10.1.1.1";
    o.session->username = "ana";
    struct Case {
      Json client, project;
      std::string kind, reply_kind, project_kept, key;
    };
    const Case cases[] = {
        {" View\t", "P", "view", "view", "P", "view/10.1.1.1|ana"},
        {"STUDIO", nullptr, "studio", "studio", "", "studio/10.1.1.1|ana"},
        {"xml", std::string(250, 'p'), "", "outro", std::string(200, 'p'), "server_page"},
        {nullptr, " Q ", "", "outro", " Q ", "server_page"},
    };
    for (const auto& c : cases) {
      o.conn->frames.clear();
      co_await hub.handle(
          o.session,
          Json{{"op", "hello"}, {"req", 7}, {"client", c.client}, {"project", c.project}});
      co_await settle(5);
      EXPECT_EQ(o.session->client, c.kind);
      EXPECT_EQ(o.session->project, c.project_kept);
      EXPECT_EQ(o.session->perf_key, c.key);
      CO_ASSERT_EQ(o.conn->frames.size(), 1u);
      EXPECT_EQ(o.conn->json(0), (Json{{"op", "hello"},
                                       {"req", 7},
                                       {"client", c.reply_kind},
                                       {"session", o.session->id},
                                       {"address", "10.1.1.1"}}));
    }
    hub.close(o.session);
    co_await hub.stop();
  }());
}

TEST_F(HubTest, AlarmsOfUnreadableTagsAreWithheld) {
  test::TempDir dir;
  auth::AuthManager users(dir / "users.json", true);
  users.create_user("admin", "Admin#1234", "", std::vector<std::string>{"Administrador"}, true,
                    false);
  auth::UserView admin(users.get_user("admin"));
  users.create_role("chefe", "", {"read"}, admin, Json(nullptr));
  users.create_user("boss", "Senha#1234", "", std::vector<std::string>{"chefe"}, true, false);
  users.create_user("peao", "Senha#1234", "", std::vector<std::string>{"Visualizador"}, true,
                    false);
  engine.add_tag(
      Json{{"path", "sec"}, {"datatype", "Float"}, {"read_roles", Json::array({"chefe"})}});
  test::run_co([&]() -> asio::awaitable<void> {
    ScriptedAlarms alarms;
    RealtimeHub hub(co_await asio::this_coro::executor, engine, 0, &alarms);
    auto boss = open(hub);
    auto peao = open(hub);
    boss.session->auth = peao.session->auth = &users;
    boss.session->user = std::make_shared<const auth::UserView>(users.get_user("boss"));
    peao.session->user = std::make_shared<const auth::UserView>(users.get_user("peao"));
    alarms.listed = {std::make_shared<const Json>(Json{{"id", "s#a"}, {"tag", "[default]sec"}}),
                     std::make_shared<const Json>(Json{{"id", "x#a"}, {"tag", "[default]gone"}})};
    boss.session->token = users.login("boss", "Senha#1234").token;
    peao.session->token = users.login("peao", "Senha#1234").token;
    for (auto* o : {&boss, &peao})
      co_await hub.handle(o->session, Json{{"op", "alarms_subscribe"}});
    co_await settle();
    EXPECT_EQ(boss.conn->json(0)["items"].size(), 2u);
    // The list leaves out what the user may not read.
    EXPECT_EQ(peao.conn->json(0)["items"], Json::array({*alarms.listed[1]}));
    EXPECT_TRUE(hub.alarm_ok(*boss.session, *alarms.listed[0]));
    EXPECT_FALSE(hub.alarm_ok(*peao.session, *alarms.listed[0]));
    EXPECT_TRUE(hub.alarm_ok(*peao.session, *alarms.listed[1]));  // a tag the engine does not hold
    EXPECT_TRUE(hub.alarm_ok(*peao.session, Json::object()));

    alarms.emit("active", Json{{"id", "s#a"}, {"tag", "[default]sec"}});
    co_await settle();
    EXPECT_EQ(boss.conn->json(1)["changes"].size(), 1u);
    EXPECT_EQ(peao.conn->json(1)["changes"], Json::array());
    EXPECT_EQ(peao.conn->json(1)["removed"], Json::array({"s#a"}));
    hub.close(boss.session);
    hub.close(peao.session);
    co_await hub.stop();
  }());
}

}  // namespace
}  // namespace ox::realtime
