// The audit store: rows as stored (cuts, JSON values, NULLs), batches and
// their failures, the filters of the listing, statistics, the age purge, the
// settings file and the worker's life.
#include "orvantix/audit/audit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/threads.hpp"

namespace ox::audit {
namespace {

namespace fs = std::filesystem;

struct TestClock : Clock {
  std::atomic<std::int64_t> ms{1'000'000};
  std::int64_t now_ms() const override { return ms.load(); }
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

using Kinds = std::optional<std::vector<std::string>>;

QueryOptions q(std::int64_t start, std::int64_t end, Kinds kinds = std::nullopt, std::string user = {},
               std::string text = {}, std::int64_t limit = 500, std::optional<std::int64_t> before_id = {}) {
  QueryOptions o;
  o.start = start;
  o.end = end;
  o.kinds = std::move(kinds);
  o.user = std::move(user);
  o.text = std::move(text);
  o.limit = limit;
  o.before_id = before_id;
  return o;
}

Event ev(std::string kind, std::string user = {}, std::int64_t t = 0) {
  Event e;
  e.kind = std::move(kind);
  e.user = std::move(user);
  e.t = t;
  return e;
}

class AuditStoreTest : public testing::Test {
 protected:
  void SetUp() override { make(); }

  void make(std::optional<fs::path> settings = std::nullopt, ConnectionLookup lookup = {}) {
    store.reset();
    store = std::make_unique<AuditStore>(dir / "data/audit", settings, std::move(lookup), std::nullopt, clock);
  }

  // Every event, oldest first, straight from the file.
  Json all() { return query_all(QueryOptions{INT64_MIN / 2, INT64_MAX / 2, std::nullopt, "", "", 5000, {}}); }
  Json query_all(const QueryOptions& o) {
    Json items = store->query(o);
    std::reverse(items.begin(), items.end());
    return items;
  }
  std::int64_t count() { return static_cast<std::int64_t>(all().size()); }

