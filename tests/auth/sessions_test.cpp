// Sessions: token resolution, expiry and sliding renewal, the sessions file
// across a restart, and the exchange with the partner server.
#include <regex>

#include "tests/auth/fixture.hpp"

#include "orvantix/auth/passwords.hpp"

namespace ox::auth {
namespace {

class AuthSessions : public test::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    m = make_with_admin();
    m->create_user("maria", "Maria#123", "Maria", std::vector<std::string>{"Operador"}, true, false, nullptr);
    logs->clear();
  }
  std::unique_ptr<AuthManager> m;
};

TEST_F(AuthSessions, ExpiryAndSlidingRenewal) {
  Session s = m->login("maria", "Maria#123");
  clock = s.expires;  // expiring now is still valid
  auto u = m->user_for_token(s.token, "");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username(), "maria");
  EXPECT_FALSE(u->zone);  // no zones in force: no annotation
  EXPECT_EQ(m->lookup(s.token)->expires, clock + m->session_s());

  // The renewal takes the lifetime in force at that moment.
  m->update_policy(Json{{"session_hours", 1}}, ANONYMOUS_ADMIN);
  m->user_for_token(s.token, "");
  EXPECT_EQ(m->lookup(s.token)->expires, clock + 3600);

  clock += 3600.001;
  EXPECT_EQ(m->check_token(s.token, "").refusal, TokenRefusal::expired);
  EXPECT_EQ(m->check_token(s.token, "").refusal, TokenRefusal::unknown);
}

TEST_F(AuthSessions, RefusalsAndTheirReasons) {
  Session a = m->login("maria", "Maria#123");
  EXPECT_EQ(m->check_token(std::nullopt, "").refusal, TokenRefusal::no_token);
  EXPECT_EQ(m->check_token("", "").refusal, TokenRefusal::no_token);
  EXPECT_EQ(m->check_token("nada", "").refusal, TokenRefusal::unknown);
  EXPECT_EQ(m->check_token(a.token + " ", "").refusal, TokenRefusal::unknown);  // opaque, not trimmed

  auto admin = view(*m, "admin");
  m->update_user("maria", admin, std::nullopt, std::nullopt, false);  // ends her sessions
  EXPECT_EQ(m->check_token(a.token, "").refusal, TokenRefusal::unknown);
  // A session that survives its user's disabling (a temporary one opened
  // before) is refused and removed when presented.
  std::string temp = m->temp_session("Maria");
  EXPECT_EQ(m->check_token(temp, "").refusal, TokenRefusal::user_disabled);
  EXPECT_FALSE(m->lookup(temp));
  std::string ghost = m->temp_session("ninguem");
  EXPECT_EQ(m->check_token(ghost, "").refusal, TokenRefusal::user_missing);
  EXPECT_FALSE(m->lookup(ghost));
}

TEST_F(AuthSessions, AuthenticationOffActsAsTheAnonymousAdministrator) {
  test::TempDir root;
  AuthManager off(root / "users.json", false, 8, std::nullopt, std::nullopt, std::nullopt, options());
  auto u = off.user_for_token(std::nullopt, "10.0.0.1");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->is_anonymous_admin());
  EXPECT_FALSE(off.save_sessions());
  EXPECT_FALSE(std::filesystem::exists(root / "sessoes.json"));
  EXPECT_FALSE(off.needs_setup());
}

TEST_F(AuthSessions, SystemAndTemporarySessions) {
  const std::string sys = m->system_session();
  const double opened = clock;
  clock += 100;
  auto u = m->user_for_token(sys, "");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->is_system_user());
  EXPECT_EQ(m->perms(*u), ALL_PERMS);
  EXPECT_EQ(m->lookup(sys)->expires, opened + 300);  // never renewed
  EXPECT_TRUE(m->active_sessions().empty());
  EXPECT_TRUE(m->export_sessions().empty());
  m->save_sessions();
  EXPECT_EQ(dir.read("data/sessoes.json"), R"({"sessions": []})");
  clock = opened + 300.5;
  EXPECT_FALSE(m->user_for_token(sys, ""));

  // A temporary session of a real user is renewed to the full lifetime.
  const std::string temp = m->temp_session("MARIA", 300);
  EXPECT_EQ(m->lookup(temp)->station, "");
  ASSERT_TRUE(m->user_for_token(temp, ""));
  EXPECT_EQ(m->lookup(temp)->expires, clock + m->session_s());
  m->logout(temp);
  EXPECT_FALSE(m->user_for_token(temp, ""));
  m->logout(temp);  // a second logout is silent
  m->logout(std::nullopt);
  EXPECT_EQ(logs->matching("logout: ").size(), 1u);
}

