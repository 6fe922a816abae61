// The /ws/tags endpoint over loopback: who may connect, the exact replies of
// the client requests, pushes, rights that follow the login session, and
// hostile frames.
#include <gtest/gtest.h>

#include <thread>

#include "orvantix/audit/audit.hpp"
#include "orvantix/realtime/audit_sink.hpp"
#include "tests/realtime/rig.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::realtime {
namespace {

using test::next_json;
using test::next_text;
using test::Rig;
using test::RigOptions;
using test::WsClient;
using test::WsRefused;

std::string row_text(const tags::Tag& t) { return json::dump_compact(tag_row(t)->value); }

TEST(WsEndpoint, WhoMayConnect) {
  Rig rig({.auth_enabled = true});
  const std::string viewer = rig.login("ver", {"Visualizador"});
  const std::string changer = rig.login("troca", {"Operador"}, true);

  struct Case {
    const char* what;
    std::string target;
    test::HeaderList headers;
    bool accepted;
  };
  const Case cases[] = {
      {"no token", "/ws/tags", {}, false},
      {"unknown token", "/ws/tags?sid=nada", {}, false},
      {"password to change", "/ws/tags?sid=" + changer, {}, false},
      {"cookie from another site",
       "/ws/tags",
       {{"Cookie", "orvantix_session=" + viewer}, {"Origin", "http://mal.example"}},
       false},
      {"cookie from its own page",
       "/ws/tags",
       {{"Cookie", "orvantix_session=" + viewer},
        {"Origin", "http://127.0.0.1:" + std::to_string(rig.port())}},
       true},
      {"cookie without a page", "/ws/tags", {{"Cookie", "orvantix_session=" + viewer}}, true},
      {"header token from any page",
       "/ws/tags",
       {{"x-ox-session", viewer}, {"Origin", "http://mal.example"}},
       true},
      {"query token", "/ws/tags?sid=" + viewer, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t before = Session::_next_id;
    try {
      WsClient ws(rig.port(), c.target, c.headers);
      EXPECT_TRUE(c.accepted);
      ws.send_text(R"({"op":"ping","req":1})");
      EXPECT_EQ(next_text(ws), R"({"op":"pong","req":1})");
    } catch (const WsRefused& r) {
      EXPECT_FALSE(c.accepted);
      EXPECT_EQ(r.response.status, 403);
      // A refused connection takes no session number.
      EXPECT_EQ(Session::_next_id, before);
    }
  }
}

TEST(WsEndpoint, RepliesToRequests) {
  Rig rig;
  WsClient ws(rig.port(), "/ws/tags");
  ws.send_text(R"({"op":"ping"})");
  next_text(ws);
  std::int64_t session = 0;
  rig.on_loop([&] { session = rig.hub->sessions.begin()->first; });
  std::string t1_row, s1_row, t1_id, s1_id;
  rig.on_loop([&] {
    auto t1 = rig.engine->get(std::string_view("t1"));
    auto s1 = rig.engine->get(std::string_view("s1"));
    t1_row = row_text(*t1);
    s1_row = row_text(*s1);
    t1_id = std::to_string(t1->id);
    s1_id = std::to_string(s1->id);
  });
  struct Case {
    std::string sent;
    std::vector<std::string> replies;
  };
  const Case cases[] = {
      {R"({"op":"x")", {R"({"op":"error","code":"bad_message","message":"mensagem ilegível"})"}},
      {"", {R"({"op":"error","code":"bad_message","message":"mensagem ilegível"})"}},
      {"[1]", {R"({"op":"error","code":"bad_message","message":"mensagem deve ser um objeto"})"}},
      {R"({"op":"Ping","req":[1,{"a":2}]})",
       {R"({"op":"error","req":[1,{"a":2}],"code":"unknown_op","message":"op desconhecida: 'Ping'"})"}},
      {R"({"req":3})",
       {R"({"op":"error","req":3,"code":"unknown_op","message":"op desconhecida: None"})"}},
      {R"({"op":"it's"})",
       {R"({"op":"error","req":null,"code":"unknown_op","message":"op desconhecida: \"it's\""})"}},
      {R"({"op":"ping"})", {R"({"op":"pong","req":null})"}},
      {R"({"op":"hello","req":"a","client":" VIEW ","project":"P"})",
       {R"({"op":"hello","req":"a","client":"view","session":)" + std::to_string(session) +
        R"(,"address":"127.0.0.1"})"}},
      {R"({"op":"hello","req":"b","client":"xml"})",
       {R"({"op":"hello","req":"b","client":"outro","session":)" + std::to_string(session) +
        R"(,"address":"127.0.0.1"})"}},
      {R"({"op":"subscribe","req":2,"paths":["t1","nope","s1"]})",
       {R"({"op":"subscribed","req":2,"ids":{"t1":)" + t1_id + R"(,"s1":)" + s1_id +
            R"(},"errors":{"nope":"not_found"}})",
        R"({"op":"update","v":[)" + t1_row + "," + s1_row + "]}"}},
      {R"({"op":"subscribe","req":4,"paths":null})",
       {R"({"op":"subscribed","req":4,"ids":{},"errors":{}})"}},
      {R"({"op":"unsubscribe","req":5,"ids":[")" + t1_id + R"(",999]})",
       {R"({"op":"unsubscribed","req":5})"}},
      {R"({"op":"alarms_subscribe","req":8})",
       {R"({"op":"error","req":8,"code":"unavailable","message":"alarmes indisponíveis"})"}},
      {R"({"op":"alarms_unsubscribe"})", {R"({"op":"alarms_unsubscribed","req":null})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    ws.send_text(c.sent);
    for (const auto& want : c.replies) {
      auto got = ws.receive(std::chrono::milliseconds(3000));
      ASSERT_TRUE(got) << "closed";
      EXPECT_EQ(got->data, want);
    }
  }
  // The text id unsubscribed nothing.
  rig.on_loop([&] { EXPECT_EQ(rig.hub->sessions.begin()->second->subs.size(), 2u); });
  EXPECT_TRUE(test::quiet(ws, 100));
}

TEST(WsEndpoint, MessagePackSessions) {
  Rig rig;
  struct Case {
    const char* query;
    bool binary;
  };
  for (const Case c :
       {Case{"?fmt=msgpack", true}, Case{"?fmt=MSGPACK", false}, Case{"?fmt=xml", false}}) {
    SCOPED_TRACE(c.query);
    WsClient ws(rig.port(), std::string("/ws/tags") + c.query);
    // Requests are decoded by their own frame kind, whatever the session's.
    ws.send_text(R"({"op":"ping","req":1})");
    auto m = ws.receive(std::chrono::milliseconds(3000));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->binary, c.binary);
    ws.send_binary(
        msgpack::pack(Json{{"op", "subscribe"}, {"req", 2}, {"paths", Json::array({"s1"})}}));
    EXPECT_EQ(next_json(ws)["op"], "subscribed");
    auto update = ws.receive(std::chrono::milliseconds(3000));
    ASSERT_TRUE(update);
    EXPECT_EQ(update->binary, c.binary);
    const Json u = update->binary ? msgpack::unpack(update->data) : json::parse(update->data);
    EXPECT_EQ(u["v"][0][1], "ação");
    if (c.binary) EXPECT_EQ(update->data, msgpack::pack(u));  // the hand-built frame is a plain map
    // Invalid UTF-8 inside a MessagePack text is an unreadable frame.
    ws.send_binary(std::string("\x81\xa2op\xa2\xff\xfe", 8));
    EXPECT_EQ(next_json(ws)["message"], "mensagem ilegível");
  }
}

TEST(WsEndpoint, WritesAreAnsweredAndAudited) {
  Rig rig({.auth_enabled = true});
  rig.auth->create_role("Escreve", "", {"read", "write_tags"}, *rig.admin, Json(nullptr));
  const std::string op = rig.login("oper", {"Escreve"});
  const std::string viewer = rig.login("ver", {"Visualizador"});

  WsClient w(rig.port(), "/ws/tags?sid=" + op);
  w.send_text(R"({"op":"hello","client":"view","project":"P"})");
  next_text(w);
  struct Case {
    std::string sent;
    std::string reply;
    std::string kind, target, before, after, detail;
  };
  const Case cases[] = {
      {R"({"op":"write","req":5,"path":"t1","value":"2.5","screen":"Main"})",
       R"({"op":"write_ack","req":5,"ok":true})", "write", "[default]t1", "1.5", "\"2.5\"",
       "Screen Main · projeto P"},
      {R"({"op":"write","req":6})",
       R"({"op":"write_ack","req":6,"ok":false,"code":"bad_message","message":"informe 'id' ou 'path'"})",
       "write_denied", "None", "null", "null", "informe 'id' ou 'path' · projeto P"},
      {R"({"op":"write","req":7,"path":"nada","value":1})",
       R"({"op":"write_ack","req":7,"ok":false,"code":"not_found","message":"tag não encontrada: nada"})",
       "write_denied", "nada", "null", "1", "tag não encontrada: nada · projeto P"},
      {R"({"op":"write","req":8,"path":"Sec","value":1})",
       R"({"op":"write_ack","req":8,"ok":false,"code":"forbidden","message":"seu perfil não pode escrever em [default]Sec"})",
       "write_denied", "Sec", "null", "1",
       "seu perfil não pode escrever em [default]Sec · projeto P"},
  };
  std::size_t count = 0;
  // The reply goes out before the audit record is written.
  auto audited = [&rig](std::size_t n) {
    for (int i = 0; i < 200 && rig.audit_records().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return rig.audit_records();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    w.send_text(c.sent);
    EXPECT_EQ(next_text(w), c.reply);
    const auto records = audited(++count);
    ASSERT_FALSE(records.empty());
    const auto& a = records.back();
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.user, "oper");
    EXPECT_EQ(a.name, "Nome oper");
    EXPECT_EQ(a.station, "127.0.0.1");
    EXPECT_EQ(a.client, "view");
    EXPECT_EQ(a.target, c.target);
    EXPECT_EQ(json::dump_compact(a.before), c.before);
    EXPECT_EQ(json::dump_compact(a.after), c.after);
    EXPECT_EQ(a.detail, c.detail);
  }
  rig.on_loop([&] { EXPECT_EQ(rig.engine->get(std::string_view("t1"))->value, 2.5); });

  // A user without write_tags: refused before any lookup.
  WsClient v(rig.port(), "/ws/tags?sid=" + viewer);
  v.send_text(R"({"op":"write","req":9,"id":0,"value":1})");
  EXPECT_EQ(
      next_text(v),
      R"({"op":"write_ack","req":9,"ok":false,"code":"forbidden","message":"seu perfil não tem permissão para escrever em tags"})");
  EXPECT_EQ(audited(count + 1).back().target, "0");

  // A right lost while the socket is open counts at the next write.
  rig.auth->update_role("Escreve", *rig.admin, std::nullopt, std::vector<std::string>{"read"});
  w.send_text(R"({"op":"write","req":10,"path":"t1","value":3})");
  EXPECT_EQ(
      next_text(w),
      R"({"op":"write_ack","req":10,"ok":false,"code":"forbidden","message":"seu perfil não tem permissão para escrever em tags"})");
  rig.on_loop([&] { EXPECT_EQ(rig.engine->get(std::string_view("t1"))->value, 2.5); });
}

TEST(WsEndpoint, IdsThatAreNoWholeNumbersAreRefused) {
  Rig rig;
  std::string t1, s1;
  rig.on_loop([&] {
    rig.engine->add_tag(Json{{"path", "nan"}, {"datatype", "Float"}, {"value", 1}});
    t1 = std::to_string(rig.engine->get(std::string_view("t1"))->id);
    s1 = std::to_string(rig.engine->get(std::string_view("s1"))->id);
  });
  WsClient ws(rig.port(), "/ws/tags");
  ws.send_text(R"({"op":"subscribe","paths":["t1","s1"]})");
  next_text(ws);
  next_text(ws);
  auto refused = [](const char* op, const char* shown) {
    return std::string(op) + R"("code":"bad_message","message":"id inválido: )" + shown + "\"}";
  };
  const std::string error = R"({"op":"error","req":1,)";
  const std::string nack = R"({"op":"write_ack","req":1,"ok":false,)";
  struct Case {
    std::string sent;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"op":"unsubscribe","req":1,"ids":[NaN]})", refused(error.c_str(), "nan")},
      {R"({"op":"unsubscribe","req":1,"ids":[Infinity]})", refused(error.c_str(), "inf")},
      // Refused whole: the valid id before it stays subscribed.
      {R"({"op":"unsubscribe","req":1,"ids":[)" + t1 + R"(,1e300]})",
       refused(error.c_str(), "1e+300")},
      {R"({"op":"unsubscribe","req":1,"ids":[)" + t1 + R"(,-9.3e18]})",
       refused(error.c_str(), "-9.3e+18")},
      {R"({"op":"unsubscribe","req":1,"ids":[2.5]})", refused(error.c_str(), "2.5")},
      {R"({"op":"write","req":1,"id":NaN,"value":9})", refused(nack.c_str(), "nan")},
      {R"({"op":"write","req":1,"id":-Infinity,"value":9})", refused(nack.c_str(), "-inf")},
      {R"({"op":"write","req":1,"id":1.5,"path":"t1","value":9})", refused(nack.c_str(), "1.5")},
      // A whole real is the id it spells (the write last: its update follows).
      {R"({"op":"unsubscribe","req":1,"ids":[)" + s1 + R"(.0,18446744073709551615]})",
       R"({"op":"unsubscribed","req":1})"},
      {R"({"op":"write","req":1,"id":)" + t1 + R"(.0,"value":4})",
       R"({"op":"write_ack","req":1,"ok":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    ws.send_text(c.sent);
    EXPECT_EQ(next_text(ws), c.reply);
  }
  rig.on_loop([&] {
    const auto& subs = rig.hub->sessions.begin()->second->subs;
    EXPECT_EQ(subs.size(), 1u);
    EXPECT_TRUE(subs.contains(std::stoll(t1)));
    EXPECT_EQ(rig.engine->get(std::string_view("t1"))->value, 4.0);
    EXPECT_EQ(rig.engine->get(std::string_view("nan"))->value, 1.0);
  });
}

TEST(WsEndpoint, UnreadableTagsTravelAsNoReadRows) {
  Rig rig({.auth_enabled = true});
  const std::string viewer = rig.login("ver", {"Visualizador"});
  WsClient v(rig.port(), "/ws/tags?sid=" + viewer);
  rig.on_loop([&] {
    rig.engine->set_alarm_pri(rig.engine->get(std::string_view("Sec")), {0, 3, 0});
  });
  v.send_text(R"({"op":"subscribe","paths":["Sec"]})");
  const Json sub = next_json(v);
  const auto id = sub["ids"]["Sec"].get<std::int64_t>();
  const Json upd = next_json(v);
  std::int64_t ts = -1;
  rig.on_loop([&] { ts = rig.engine->get(std::string_view("Sec"))->timestamp; });
  EXPECT_EQ(upd["v"][0], Json::array({id, nullptr, "Bad", ts}));
  // No alarm-priority row and no value pushes for a tag it may not read.
  rig.on_loop([&] {
    auto t = rig.engine->get(std::string_view("Sec"));
    t->value = 42.0;
    rig.engine->notify_value(t);
  });
  EXPECT_TRUE(test::quiet(v, 200));
}

TEST(WsEndpoint, BatchedUpdatesKeepTheNewestValue) {
  Rig rig({.batch_ms = 100});
  WsClient ws(rig.port(), "/ws/tags");
  ws.send_text(R"({"op":"subscribe","paths":["t1","s1"]})");
  const Json sub = next_json(ws);
  next_json(ws);
  rig.on_loop([&] {
    auto t1 = rig.engine->get(std::string_view("t1"));
    auto s1 = rig.engine->get(std::string_view("s1"));
    for (int i = 1; i <= 5; ++i) {
      t1->value = static_cast<double>(i);
      rig.engine->notify_value(t1);
      if (i == 2) {
        s1->value = "x";
        rig.engine->notify_value(s1);
      }
    }
  });
  const Json upd = next_json(ws);
  ASSERT_EQ(upd["v"].size(), 2u);
  EXPECT_EQ(upd["v"][0][0], sub["ids"]["t1"]);  // the place of its first change
  EXPECT_EQ(upd["v"][0][1], 5.0);
  EXPECT_EQ(upd["v"][1][1], "x");
  rig.on_loop([&] { EXPECT_EQ(rig.hub->sessions.begin()->second->sent_updates, 2u); });
  EXPECT_TRUE(test::quiet(ws, 250));
}

TEST(WsEndpoint, StructureEventsReachEverySession) {
  Rig rig;
  WsClient a(rig.port(), "/ws/tags");
  WsClient b(rig.port(), "/ws/tags");
  a.send_text(R"({"op":"subscribe","paths":["t1"]})");
  next_json(a);
  next_json(a);
  std::int64_t novo = 0, t1 = 0;
  rig.on_loop([&] {
    novo = rig.engine->add_tag(Json{{"path", "novo"}, {"datatype", "Int"}})->id;
    auto t = rig.engine->get(std::string_view("t1"));
    t1 = t->id;
    t->value = 9.0;
    rig.engine->notify_value(t);
    rig.engine->set_alarm_pri(t, {1, 0, 0});
    rig.engine->notify_struct("removed", t);
  });
  for (WsClient* c : {&a, &b}) {
    const Json m = next_json(*c);
    EXPECT_EQ(m, Json::parse(R"({"op":"tags_changed","events":[{"event":"added","id":)" +
                             std::to_string(novo) +
                             R"(,"path":"[default]novo"},{"event":"removed","id":)" +
                             std::to_string(t1) + R"(,"path":"[default]t1"}]})"));
    // Nothing of the removed tag follows its removal.
    EXPECT_TRUE(test::quiet(*c, 150));
  }
  rig.on_loop([&] { EXPECT_EQ(rig.hub->subscriber_count(t1), 0u); });
}

TEST(WsEndpoint, TheSocketFollowsTheLoginSession) {
  Rig rig({.auth_enabled = true});
  struct Case {
    const char* what;
    std::function<void(Rig&, const std::string& token, const std::string& user)> end;
  };
  const Case cases[] = {
      {"logout", [](Rig& r, const std::string& t, const std::string&) { r.auth->logout(t); }},
      {"user disabled",
       [](Rig& r, const std::string&, const std::string& u) {
         r.auth->update_user(u, *r.admin, std::nullopt, std::nullopt, false);
       }},
      {"user deleted",
       [](Rig& r, const std::string&, const std::string& u) { r.auth->delete_user(u, *r.admin); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string user = "usu" + std::to_string(n++);
    const std::string token = rig.login(user, {"Operador"});
    WsClient ws(rig.port(), "/ws/tags?sid=" + token);
    ws.send_text(R"({"op":"ping"})");
    next_text(ws);
    c.end(rig, token, user);
    // Closed without any request of the client.
    EXPECT_FALSE(ws.receive(std::chrono::milliseconds(4000)));
    EXPECT_EQ(ws.close_code(), 4401);
  }
}

TEST(WsEndpoint, DeeplyNestedFramesAreAnsweredOnTheSameSocket) {
  Rig rig;
  WsClient ws(rig.port(), "/ws/tags");
  ws.send_text(R"({"op":"subscribe","req":1,"paths":["t1"]})");
  next_text(ws);
  next_text(ws);
  std::string deep_msgpack(200, '\x91');
  deep_msgpack += '\x01';
  std::string deep_object;
  for (int i = 0; i < 200; ++i) deep_object += R"({"a":)";
  deep_object += "1" + std::string(200, '}');
  struct Case {
    const char* what;
    std::string frame;
    bool binary;
  };
  const Case cases[] = {
      {"deep JSON list", std::string(200, '[') + std::string(200, ']'), false},
      {"deep JSON object", deep_object, false},
      {"deep paths of a request",
       R"({"op":"subscribe","req":2,"paths":)" + std::string(200, '[') + std::string(200, ']') +
           "}",
       false},
      {"deep MessagePack", deep_msgpack, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.binary)
      ws.send_binary(c.frame);
    else
      ws.send_text(c.frame);
    EXPECT_EQ(next_text(ws), R"({"op":"error","code":"bad_message","message":"mensagem ilegível"})");
    ws.send_text(R"({"op":"ping","req":1})");
    EXPECT_EQ(next_text(ws), R"({"op":"pong","req":1})");
  }
  // The session and what it subscribed stay.
  rig.on_loop([&] {
    ASSERT_EQ(rig.hub->sessions.size(), 1u);
    EXPECT_EQ(rig.hub->sessions.begin()->second->subs.size(), 1u);
  });
}

TEST(WsEndpoint, LargeFramesCloseOnlyTheirSocket) {
  Rig rig;
  WsClient bystander(rig.port(), "/ws/tags");
  WsClient ws(rig.port(), "/ws/tags");
  ws.send_text("{\"op\":\"ping\",\"x\":\"" + std::string(WS_MAX_FRAME, 'a') + "\"}");
  EXPECT_FALSE(ws.receive(std::chrono::milliseconds(3000)));
  EXPECT_EQ(ws.close_code(), 1009);
  bystander.send_text(R"({"op":"ping","req":1})");
  EXPECT_EQ(next_text(bystander), R"({"op":"pong","req":1})");
}

TEST(WsEndpoint, DisconnectLeavesTheHub) {
  test::LogCapture logs;
  Rig rig;
  std::int64_t id = 0;
  {
    WsClient ws(rig.port(), "/ws/tags?fmt=msgpack");
    ws.send_text(R"({"op":"subscribe","paths":["t1"]})");
    id = next_json(ws)["ids"]["t1"].get<std::int64_t>();
    next_json(ws);
    ws.close();
  }
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    rig.on_loop([&] { gone = rig.hub->sessions.empty(); });
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  rig.on_loop([&] { EXPECT_EQ(rig.hub->subscriber_count(id), 0u); });
  bool connected = false, disconnected = false;
  for (const auto& m : logs.messages(log::INFO, "orvantix.realtime")) {
    connected = connected || (m.starts_with("cliente ") && m.ends_with(" conectado (msgpack)"));
    disconnected = disconnected || (m.starts_with("cliente ") && m.ends_with(" desconectado"));
  }
  EXPECT_TRUE(connected);
  EXPECT_TRUE(disconnected);
}

}  // namespace
}  // namespace ox::realtime

namespace ox::realtime {
namespace {

TEST(WsEndpoint, WritesReachTheAuditStore) {
  test::Rig rig;
  audit::AuditStore store(rig.dir / "data/audit");
  rig.on_loop([&] { rig.hub->audit = audit_sink(store); });
  test::WsClient ws(rig.port(), "/ws/tags");
  ws.send_text(R"({"op":"hello","client":"view","project":"P"})");
  test::next_text(ws);
  ws.send_text(R"({"op":"write","req":1,"path":"t1","value":"2.5","screen":"Main"})");
  EXPECT_EQ(test::next_text(ws), R"({"op":"write_ack","req":1,"ok":true})");
  ws.send_text(R"({"op":"ping"})");  // the record is made before the next request is read
  test::next_text(ws);
  ASSERT_TRUE(store.flush());
  audit::QueryOptions all;
  all.end = 4102444800000;  // 2100
  const Json rows = store.query(all);
  ASSERT_TRUE(rows.is_object() || rows.is_array()) << rows.dump();
  const std::string text = rows.dump();
  for (const char* part : {"\"write\"", "[default]t1", "anonimo", "Screen Main · projeto P"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " em " << text;
  store.close();
}

}  // namespace
}  // namespace ox::realtime