  test::TempDir dir;
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::unique_ptr<AuditStore> store;
};

TEST_F(AuditStoreTest, FileSchemaAndTheSimplestEvent) {
  store->record(ev("login"));
  ASSERT_TRUE(store->flush());
  SQLite::Database db(store->path().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  std::vector<std::string> cols;
  SQLite::Statement info(db, "SELECT name FROM pragma_table_info('events')");
  while (info.executeStep()) cols.push_back(info.getColumn(0).getString());
  EXPECT_EQ(cols, (std::vector<std::string>{"id", "t", "kind", "user", "name", "station", "client", "target",
                                            "before", "after", "detail", "by"}));
  std::vector<std::string> idx;
  SQLite::Statement ix(db, "SELECT name FROM sqlite_master WHERE type='index' ORDER BY name");
  while (ix.executeStep()) idx.push_back(ix.getColumn(0).getString());
  EXPECT_EQ(idx, (std::vector<std::string>{"ix_events_t", "ix_events_user"}));

  SQLite::Statement row(db, "SELECT t, kind, user, name, station, client, target, before IS NULL, "
                            "after IS NULL, detail, by FROM events");
  ASSERT_TRUE(row.executeStep());
  EXPECT_EQ(row.getColumn(0).getInt64(), clock->ms.load());  // t 0 is now
  EXPECT_EQ(row.getColumn(1).getString(), "login");
  for (int c : {2, 3, 4, 5, 6, 9, 10}) EXPECT_EQ(row.getColumn(c).getString(), "") << c;
  EXPECT_EQ(row.getColumn(7).getInt(), 1);
  EXPECT_EQ(row.getColumn(8).getInt(), 1);
}

TEST_F(AuditStoreTest, TextsAreCutByCharacters) {
  struct Case {
    const char* field;
    std::string value;
    std::size_t keep;
  };
  const std::vector<Case> cases = {
      {"detail", repeat("a", 2500), 2000}, {"user", repeat("u", 70), 64},    {"user", repeat("ç", 70), 64},
      {"client", repeat("c", 20), 16},     {"name", repeat("ã", 130), 120},  {"station", repeat("s", 80), 64},
      {"target", repeat("→", 600), 500},   {"by", repeat("b", 65), 64},      {"detail", "curto", 5},
  };
  for (const auto& c : cases) {
    Event e = ev("config");
    std::string f = c.field;
    (f == "detail"    ? e.detail
     : f == "user"    ? e.user
     : f == "client"  ? e.client
     : f == "name"    ? e.name
     : f == "station" ? e.station
     : f == "target"  ? e.target
                      : e.by) = c.value;
    store->record(std::move(e));
    Json last = store->query(QueryOptions{0, INT64_MAX / 2, std::nullopt, "", "", 1, {}}).at(0);
    std::string got = last.at(c.field).get<std::string>();
    EXPECT_EQ(chars(got), c.keep) << c.field;
    EXPECT_EQ(c.value.rfind(got, 0), 0u) << c.field;  // a prefix, nothing appended
  }
  // The kind is never cut.
  store->record(ev(repeat("k", 300)));
  EXPECT_EQ(store->query(QueryOptions{0, INT64_MAX / 2, std::nullopt, "", "", 1, {}})
                .at(0)
                .at("kind")
                .get<std::string>()
                .size(),
            300u);
}

TEST_F(AuditStoreTest, BeforeAndAfterKeepTheirJsonValue) {
  struct Case {
    MaybeJson value;
    std::optional<std::string> stored;
    Json back;
  };
  Json map = Json::parse(R"({"a": 1, "b": [true, null], "c": "ç", "d": 1.0})");
  std::string long_text = repeat("x", 2100);
  const std::vector<Case> cases = {
      {MaybeJson(), std::nullopt, nullptr},
      {Json(nullptr), std::nullopt, nullptr},
      {Json(""), R"("")", ""},
      {map, R"({"a": 1, "b": [true, null], "c": "ç", "d": 1.0})", map},
      {Json(2.5), "2.5", 2.5},
      {Json(1e-05), "1e-05", 1e-05},
      {Json(long_text), "\"" + repeat("x", 1999), "\"" + repeat("x", 1999)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_stored_json(c.value), c.stored);
    Event e = ev("write");
    e.before = c.value;
    store->record(std::move(e));
    Json got = store->query(QueryOptions{0, INT64_MAX / 2, std::nullopt, "", "", 1, {}}).at(0);
    EXPECT_EQ(got.at("before"), c.back) << c.back.dump();
    EXPECT_TRUE(got.at("after").is_null());
  }
  // Non-finite numbers are stored as words and read back as numbers.
  EXPECT_EQ(to_stored_json(Json(NAN)), "NaN");
  Json inf = from_stored_json(std::string("-Infinity"));
  EXPECT_TRUE(inf.is_number_float() && std::isinf(inf.get<double>()) && inf.get<double>() < 0);
  // Texts that are not UTF-8 are stored readable.
  Event bad = ev("login_fail");
  bad.user = "a\xff" "b";
  store->record(std::move(bad));
  EXPECT_EQ(store->query(QueryOptions{0, INT64_MAX / 2, std::nullopt, "", "", 1, {}}).at(0).at("user"),
            "a\xEF\xBF\xBD" "b");
}

TEST_F(AuditStoreTest, BatchesShareOneTimeAndFailTogether) {
  test::LogCapture logs;
  store->record_many(std::vector<Event>{});
  store->record_many(Json::array());
  EXPECT_EQ(count(), 0);

  store->record_many(std::vector<Event>{ev("ack"), ev("ack", "", 5), ev("shelve")});
  Json items = all();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("t"), clock->ms.load());
  EXPECT_EQ(items[1].at("t"), 5);
  EXPECT_EQ(items[2].at("t"), clock->ms.load());

  // One map without a kind drops the whole batch.
  store->record_many(Json::parse(R"([{"kind": "ack"}, {"user": "ana"}, {"kind": "ack"}])"));
  EXPECT_EQ(count(), 3);
  EXPECT_TRUE(logs.contains("auditoria: não foi possível gravar 3 evento(s)"));
  store->record(Event{});
  EXPECT_EQ(count(), 3);
  EXPECT_TRUE(logs.contains("auditoria: não foi possível gravar o evento "));
}

// A write the database refuses is rolled back: no part of it is committed
// by a later write, and other batches stored with it are kept.
TEST_F(AuditStoreTest, FailedWritesAreRolledBack) {
  test::LogCapture logs;
  store->record(ev("server"));
  ASSERT_EQ(count(), 1);
  {
    SQLite::Database db(store->path().string(), SQLite::OPEN_READWRITE);
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.detail = 'boom' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  auto with_detail = [](const char* kind, const char* detail) {
    Event e = ev(kind);
    e.detail = detail;
    return e;
  };
  // No worker runs: these three batches are stored by one flush.
  store->record_many(std::vector<Event>{with_detail("write", "a"), with_detail("write", "boom")});
  store->record(with_detail("ack", "b"));
  store->record(with_detail("ack", "boom"));
  ASSERT_TRUE(store->flush());
  store->record(with_detail("ack", "c"));
  std::vector<std::string> details;
  for (const auto& e : all()) details.push_back(e.at("detail").get<std::string>());
  EXPECT_EQ(details, (std::vector<std::string>{"", "b", "c"}));
  EXPECT_TRUE(logs.contains("auditoria: não foi possível gravar 2 evento(s)"));
  EXPECT_TRUE(logs.contains("auditoria: não foi possível gravar o evento ack"));
  EXPECT_EQ(store->dropped(), 3u);
}

TEST_F(AuditStoreTest, QueryFilters) {
  struct Row {
    const char* kind;
    const char* user;
    const char* by;
    const char* detail;
    std::int64_t t;
  };
  const std::vector<Row> rows = {
      {"login", "ana", "", "entrou", 1000},       {"write", "bruno", "Ana", "50% aberto", 2000},
      {"login_fail", "ANA", "", "senha", 3000},  {"ack", "", "", "alarme X", 4000},
      {"custom", "carla", "", "500 abertos", 500},  // stored last with the earliest time
  };
  for (const auto& r : rows) {
    Event e = ev(r.kind, r.user, r.t);
    e.by = r.by;
    e.detail = r.detail;
    store->record(std::move(e));
  }
  auto ids = [&](QueryOptions o) {
    std::vector<std::string> out;
    for (const auto& e : store->query(o)) out.push_back(e.at("detail").get<std::string>());
    return out;
  };
  using V = std::vector<std::string>;
  using K = std::optional<std::vector<std::string>>;
  struct Case {
    const char* what;
    QueryOptions o;
    V expect;
  };
  const std::vector<Case> cases = {
      {"all, newest stored first", q(0, 5000), {"500 abertos", "alarme X", "senha", "50% aberto", "entrou"}},
      {"window inclusive", q(2000, 3000), {"senha", "50% aberto"}},
      {"kinds", q(0, 5000, K{{"login", "ack"}}), {"alarme X", "entrou"}},
      {"unknown kinds dropped", q(0, 5000, K{{"custom", "login"}}), {"entrou"}},
      {"only unknown kinds: no condition", q(0, 5000, K{{"custom"}}), {"500 abertos", "alarme X", "senha",
                                                                      "50% aberto", "entrou"}},
      {"user or by, ASCII case ignored", q(0, 5000, std::nullopt, "ANA"), {"senha", "50% aberto", "entrou"}},
      {"text is a LIKE pattern", q(0, 5000, std::nullopt, "", "50%"), {"500 abertos", "50% aberto"}},
      {"limit 0 is 1", q(0, 5000, std::nullopt, "", "", 0), {"500 abertos"}},
      {"negative limit is 1", q(0, 5000, std::nullopt, "", "", -7), {"500 abertos"}},
      {"before_id pages", q(0, 5000, std::nullopt, "", "", 500, 3), {"50% aberto", "entrou"}},
      {"before_id 0 is none", q(0, 5000, std::nullopt, "", "", 2, 0), {"500 abertos", "alarme X"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.o), c.expect) << c.what;

  Json first = store->query(q(0, 5000, K{{"custom", "login"}})).at(0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (V{"id", "t", "kind", "kind_label", "user", "name", "station", "client", "target", "before",
                     "after", "detail", "by"}));
  EXPECT_EQ(first.at("kind_label"), "Login");
  EXPECT_EQ(store->query(q(400, 600)).at(0).at("kind_label"), "custom");
}

TEST_F(AuditStoreTest, SearchTextIsBoundedByCharacters) {
  Event e = ev("write", "ana", 100);
  e.detail = "ação";
  store->record(std::move(e));
  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += "ç";  // 2000 bytes, 1000 characters
  struct Case {
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {std::string(1000, 'a'), false},
      {accents, false},
      {std::string(1001, 'a'), true},
      {std::string(50000, 'a'), true},  // past SQLite's LIKE pattern limit
  };
  for (const auto& c : cases) {
    if (!c.refused) {
      EXPECT_TRUE(store->query(q(0, 200, std::nullopt, "", c.text)).empty()) << c.text.size();
      continue;
    }
    try {
      store->query(q(0, 200, std::nullopt, "", c.text));
      ADD_FAILURE() << c.text.size();
    } catch (const AuditValueError& err) {
      EXPECT_EQ(err.code(), "bad_value");
      EXPECT_EQ(err.message(), "texto de busca longo demais (no máximo 1000 caracteres)");
    }
  }
}

TEST_F(AuditStoreTest, ListingIsCappedAt5000) {
  std::vector<Event> many;
  for (int i = 0; i < 5010; ++i) many.push_back(ev("write", "", 100));
  store->record_many(std::move(many));
  EXPECT_EQ(store->query(q(0, 200, std::nullopt, "", "", 10000)).size(), 5000u);
}

TEST_F(AuditStoreTest, UsersAreDistinctAndSortedWithoutCase) {
  for (const char* u : {"bruno", "ana", "", "Ana", "bruno", "Carla"}) store->record(ev("login", u));
  EXPECT_EQ(store->users(), (std::vector<std::string>{"Ana", "ana", "bruno", "Carla"}));
}

class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(AuditStoreTest, StatisticsOfAnEmptyTrail) {
  Json s = store->stats();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"total", "today", "refused_today", "first", "days_kept", "days",
                                            "size_bytes", "kinds", "external", "windows"}));
  EXPECT_EQ(s.at("total"), 0);
  EXPECT_EQ(s.at("today"), 0);
  EXPECT_EQ(s.at("refused_today"), 0);
  EXPECT_TRUE(s.at("first").is_null());
  EXPECT_EQ(s.at("days_kept"), 0);
  EXPECT_EQ(s.at("days"), 365);
  EXPECT_TRUE(s.at("external").is_null());
  EXPECT_EQ(s.at("kinds").size(), 14u);
  EXPECT_EQ(s.at("kinds").at("alarm_config"), "Mudança em alarme");
  EXPECT_EQ(s.at("windows").dump(), R"({"h24":{"events":0,"refused":0},"d7":{"events":0,"refused":0},)"
                                    R"("d30":{"events":0,"refused":0}})");
}

TEST_F(AuditStoreTest, StatisticsCountTodayAndWindows) {
  TzGuard tz("America/Sao_Paulo");
  // 2025-06-15 12:00 in São Paulo (UTC-3).
  std::int64_t midnight = 1749956400000;  // 2025-06-15 00:00 -03:00
  clock->ms = midnight + 12 * 3600000;
  const std::int64_t day = 86400000;
  struct Row {
    const char* kind;
    std::int64_t t;
  };
  for (Row r : std::vector<Row>{{"login", midnight},
                                {"login_fail", midnight},
                                {"write_denied", midnight - 1},
                                {"login", midnight - 3 * day},
                                {"login_fail", midnight - 20 * day},
                                {"write", midnight - 40 * day}}) {
    store->record(ev(r.kind, "", r.t));
  }
  Json s = store->stats();
  EXPECT_EQ(s.at("total"), 6);
  EXPECT_EQ(s.at("today"), 2);  // the event at midnight counts, one a millisecond earlier does not
  EXPECT_EQ(s.at("refused_today"), 1);
  EXPECT_EQ(s.at("first"), midnight - 40 * day);
  EXPECT_DOUBLE_EQ(s.at("days_kept").get<double>(), 40.5);
  EXPECT_EQ(s.at("windows").at("h24"), Json({{"events", 3}, {"refused", 2}}));
  EXPECT_EQ(s.at("windows").at("d7"), Json({{"events", 4}, {"refused", 2}}));
  EXPECT_EQ(s.at("windows").at("d30"), Json({{"events", 5}, {"refused", 3}}));
  EXPECT_GT(s.at("size_bytes").get<std::int64_t>(), 0);
}

TEST_F(AuditStoreTest, AgePurgeOnFirstWriteThenHourly) {
  test::LogCapture logs;
  const std::int64_t limit = clock->ms - 365LL * 86400000;
  store->record(ev("seed"));
  store->flush();
  auto insert_old = [&](const char* kind, std::int64_t t) {
    SQLite::Database db(store->path().string(), SQLite::OPEN_READWRITE);
    SQLite::Statement st(db, "INSERT INTO events (t, kind) VALUES (?, ?)");
    st.bind(1, t);
    st.bind(2, kind);
    st.exec();
  };
  // Rows a new store finds in the file.
  insert_old("a", limit);
  insert_old("b", limit - 1);
  make();
  store->record(ev("login"));
  std::vector<std::string> kinds;
  for (const auto& e : all()) kinds.push_back(e.at("kind").get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"seed", "a", "login"}));
  EXPECT_TRUE(logs.contains("auditoria: 1 evento(s) com mais de 365 dias apagados"));