TEST_F(AuthSessions, SessionsFileHoldsDigestsRoundedAndSorted) {
  clock = 200;
  const std::string a = m->temp_session("maria", 800.5);   // expires 1000.5
  const std::string b = m->temp_session("admin", 1000);    // 1200
  const std::string c = m->temp_session("maria", 1000.01); // 1200.01
  clock = 100.04;
  const std::string d = m->temp_session("admin", 5000);
  ASSERT_TRUE(m->save_sessions());
  const std::string text = dir.read("data/sessoes.json");
  for (const auto& t : {a, b, c, d}) EXPECT_EQ(text.find(t), std::string::npos);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"sessions": \[(\["[0-9a-f]{64}", "[a-z]+", [0-9]+\.[0-9]+, [0-9]+, ""\](, )?){4}\]\})")))
      << text;

  Json rows = json::parse(text)["sessions"];
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1][0], rows[i][0]);
  std::map<std::string, Json> by_hash;
  for (const auto& r : rows) by_hash[r[0].get<std::string>()] = r;
  EXPECT_EQ(by_hash[sha256_hex(a)][3], 1200);
  EXPECT_EQ(by_hash[sha256_hex(b)][3], 1200);
  EXPECT_EQ(by_hash[sha256_hex(c)][3], 1500);
  EXPECT_EQ(by_hash[sha256_hex(d)][2].dump(), "100.0");
  EXPECT_EQ(by_hash[sha256_hex(a)][1], "maria");
  EXPECT_EQ(AuthManager::tok_hash(a), sha256_hex(a));
}

TEST_F(AuthSessions, FileIsWrittenOnlyWhenItsTextChanges) {
  EXPECT_TRUE(m->save_sessions());  // the first save always writes
  EXPECT_FALSE(m->save_sessions());
  clock = 3000.5;  // expires 31800.5, written as 32100
  Session s = m->login("maria", "Maria#123", "10.1.1.1");
  EXPECT_TRUE(m->save_sessions());
  const auto mtime = std::filesystem::last_write_time(dir / "data/sessoes.json");
  // Renewals within the same 300 s step leave the file as it is.
  clock += 10;
  m->user_for_token(s.token, "10.1.1.1");
  EXPECT_FALSE(m->save_sessions());
  EXPECT_EQ(std::filesystem::last_write_time(dir / "data/sessoes.json"), mtime);
  clock += 300;
  m->user_for_token(s.token, "10.1.1.1");
  EXPECT_TRUE(m->save_sessions());
  m->logout(s.token);
  EXPECT_TRUE(m->save_sessions());
  EXPECT_EQ(dir.read("data/sessoes.json"), R"({"sessions": []})");
}

TEST_F(AuthSessions, SaveFailureIsLoggedAndRetried) {
  std::filesystem::create_directories(dir / "data/sessoes.json.tmp/x");  // the temporary name is taken
  m->login("maria", "Maria#123");
  EXPECT_FALSE(m->save_sessions());
  EXPECT_EQ(logs->matching("não foi possível guardar as sessões abertas").size(), 1u);
  std::filesystem::remove_all(dir / "data/sessoes.json.tmp");
  EXPECT_TRUE(m->save_sessions());
}

TEST_F(AuthSessions, SessionsSurviveARestart) {
  Session kept = m->login("maria", "Maria#123", "10.1.1.1");
  Session dropped = m->login("admin", kAdminPassword);
  std::string sys = m->system_session();
  ASSERT_TRUE(m->save_sessions());
  m.reset();
  m = make();
  logs->clear();
  EXPECT_EQ(m->restore_sessions(), 2);
  EXPECT_EQ(logs->matching("continuam valendo"),
            std::vector<std::string>{"INFO 2 sessão(ões) aberta(s) antes de reiniciar continuam valendo"});
  // Restored sessions are listed before any use, then in the order of use.
  Json active = m->active_sessions();
  ASSERT_EQ(active.size(), 2u);

  // Logging out a restored token that was never presented removes it.
  m->logout(dropped.token);
  EXPECT_FALSE(m->user_for_token(dropped.token, ""));
  EXPECT_FALSE(m->user_for_token(sys, ""));

  auto restored = m->lookup(kept.token);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->station, "10.1.1.1");
  EXPECT_EQ(restored->expires, std::ceil(kept.expires / 300) * 300);  // up to 300 s later
  EXPECT_DOUBLE_EQ(restored->created, std::round(kept.created * 10) / 10);
  ASSERT_TRUE(m->user_for_token(kept.token, ""));
  m->save_sessions();
  Json rows = read_json("data/sessoes.json")["sessions"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], sha256_hex(kept.token));
}