  // Within the hour a write does not purge again.
  insert_old("old", limit - 5);
  store->record(ev("login"));
  EXPECT_EQ(count(), 5);
}

TEST_F(AuditStoreTest, SettingsFileIsReadLeniently) {
  struct Case {
    std::string text;
    int days;
  };
  const std::vector<Case> cases = {
      {R"({"days": 0})", 365},  {R"({"days": null})", 365}, {R"({})", 365},          {R"({"days": 5000})", 3650},
      {R"({"days": -3})", 1},   {R"({"days": "30"})", 30},  {R"({"days": 30.7})", 30}, {R"({"days": 7, "x": 1})", 7},
  };
  for (const auto& c : cases) {
    fs::path f = dir.write("data/audit.json", c.text);
    make(f);
    EXPECT_EQ(store->settings().days, c.days) << c.text;
    EXPECT_EQ(store->settings().external, ExternalSettings{});
  }
  // Loading never writes the file.
  EXPECT_EQ(dir.read("data/audit.json"), R"({"days": 7, "x": 1})");

  test::LogCapture logs;
  dir.write("data/audit.json", "nope");
  make(dir / "data/audit.json");
  EXPECT_EQ(store->settings(), AuditSettings{});
  EXPECT_TRUE(logs.contains("data/audit.json ilegível: usando o padrão"));
  EXPECT_EQ(dir.read("data/audit.json"), "nope");

  dir.write("data/audit.json", R"({"days": 30, "external": {"enabled": true, "connection": " "}})");
  make(dir / "data/audit.json");
  EXPECT_EQ(store->settings().days, 30);
  EXPECT_FALSE(store->settings().external.enabled);
  EXPECT_TRUE(logs.contains("data/audit.json: cópia externa inválida (escolha a conexão do banco externo) – desligada"));

  make();  // no file at all
  EXPECT_EQ(store->public_settings().dump(),
            R"({"days":365,"external":{"enabled":false,"connection":"","table":"ox_auditoria","days":0}})");
}