TEST_F(AuthSessions, RestoreSkipsRowsThatDoNotFit) {
  const std::string h(64, 'a');
  const double later = clock + 1000;
  Json rows = Json::array({
      Json::array({h, "maria", clock, later}),                         // four values
      Json::array({h, "maria", clock, later, "", "x"}),                // six values
      Json::array({h, "maria", clock, clock, ""}),                     // expired
      Json::array({h, "ninguem", clock, later, ""}),                   // no such user
      Json::array({h, "__agendador__", clock, later, ""}),             // reserved
      Json::array({h, "maria", "x", later, ""}),                       // not a number
  });
  for (const char* file : {"{", "[]", R"({"sessions": 5})", R"({"sessions": ""})"}) {
    dir.write("data/sessoes.json", file);
    EXPECT_EQ(m->restore_sessions(), 0) << file;
  }
  dir.write("data/sessoes.json", Json{{"sessions", rows}}.dump());
  EXPECT_EQ(m->restore_sessions(), 0);
  EXPECT_TRUE(logs->matching("continuam valendo").empty());
  // A later row with the same digest wins.
  rows.push_back(Json::array({h, "MARIA", clock, later, nullptr}));
  rows.push_back(Json::array({h, "admin", clock, later, "10.0.0.9"}));
  dir.write("data/sessoes.json", Json{{"sessions", rows}}.dump());
  EXPECT_EQ(m->restore_sessions(), 1);
  Json active = m->active_sessions();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["username"], "admin");
  EXPECT_EQ(active[0]["station"], "10.0.0.9");
}

TEST_F(AuthSessions, ActiveSessionsList) {
  clock = 5000;
  Session a = m->login("maria", "Maria#123", "192.168.0.7");
  m->update_user("maria", view(*m, "admin"), std::string_view(""));
  m->temp_session("ninguem");
  m->system_session();
  Json list = m->active_sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(json::dump_compact(list[0]),
            R"({"username":"maria","name":"maria","roles":["Operador"],"station":"192.168.0.7",)"
            R"("zone":"Outros endereços","since":5000.0})");
  EXPECT_EQ(list[0]["since"], a.created);
}

TEST_F(AuthSessions, DropSessionsKeepsOnlyTheNamedToken) {
  Session a = m->login("maria", "Maria#123");
  Session b = m->login("maria", "Maria#123");
  Session c = m->login("admin", kAdminPassword);
  m->save_sessions();
  auto m2 = make();
  m2->restore_sessions();
  Session d = m2->login("maria", "Maria#123");
  m2->drop_sessions("Maria", d.token);
  EXPECT_TRUE(m2->user_for_token(d.token, ""));
  EXPECT_FALSE(m2->user_for_token(a.token, ""));  // restored ones go whatever the kept token
  EXPECT_FALSE(m2->user_for_token(b.token, ""));
  EXPECT_TRUE(m2->user_for_token(c.token, ""));
}