TEST_F(AuditStoreTest, SettingsUpdateValidatesWritesAndPurges) {
  fs::path f = dir.write("data/audit.json", R"({"days": 365, "extra": true})");
  make(f, [](std::string_view name) { return name == "Producao" || name == "producao"; });
  struct Refusal {
    std::optional<Json> days;
    std::optional<Json> external;
    const char* message;
  };
  const std::vector<Refusal> refusals = {
      {Json(0), std::nullopt, "guardar entre 1 e 3650 dias"},
      {Json(3651), std::nullopt, "guardar entre 1 e 3650 dias"},
      {Json("abc"), std::nullopt, "dias inválido"},
      {Json(NAN), std::nullopt, "dias inválido"},
      {std::nullopt, Json{{"enabled", true}, {"connection", "X"}}, "conexão de banco não encontrada: X"},
      // A good retention does not pass with a refused external block.
      {Json(10), Json{{"enabled", true}}, "escolha a conexão do banco externo"},
  };
  for (const auto& r : refusals) {
    try {
      store->update_settings(r.days, r.external);
      ADD_FAILURE() << r.message;
    } catch (const AuditValueError& e) {
      EXPECT_EQ(e.message(), r.message);
      EXPECT_EQ(e.code(), "bad_value");
    }
    EXPECT_EQ(store->settings(), AuditSettings{}) << r.message;
  }
  EXPECT_EQ(dir.read("data/audit.json"), R"({"days": 365, "extra": true})");

  for (int d : {1, 3650}) EXPECT_EQ(store->update_settings(Json(d), std::nullopt).at("days"), d);
  Json out = store->update_settings(Json(30), Json{{"enabled", true}, {"connection", " producao "}});
  EXPECT_EQ(out.dump(),
            R"({"days":30,"external":{"enabled":true,"connection":"producao","table":"ox_auditoria","days":0}})");
  EXPECT_EQ(json::parse(dir.read("data/audit.json")), out);
  EXPECT_FALSE(fs::exists(dir / "data/audit.tmp"));
  EXPECT_FALSE(fs::exists(dir / "data/audit.json.tmp"));

  // The new retention purges at once.
  store->record(ev("old", "", clock->ms - 31LL * 86400000));
  store->record(ev("new"));
  store->flush();
  store->update_settings(std::nullopt, std::nullopt);
  std::vector<std::string> kinds;
  for (const auto& e : all()) kinds.push_back(e.at("kind").get<std::string>());
  EXPECT_EQ(kinds, std::vector<std::string>{"new"});
}