TEST_F(AuthSessions, ExchangeWithThePartner) {
  clock = 10000;
  auto row = [&](const std::string& tok, const char* user, double remaining, const char* station = "") {
    return Json::array({tok, user, 9000.0, remaining, station});
  };
  // Two tokens, then only the second: the first goes.
  m->import_sessions(Json::array({row("t1", "maria", 100), row("t2", "admin", 200)}));
  EXPECT_TRUE(m->user_for_token("t1", ""));
  m->import_sessions(Json::array({row("t2", "admin", 200)}));
  EXPECT_FALSE(m->lookup("t1"));
  EXPECT_TRUE(m->lookup("t2"));

  // A local session whose token arrives keeps its record with the later
  // expiry, and counts as the partner's from then on.
  Session mine = m->login("maria", "Maria#123", "10.2.2.2");
  Json again = Json::array({row("t2", "admin", 200), Json::array({mine.token, "admin", 1.0, 999999.0})});
  m->import_sessions(again);
  auto merged = m->lookup(mine.token);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->username, "maria");
  EXPECT_EQ(merged->station, "10.2.2.2");
  EXPECT_EQ(merged->expires, clock + 999999.0);
  m->import_sessions(Json::array({row("t2", "admin", 200)}));
  EXPECT_FALSE(m->lookup(mine.token));

  // A negative remaining lifetime gives a session that has already expired.
  m->import_sessions(Json::array({row("t3", "maria", -50)}));
  clock += 0.001;
  EXPECT_FALSE(m->user_for_token("t3", ""));
  // A value that is not a list removes what the last import brought.
  m->import_sessions(Json::array({row("t4", "maria", 100)}));
  m->import_sessions(Json("nada"));
  EXPECT_FALSE(m->lookup("t4"));

  // Export: live sessions with their remaining lifetime; never the scheduler's.
  Session s = m->login("admin", kAdminPassword, "10.0.0.1");
  m->system_session();
  clock += 10;
  Json out = m->export_sessions();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], s.token);
  EXPECT_EQ(out[0][1], "admin");
  EXPECT_DOUBLE_EQ(out[0][3].get<double>(), m->session_s() - 10);
  EXPECT_EQ(out[0][4], "10.0.0.1");
}

// The partner never exports the scheduler's sessions: an imported row that
// names a reserved user would act with every right here, so it is refused.
TEST_F(AuthSessions, ImportedSessionsNeverCarryTheReservedName) {
  m->import_sessions(Json::array({Json::array({"evil", "__AGENDADOR__", 1.0, 1000.0, ""}),
                                  Json::array({"good", "maria", 1.0, 1000.0})}));
  EXPECT_FALSE(m->lookup("evil"));
  EXPECT_FALSE(m->user_for_token("evil", ""));
  auto good = m->user_for_token("good", "");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->username(), "maria");
}

// A token is judged by the station presenting it as well as by the one that
// opened it: a token opened on an unrestricted station carries no more than
// a restricted one allows, and the other way round.
TEST_F(AuthSessions, TokenIsJudgedByThePresentingStationToo) {
  m->update_zones(Json::parse(R"([{"name":"Sala","addresses":"10.200.0.0/24","permissions":["read"]},
                                  {"name":"Oficina","addresses":"10.201.0.0/24","permissions":["read","write_tags"]}])"),
                  Json::array({"read", "reports"}), ANONYMOUS_ADMIN);
  const PermSet operador{"read", "write_tags", "ack_alarms", "write_notes", "reports"};
  Session local = m->login("maria", "Maria#123", "127.0.0.1");
  Session sala = m->login("maria", "Maria#123", "::ffff:10.200.0.2");
  Session oficina = m->login("maria", "Maria#123", "10.201.0.9");
  struct Case {
    const Session* session;
    const char* station;
    PermSet perms;
    const char* zone;
  };
  const Case cases[] = {
      {&local, "127.0.0.1", operador, "Este computador"},
      {&local, "10.200.0.2", PermSet{"read"}, "Sala"},
      {&local, "::ffff:10.201.0.5", PermSet{"read", "write_tags"}, "Oficina"},
      {&local, "8.8.8.8", PermSet{"read", "reports"}, "Outros endereços"},
      {&sala, "10.200.0.2", PermSet{"read"}, "Sala"},
      {&sala, "127.0.0.1", PermSet{"read"}, "Sala"},
      {&oficina, "10.200.0.3", PermSet{"read"}, "Sala"},
      {&oficina, "8.8.8.8", PermSet{"read"}, "Outros endereços"},
  };
  for (const auto& c : cases) {
    auto u = m->user_for_token(c.session->token, c.station);
    ASSERT_TRUE(u) << c.station;
    EXPECT_EQ(m->perms(*u), c.perms) << c.session->station << " from " << c.station;
    EXPECT_EQ(u->zone, c.zone) << c.session->station << " from " << c.station;
  }
  EXPECT_EQ(sala.station, "10.200.0.2");
  Json pub = m->public_(*m->user_for_token(sala.token, "10.200.0.2"));
  EXPECT_EQ(pub["zone"], "Sala");
  EXPECT_EQ(pub["station"], "10.200.0.2");
  EXPECT_EQ(pub["permissions"], Json::array({"read"}));
}

}  // namespace
}  // namespace ox::auth