TEST(AuditExternalSettings, Cleaning) {
  struct Case {
    Json in;
    std::optional<ExternalSettings> out;
    const char* error;
  };
  const char* table_msg = "nome da tabela inválido: letras sem acento, números e _ (começando por letra ou _), até 60";
  const char* days_msg = "dias da cópia externa precisam ser um número inteiro (0 = nunca apagar)";
  const std::vector<Case> cases = {
      {nullptr, ExternalSettings{}, nullptr},
      {{{"days", 99999}}, ExternalSettings{false, "", "ox_auditoria", 36500}, nullptr},
      {{{"days", -5}}, ExternalSettings{false, "", "ox_auditoria", 0}, nullptr},
      {{{"days", ""}}, ExternalSettings{}, nullptr},
      {{{"days", 2.7}}, ExternalSettings{false, "", "ox_auditoria", 2}, nullptr},
      {{{"days", "abc"}}, std::nullopt, days_msg},
      {{{"enabled", true}, {"connection", ""}}, std::nullopt, "escolha a conexão do banco externo"},
      {{{"enabled", true}, {"table", "1abc"}}, std::nullopt, table_msg},
      {{{"enabled", true}, {"table", "   "}, {"connection", "P"}}, std::nullopt, table_msg},
      {{{"enabled", true}, {"table", " t_1 "}, {"connection", " P "}, {"days", "90"}},
       ExternalSettings{true, "P", "t_1", 90}, nullptr},
      {{{"enabled", "false"}, {"table", "1abc"}}, ExternalSettings{false, "", "1abc", 0}, nullptr},
      {{{"table", "   "}}, ExternalSettings{}, nullptr},
      {Json::array(), std::nullopt, "configuração da cópia externa inválida"},
  };
  for (const auto& c : cases) {
    if (c.out) {
      EXPECT_EQ(clean_external(c.in), *c.out) << c.in.dump();
    } else {
      try {
        clean_external(c.in);
        ADD_FAILURE() << c.in.dump();
      } catch (const AuditValueError& e) {
        EXPECT_EQ(e.message(), c.error) << c.in.dump();
      }
    }
  }
}

TEST_F(AuditStoreTest, WorkerStoresQueuedEventsAndStopFlushes) {
  store->start();
  store->start();
  EXPECT_TRUE(store->running());
  // The worker names itself once it runs.
  EXPECT_EQ(test::settled_threads_named("orvantix-audit", 1), 1);
  for (int i = 0; i < 50; ++i) store->record(ev("write"));
  store->stop();
  EXPECT_FALSE(store->running());
  EXPECT_EQ(test::settled_threads_named("orvantix-audit", 0), 0);
  EXPECT_EQ(store->written(), 50u);
  store->stop();  // again: nothing happens

  // After close a record is stored by the next operation.
  store->close();
  store->record(ev("server"));
  EXPECT_EQ(count(), 51);
  store->start();
  store->record(ev("logout"));
  EXPECT_TRUE(store->flush());
  EXPECT_EQ(store->written(), 52u);
}

TEST_F(AuditStoreTest, DestroyingTheStoreKeepsWhatWasQueued) {
  store->start();
  for (int i = 0; i < 20; ++i) store->record(ev("ack"));
  store.reset();
  make();
  EXPECT_EQ(count(), 20);
}

}  // namespace
}  // namespace ox::audit
