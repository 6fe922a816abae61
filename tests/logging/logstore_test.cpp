#include "orvantix/logging/logstore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "orvantix/logging/setup.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/threads.hpp"

namespace {

namespace fs = std::filesystem;
namespace lg = ox::log;
using namespace ox::log::logstore;

constexpr std::int64_t DAY_MS = 86400000;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json J(const char* text) { return Json::parse(text); }

LogQuery Q(const std::function<void(LogQuery&)>& fill) {
  LogQuery q;
  fill(q);
  return q;
}

using ox::test::RootGuard;

struct RowCapture : lg::Handler {
  std::vector<lg::Record> records;
  void emit(const lg::Record& r) override { records.push_back(r); }
  std::vector<std::string> messages(int level) const {
    std::vector<std::string> out;
    for (const auto& r : records) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
};

QueuedRow row(std::int64_t t, int lv, std::string logger, std::string msg, std::string grp = {}) {
  return QueuedRow{t, lv, std::move(logger), std::move(msg), std::move(grp)};
}

// Bounded wait for a condition another thread makes true.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// A store in its own folder, fed by its own queue attached to the root.
class LogStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    lg::root().clear_handlers();
    lg::root().add_handler(handler);
    lg::root().add_handler(capture);
    lg::root().set_level(lg::DEBUG);
  }

  std::unique_ptr<LogStore> make(LogStoreOptions o = {}) {
    o.handler = handler.get();
    return std::make_unique<LogStore>(folder(), settings_file(), std::move(o));
  }
  fs::path folder() const { return dir / "data/logs"; }
  fs::path settings_file() const { return dir / "data/logs.json"; }
  fs::path db_file() const { return folder() / "logs.db"; }

  std::int64_t rows_in_db(const std::string& where = "") {
    SQLite::Database raw(db_file().string(), SQLite::OPEN_READONLY, 5000);
    return raw.execAndGet("SELECT COUNT(*) FROM logs" + where).getInt64();
  }
  // The same while the writer thread may still be creating the database:
  // -1 until it can be read.
  std::int64_t rows_seen(const std::string& where = "") {
    try {
      return rows_in_db(where);
    } catch (const SQLite::Exception&) {
      return -1;
    }
  }

  ox::test::TempDir dir;
  RootGuard guard;
  std::shared_ptr<LogDbHandler> handler = std::make_shared<LogDbHandler>(50000);
  std::shared_ptr<RowCapture> capture = std::make_shared<RowCapture>();
};

// --- settings ------------------------------------------------------------------

TEST(LogSettingsClean, NumbersAreConvertedAndClamped) {
  struct Case {
    const char* doc;
    int days, max_mb, ext_days;
  };
  const Case cases[] = {
      {"{}", 30, 300, 365},
      {R"({"days": 0, "max_mb": 5})", 1, 10, 365},
      {R"({"days": 99999, "max_mb": 200000})", 3650, 100000, 365},
      {R"({"days": 7.9, "max_mb": -7.9})", 7, 10, 365},
      {R"({"days": " 12 ", "max_mb": "+400"})", 12, 400, 365},
      {R"({"days": true, "max_mb": "99999999999999999999999"})", 1, 100000, 365},
      {R"({"external": {"days": -5}})", 30, 300, 0},
      {R"({"external": {"days": 100000}})", 30, 300, 36500},
      {R"({"external": {"days": "0"}})", 30, 300, 0},
      {R"({"days": 1e300})", 3650, 300, 365},
  };
  for (const auto& c : cases) {
    LogSettings s = clean_settings(J(c.doc));
    EXPECT_EQ(s.days, c.days) << c.doc;
    EXPECT_EQ(s.max_mb, c.max_mb) << c.doc;
    EXPECT_EQ(s.external.days, c.ext_days) << c.doc;
  }
}

TEST(LogSettingsClean, ValuesThatAreNoIntegersAreRefused) {
  const std::string numbers = "dias e tamanho máximo precisam ser números inteiros";
  const std::string ext_days = "dias da cópia externa precisam ser um número inteiro (0 = nunca apagar)";
  struct Case {
    Json doc;
    std::string message;
  };
  const Case cases[] = {
      {J(R"({"days": null})"), numbers},
      {J(R"({"days": "abc"})"), numbers},
      {J(R"({"max_mb": "1.5"})"), numbers},
      {J(R"({"max_mb": [1]})"), numbers},
      {Json{{"days", std::nan("")}}, numbers},
      {J(R"({"external": {"days": null}})"), ext_days},
      {J(R"({"external": {"days": "x"}})"), ext_days},
  };
  for (const auto& c : cases) {
    try {
      clean_settings(c.doc);
      ADD_FAILURE() << c.doc.dump();
    } catch (const LogValueError& e) {
      EXPECT_EQ(e.message(), c.message) << c.doc.dump();
      EXPECT_EQ(e.code(), "bad_value");
    }
  }
}

TEST(LogSettingsClean, EmptyDocumentsGiveTheDefaultsAndOthersMustBeObjects) {
  for (const char* doc : {"null", "false", "0", "\"\"", "[]", "{}"}) {
    EXPECT_EQ(clean_settings(J(doc)), DEFAULTS) << doc;
  }
  EXPECT_THROW(clean_settings(J("[1]")), LogValueError);
  EXPECT_THROW(clean_settings(J(R"({"external": "sim"})")), LogValueError);
}

TEST(LogSettingsClean, EnabledTakesSettingWordsNotTruthiness) {
  struct Case {
    const char* enabled;
    bool expected;
  };
  const Case cases[] = {{"true", true},     {"1", true},       {"\"sim\"", true},  {"\"on\"", true},
                        {"false", false},   {"0", false},      {"\"false\"", false}, {"\"não\"", false},
                        {"\"0\"", false},   {"\"off\"", false}, {"\"talvez\"", false}, {"null", false}};
  for (const auto& c : cases) {
    std::string doc = std::string(R"({"external": {"connection": "Planta", "enabled": )") + c.enabled + "}}";
    EXPECT_EQ(clean_settings(J(doc.c_str())).external.enabled, c.expected) << doc;
  }
}

TEST(LogSettingsClean, TableNameRules) {
  // Disabled: trimmed, not validated; blanks only give the default.
  auto s = clean_settings(J(R"({"external": {"table": "  minha-tabela; x  ", "connection": " Planta "}})"));
  EXPECT_EQ(s.external.table, "minha-tabela; x");
  EXPECT_EQ(s.external.connection, "Planta");
  EXPECT_EQ(clean_settings(J(R"({"external": {"table": "   "}})")).external.table, "ox_logs");
  EXPECT_EQ(clean_settings(J(R"({"external": {"table": null}})")).external.table, "ox_logs");

  // Enabled: validated first, then the connection.
  const std::string table_msg =
      "nome da tabela inválido: letras sem acento, números e _ (começando por letra ou _), até 60";
  struct Case {
    const char* doc;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {R"({"external": {"enabled": true, "table": "1abc"}})", table_msg.c_str()},
      {R"({"external": {"enabled": true, "table": "   "}})", table_msg.c_str()},
      {R"({"external": {"enabled": true, "table": "logs_da_planta"}})", "escolha a conexão do banco externo"},
      {R"({"external": {"enabled": true, "connection": "  "}})", "escolha a conexão do banco externo"},
      {R"({"external": {"enabled": true, "connection": "P", "table": "ação"}})", table_msg.c_str()},
      {R"({"external": {"enabled": true, "connection": "P", "table": " _t9 "}})", nullptr},
  };
  for (const auto& c : cases) {
    try {
      auto r = clean_settings(J(c.doc));
      EXPECT_EQ(c.message, nullptr) << c.doc;
      EXPECT_EQ(r.external.table, "_t9");
    } catch (const LogValueError& e) {
      ASSERT_NE(c.message, nullptr) << c.doc;
      EXPECT_EQ(e.message(), c.message) << c.doc;
    }
  }
}

TEST(LogSettingsClean, DocumentHoldsExactlyTheSevenValuesInOrder) {
  Json doc = to_json(clean_settings(J(R"({"extra": 1, "external": {"enabled": "sim", "connection": "P", "x": 2}, "days": 9})")));
  EXPECT_EQ(doc.dump(),
            R"({"days":9,"max_mb":300,"external":{"enabled":true,"connection":"P","table":"ox_logs","days":365}})");
}

TEST_F(LogStoreTest, WithoutSettingsFileDefaultsAndNothingCreated) {
  auto store = make();
  EXPECT_EQ(*store->settings(), DEFAULTS);
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(capture->messages(lg::WARNING).empty());
  EXPECT_EQ(store->db_path(), db_file());
  EXPECT_EQ(store->buffer_dir(), folder() / "vantbuffer");
}

TEST_F(LogStoreTest, LoadWarnsOnUnreadableDocumentsAndUsesDefaults) {
  struct Case {
    const char* content;
    bool warns;
  };
  const Case cases[] = {{"null", false}, {"0", false},  {"[]", false}, {"{}", false},
                        {"[1]", true},   {"{days", true}, {"", true}};
  for (const auto& c : cases) {
    capture->records.clear();
    dir.write("data/logs.json", c.content);
    auto store = make();
    EXPECT_EQ(*store->settings(), DEFAULTS) << c.content;
    auto warnings = capture->messages(lg::WARNING);
    EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.content;
    if (c.warns && !warnings.empty()) {
      EXPECT_THAT(warnings[0], testing::StartsWith("logs: configuração inválida em " + settings_file().string() + " ("));
      EXPECT_THAT(warnings[0], testing::EndsWith(") – usando o padrão"));
    }
  }
}

TEST_F(LogStoreTest, InvalidExternalMemberKeepsTheLocalLimitsAndDisablesTheCopy) {
  dir.write("data/logs.json",
            R"({"days": 3650, "max_mb": 5000, "external": {"enabled": true, "connection": " ", "table": "t", "days": 10}})");
  auto store = make();
  auto s = store->settings();
  EXPECT_EQ(s->days, 3650);
  EXPECT_EQ(s->max_mb, 5000);
  EXPECT_FALSE(s->external.enabled);
  EXPECT_EQ(s->external.table, "t");
  EXPECT_EQ(s->external.days, 10);
  EXPECT_THAT(capture->messages(lg::WARNING),
              testing::ElementsAre("logs: configuração inválida em " + settings_file().string() +
                                   " (escolha a conexão do banco externo) – usando o padrão"));

  // One bad number costs only that member.
  capture->records.clear();
  dir.write("data/logs.json", R"({"days": "muitos", "max_mb": 500, "external": {"days": 0}})");
  s = make()->settings();
  EXPECT_EQ(s->days, 30);
  EXPECT_EQ(s->max_mb, 500);
  EXPECT_EQ(s->external.days, 0);
  EXPECT_EQ(capture->messages(lg::WARNING).size(), 1u);
}

TEST_F(LogStoreTest, SaveWritesTheExactFileAndLogsTheLimits) {
  auto store = make();
  LogSettings saved = store->save_settings(Json::object());
  EXPECT_EQ(saved, DEFAULTS);
  EXPECT_EQ(dir.read("data/logs.json"),
            "{\n  \"days\": 30,\n  \"max_mb\": 300,\n  \"external\": {\n    \"enabled\": false,\n"
            "    \"connection\": \"\",\n    \"table\": \"ox_logs\",\n    \"days\": 365\n  }\n}");
  EXPECT_FALSE(fs::exists(dir / "data/logs.tmp"));
  EXPECT_THAT(capture->messages(lg::INFO), testing::ElementsAre("logs: guardar por 30 dia(s) ou 300 MB"));

  // With the copy enabled: the connection must exist; the suffix names it.
  capture->records.clear();
  LogStoreOptions o;
  o.connection_exists = [](std::string_view name) { return name == "Planta"; };
  store = make(std::move(o));
  LogSettings enabled = store->save_settings(
      J(R"({"days": 7, "max_mb": 50, "external": {"enabled": true, "connection": "Planta", "days": 0}})"));
  EXPECT_TRUE(enabled.external.enabled);
  EXPECT_EQ(*store->settings(), enabled);
  EXPECT_THAT(capture->messages(lg::INFO),
              testing::ElementsAre("logs: guardar por 7 dia(s) ou 50 MB; cópia no banco externo Planta por tempo indeterminado"));
  EXPECT_EQ(make()->settings()->external, enabled.external);  // read back as saved
}

TEST_F(LogStoreTest, RefusedSaveChangesNeitherFileNorSettings) {
  LogStoreOptions o;
  o.connection_exists = [](std::string_view) { return false; };
  auto store = make(std::move(o));
  try {
    store->save_settings(J(R"({"days": 5, "external": {"enabled": true, "connection": "Fabrica"}})"));
    ADD_FAILURE();
  } catch (const LogValueError& e) {
    EXPECT_EQ(e.message(), "conexão de banco não encontrada: Fabrica");
  }
  EXPECT_THROW(store->save_settings(J(R"({"days": "x"})")), LogValueError);
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_EQ(*store->settings(), DEFAULTS);

  // The same document in the file is accepted by load, which asks no manager.
  dir.write("data/logs.json", R"({"days": 5, "external": {"enabled": true, "connection": "Fabrica"}})");
  auto loaded = make()->settings();
  EXPECT_EQ(loaded->days, 5);
  EXPECT_TRUE(loaded->external.enabled);
}

TEST_F(LogStoreTest, ConnectionHooksFollowTheSettings) {
  LogStoreOptions o;
  o.connection_exists = [](std::string_view) { return true; };
  auto store = make(std::move(o));
  store->save_settings(J(R"({"external": {"enabled": true, "connection": "Planta"}})"));
  EXPECT_THAT(store->connection_usage("Planta"), testing::ElementsAre("Diagnóstico (cópia dos logs)"));
  EXPECT_TRUE(store->connection_usage("planta").empty());
  store->connection_renamed("Outra", "X");
  EXPECT_EQ(store->settings()->external.connection, "Planta");
  store->connection_renamed("Planta", "Fabrica");
  EXPECT_EQ(store->settings()->external.connection, "Fabrica");
  EXPECT_THAT(dir.read("data/logs.json"), testing::HasSubstr("\"connection\": \"Fabrica\""));

  // A disabled copy's connection follows a rename too, and frees the connection.
  store->save_settings(J(R"({"external": {"enabled": false, "connection": "Fabrica"}})"));
  EXPECT_TRUE(store->connection_usage("Fabrica").empty());
  store->connection_renamed("Fabrica", "Linha2");
  EXPECT_EQ(store->settings()->external.connection, "Linha2");
}

// --- database -------------------------------------------------------------------

TEST_F(LogStoreTest, NewDatabaseHasItsSchemaPragmasAndIndexes) {
  auto store = make();
  EXPECT_EQ(store->write({row(1, 20, "orvantix", "a")}), 1);
  SQLite::Database raw(db_file().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(raw.execAndGet("PRAGMA auto_vacuum").getInt(), 2);
  EXPECT_EQ(raw.execAndGet("PRAGMA journal_mode").getString(), "wal");
  std::set<std::string> indexes;
  SQLite::Statement st(raw, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='logs'");
  while (st.executeStep()) indexes.insert(st.getColumn(0).getString());
  EXPECT_EQ(indexes, (std::set<std::string>{"logs_t_lv_grp", "logs_grp_t"}));
}

TEST_F(LogStoreTest, OlderDatabaseLosesItsOldIndexAndKeepsRowsAndVacuumMode) {
  fs::create_directories(folder());
  {
    SQLite::Database old(db_file().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec("CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, t INTEGER NOT NULL, lv INTEGER NOT NULL, "
             "logger TEXT NOT NULL, grp TEXT NOT NULL, msg TEXT NOT NULL)");
    old.exec("CREATE INDEX logs_t ON logs (t)");
    old.exec("INSERT INTO logs (t, lv, logger, grp, msg) VALUES (5, 20, 'orvantix', 'server', 'antigo')");
  }
  auto store = make();
  Json res = store->query({});
  ASSERT_EQ(res["records"].size(), 1u);
  EXPECT_EQ(res["records"][0]["message"], "antigo");
  SQLite::Database raw(db_file().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(raw.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name='logs_t'").getInt(), 0);
  EXPECT_EQ(raw.execAndGet("PRAGMA auto_vacuum").getInt(), 0);
}

TEST_F(LogStoreTest, IdsAreNeverGivenAgain) {
  auto store = make();
  store->write({row(1, 20, "orvantix", "a"), row(2, 20, "orvantix", "b")});
  EXPECT_EQ(store->clear(), 2);
  store->write({row(3, 20, "orvantix", "c")});
  Json res = store->query({});
  EXPECT_EQ(res["records"].back()["id"], 3);
}

// --- record path -------------------------------------------------------------------

TEST(LogDbHandlerRow, CutsAfterTheExceptionTextAndKeepsOnlyKnownMarks) {
  lg::Record r;
  r.created = 1717164187.0429;
  r.level = 25;
  r.logger = std::string(250, 'l');
  r.message = std::string(19990, 'm');
  r.exc_text = "std::runtime_error: " + std::string(100, 'e');
  r.ox_group = "devices.s7";
  QueuedRow q = LogDbHandler::row_of(r);
  EXPECT_EQ(q.t, 1717164187042);
  EXPECT_EQ(q.lv, 25);
  EXPECT_EQ(q.logger.size(), 200u);
  EXPECT_EQ(q.msg.size(), 20000u);
  EXPECT_EQ(q.msg.substr(19990), "\nstd::runt");  // cut after the exception text was added
  EXPECT_EQ(q.grp, "devices.s7");

  r.ox_group = "devices.bacnet";
  EXPECT_EQ(LogDbHandler::row_of(r).grp, "");

  // Characters, not bytes; text that is not UTF-8 is repaired first.
  r.exc_text.clear();
  std::string accented;
  for (int i = 0; i < 25000; ++i) accented += "é";
  r.message = accented;
  r.logger = "orvantix.\xff";
  q = LogDbHandler::row_of(r);
  EXPECT_EQ(q.msg.size(), 40000u);
  EXPECT_EQ(q.logger, "orvantix.\xEF\xBF\xBD");
}

TEST(LogDbHandlerQueue, OverflowIsCountedAndPutBackStaysWithinTheBound) {
  LogDbHandler h(5);
  for (int i = 0; i < 7; ++i) {
    lg::Record r;
    r.message = std::to_string(i);
    h.handle(r);
  }
  EXPECT_EQ(h.qsize(), 5u);
  EXPECT_EQ(h.dropped(), 2u);
  auto taken = h.take(3);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].msg, "0");
  EXPECT_TRUE(h.put_nowait(row(0, 20, "x", "5")));
  EXPECT_TRUE(h.put_nowait(row(0, 20, "x", "6")));
  // Room for one of the three: the newest of them goes back in front.
  EXPECT_EQ(h.put_back(std::move(taken)), 2u);
  auto all = h.take(10);
  std::vector<std::string> msgs;
  for (auto& q : all) msgs.push_back(q.msg);
  EXPECT_THAT(msgs, testing::ElementsAre("2", "3", "4", "5", "6"));
  EXPECT_EQ(h.dropped(), 2u);
}

TEST_F(LogStoreTest, SearchTextIsBoundedByCharacters) {
  auto store = make();
  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += "ç";  // 2000 bytes, 1000 characters
  struct Case {
    std::string search;
    bool refused;
  };
  const Case cases[] = {
      {std::string(1000, 'a'), false},
      {accents, false},
      {"  " + std::string(1000, 'a') + "  ", false},  // the blanks around are not searched
      {std::string(1001, 'a'), true},
      {std::string(50000, '%'), true},  // past SQLite's LIKE pattern limit
  };
  for (const auto& c : cases) {
    lg::logstore::LogQuery lq;
    lq.search = c.search;
    if (!c.refused) {
      EXPECT_EQ(store->query(lq).at("records").size(), 0u) << c.search.size();
      continue;
    }
    try {
      store->query(lq);
      ADD_FAILURE() << c.search.size();
    } catch (const lg::logstore::LogValueError& e) {
      EXPECT_EQ(e.code(), "bad_value");
      EXPECT_EQ(e.message(), "texto de busca longo demais (no máximo 1000 caracteres)");
    }
  }
}

TEST_F(LogStoreTest, RecordsAreStoredUnderTheirGroup) {
  auto store = make();
  lg::get("orvantix.tags").info("tag {}", 1);
  lg::get("orvantix.devices").warning(device_group("s7"), "dispositivo s7");
  lg::get("orvantix.devices").warning("sem marca");
  lg::get("orvantix.devices").warning(lg::Extra{"devices.bacnet"}, "marca desconhecida");
  lg::get("orvantix.drivers.modbusx").info("x");
  lg::get("Orvantix.tags").info("y");
  try {
    throw std::runtime_error("sem resposta");
  } catch (const std::exception& e) {
    lg::get("orvantix.drivers.modbus.rtu").exception(e, "leitura falhou");
  }
  EXPECT_EQ(store->flush(), 7);
  Json res = store->query({});
  std::vector<std::pair<std::string, std::string>> got;
  for (auto it = res["records"].rbegin(); it != res["records"].rend(); ++it) {
    got.emplace_back((*it)["group"], (*it)["message"]);
  }
  EXPECT_THAT(got, testing::ElementsAre(
                       testing::Pair("tags", "tag 1"), testing::Pair("devices.s7", "dispositivo s7"),
                       testing::Pair("devices.other", "sem marca"), testing::Pair("devices.other", "marca desconhecida"),
                       testing::Pair("devices.other", "x"), testing::Pair("external", "y"),
                       testing::Pair("devices.modbus", "leitura falhou\nstd::runtime_error: sem resposta")));
}

TEST_F(LogStoreTest, SixtyThousandRecordsWhileStoppedDropTheOverflow) {
  auto store = make();
  auto& logger = lg::get("orvantix.tags");
  for (int i = 0; i < 60000; ++i) logger.info("registro {}", i);
  EXPECT_EQ(handler->dropped(), 10000u);
  EXPECT_EQ(handler->qsize(), 50000u);
  EXPECT_EQ(store->flush(), 20000);
  EXPECT_EQ(store->flush(), 20000);
  EXPECT_EQ(store->flush(), 10000);
  EXPECT_EQ(store->flush(), 0);
  SQLite::Database raw(db_file().string(), SQLite::OPEN_READONLY);
  SQLite::Statement st(raw, "SELECT COUNT(*), MAX(id) - MIN(id) + 1, MIN(msg) FROM logs");
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(st.getColumn(0).getInt64(), 50000);
  EXPECT_EQ(st.getColumn(1).getInt64(), 50000);
  EXPECT_EQ(raw.execAndGet("SELECT msg FROM logs ORDER BY id LIMIT 1").getString(), "registro 0");
  EXPECT_EQ(store->stats()["dropped"], 10000);
}

TEST_F(LogStoreTest, EmptyWriteTouchesNoDatabase) {
  auto store = make();
  EXPECT_EQ(store->write({}), 0);
  EXPECT_EQ(store->flush(), 0);
  EXPECT_FALSE(fs::exists(db_file()));
}

TEST_F(LogStoreTest, StopWithoutStartStoresTheQueueAndCloses) {
  auto store = make();
  lg::get("orvantix.tags").info("antes de parar");
  store->stop();
  EXPECT_EQ(handler->qsize(), 0u);
  EXPECT_EQ(rows_in_db(), 1);
  // The next use opens the database again.
  EXPECT_EQ(store->write({row(1, 20, "orvantix", "depois")}), 1);
}

TEST_F(LogStoreTest, WriterThreadStoresRecordsAndRunsOnce) {
  auto store = make();
  store->start();
  store->start();
  EXPECT_TRUE(store->running());
  EXPECT_EQ(ox::test::settled_threads_named("orvantix-logs", 1), 1);
  lg::get("orvantix.tags").info("pelo gravador");
  EXPECT_TRUE(eventually([&] { return rows_seen() == 1; }));
  store->stop();
  EXPECT_FALSE(store->running());
  EXPECT_EQ(ox::test::settled_threads_named("orvantix-logs", 0), 0);
  // Records logged after stop wait in the queue for the next writer.
  lg::get("orvantix.tags").info("depois do stop");
  EXPECT_EQ(handler->qsize(), 1u);
  store->start();
  EXPECT_TRUE(eventually([&] { return rows_seen() == 2; }));
}

TEST_F(LogStoreTest, FailedBatchIsCountedNotOnlyPrinted) {
  auto store = make();
  store->write({row(1, 20, "orvantix", "primeiro")});
  {
    SQLite::Database other(db_file().string(), SQLite::OPEN_READWRITE);
    other.exec("DROP TABLE logs");
  }
  for (int i = 0; i < 3; ++i) lg::get("orvantix").info("perdido {}", i);
  testing::internal::CaptureStdout();
  EXPECT_EQ(store->flush(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::StartsWith("logs: falha ao gravar 3 mensagem(ns): "));
  EXPECT_EQ(store->lost(), 3u);
  EXPECT_EQ(handler->qsize(), 0u);
  EXPECT_EQ(capture->messages(lg::ERROR).size(), 0u);  // printed, never logged
}

TEST_F(LogStoreTest, BatchOnALockedDatabaseWaitsForTheNextTick) {
  LogStoreOptions o;
  o.busy_timeout_ms = 20;
  auto store = make(std::move(o));
  store->write({row(1, 20, "orvantix", "primeiro")});
  SQLite::Database other(db_file().string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");
  for (int i = 0; i < 3; ++i) lg::get("orvantix").info("esperando {}", i);
  testing::internal::CaptureStdout();
  EXPECT_EQ(store->flush(), 0);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::StartsWith("logs: falha ao gravar 3 mensagem(ns): "));
  EXPECT_EQ(store->lost(), 0u);
  EXPECT_EQ(handler->qsize(), 3u);
  other.exec("ROLLBACK");
  EXPECT_EQ(store->flush(), 3);
  Json res = store->query({});
  std::vector<std::string> msgs;
  for (auto& r : res["records"]) msgs.push_back(r["message"]);
  EXPECT_THAT(msgs, testing::ElementsAre("esperando 2", "esperando 1", "esperando 0", "primeiro"));
}

// --- the writer's retention schedule ---------------------------------------------------

TEST_F(LogStoreTest, RetentionRunsOnTheFirstTickThenEveryMinuteAndAfterASave) {
  std::atomic<double> clock{1000.0};
  LogStoreOptions o;
  o.monotonic = [&] { return clock.load(); };
  auto store = make(std::move(o));
  // The save below logs a record of its own, which the writer stores too.
  const std::string OLD = " WHERE msg LIKE 'velho%'";
  std::int64_t old = now_ms() - 40 * DAY_MS;
  store->write({row(old, 20, "orvantix", "velho 1")});
  store->start();
  EXPECT_TRUE(eventually([&] { return rows_seen(OLD) == 0; }));

  // Within the minute nothing is purged (three ticks' worth of waiting).
  store->write({row(old, 20, "orvantix", "velho 2")});
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  EXPECT_EQ(rows_in_db(OLD), 1);
  // A save makes the next pass due at once.
  store->save_settings(Json::object());
  EXPECT_TRUE(eventually([&] { return rows_seen(OLD) == 0; }));
  // And so does the minute going by.
  store->write({row(old, 20, "orvantix", "velho 3")});
  clock = clock + 61.0;
  EXPECT_TRUE(eventually([&] { return rows_seen(OLD) == 0; }));
  store->stop();
}

// --- groups ---------------------------------------------------------------------

TEST(LogGroups, LoggerNamesMapByWholeDottedPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"orvantix.drivers.modbus", "devices.modbus"},
      {"orvantix.drivers.modbus.rtu", "devices.modbus"},
      {"orvantix.drivers.modbusx", "devices.other"},
      {"orvantix.drivers", "devices.other"},
      {"orvantix.devices", "devices.other"},
      {"orvantix.mqtt", "devices.mqtt"},
      {"orvantix.drivers.simulator", "devices.simulator"},
      {"orvantix.scripts.screen", "scripts"},
      {"orvantix.alarms.history", "alarms"},
      {"orvantix.db.groups", "db"},
      {"orvantix.dbx", "server"},
      {"orvantix.vantbuffer", "db"},
      {"orvantix.ws", "clients"},
      {"orvantix.opcua_server", "opcua_server"},
      {"orvantix", "server"},
      {"orvantix.logs", "server"},
      {"orvantixtools", "external"},
      {"Orvantix.tags", "external"},
      {"root", "external"},
      {"", "external"},
  };
  for (const auto& [logger, group] : cases) EXPECT_EQ(group_of(logger), group) << logger;
}

TEST(LogGroups, DeviceGroupMarks) {
  const std::pair<std::optional<std::string_view>, const char*> cases[] = {
      {"modbus_tcp", "devices.modbus"}, {"modbus_rtu", "devices.modbus"},
      {"modbus_rtu_over_tcp", "devices.modbus"}, {"s7", "devices.s7"},
      {"simulator", "devices.simulator"}, {"opcua", "devices.opcua"},
      {std::nullopt, "devices.modbus"}, {"", "devices.modbus"},
      {"bacnet", "devices.other"}, {"other", "devices.other"},
  };
  for (const auto& [driver, group] : cases) EXPECT_EQ(device_group(driver).ox_group, group);
}

TEST(LogGroups, ExpansionOfRequestedGroups) {
  using V = std::vector<std::string>;
  const V devices = {"devices.ethernetip", "devices.melsec", "devices.modbus", "devices.mqtt",
                     "devices.opcua",      "devices.other",  "devices.s7",     "devices.simulator"};
  EXPECT_EQ(expand_groups({"devices"}), devices);
  EXPECT_EQ(expand_groups({"devices", "devices.s7"}), devices);
  EXPECT_EQ(expand_groups({" tags ", "tags", "alarms", "nothing"}), (V{"alarms", "tags"}));
  EXPECT_EQ(expand_groups({"Tags"}), V{});
  EXPECT_EQ(expand_groups({}), V{});
}

TEST(LogGroups, TreeForTheLogsPage) {
  ox::test::TempDir dir;
  LogDbHandler h;
  LogStoreOptions o;
  o.handler = &h;
  LogStore store(dir / "logs", dir / "logs.json", o);
  Json tree = store.groups_info();
  ASSERT_EQ(tree.size(), 16u);
  EXPECT_EQ(tree[0].dump(), R"({"key":"server","name":"Server","children":[]})");
  EXPECT_EQ(tree[15].dump(), R"({"key":"external","name":"Bibliotecas externas","children":[]})");
  int with_children = 0;
  for (const auto& g : tree) with_children += g["children"].empty() ? 0 : 1;
  EXPECT_EQ(with_children, 1);
  ASSERT_EQ(tree[2]["children"].size(), 8u);
  EXPECT_EQ(tree[2]["children"][0].dump(), R"({"key":"devices.modbus","name":"Modbus"})");
  EXPECT_EQ(tree[2]["children"][7]["key"], "devices.other");
}

// --- retention ------------------------------------------------------------------

TEST_F(LogStoreTest, AgeLimitKeepsTheBoundaryRow) {
  auto store = make();
  std::int64_t now = 1717164187042;
  store->write({row(now - 30 * DAY_MS - 1, 20, "orvantix", "velho"), row(now - 30 * DAY_MS, 20, "orvantix", "limite"),
                row(now, 20, "orvantix", "novo")});
  EXPECT_EQ(store->purge(now), 1);
  Json res = store->query({});
  ASSERT_EQ(res["records"].size(), 2u);
  EXPECT_EQ(res["records"][1]["message"], "limite");
}

TEST_F(LogStoreTest, SizeLimitDeletesTheOldestTenthUntilUnderTheTarget) {
  auto store = make();
  store->save_settings(J(R"({"max_mb": 10})"));
  std::int64_t now = now_ms();
  std::vector<QueuedRow> rows;
  for (int i = 0; i < 25; ++i) rows.push_back(row(now, 20, "orvantix", std::string(500000, 'a' + i % 26)));
  store->write(rows);
  // 25 rows of 0.5 MB against 98 % of 10 MiB: three steps of two rows.
  EXPECT_EQ(store->purge(now), 6);
  EXPECT_EQ(store->cached_count(), 19);
  SQLite::Database raw(db_file().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(raw.execAndGet("SELECT MIN(id) FROM logs").getInt64(), 7);
  EXPECT_EQ(raw.execAndGet("SELECT COUNT(*) FROM logs").getInt64(), 19);
  // The freed pages went back to the file system.
  EXPECT_LT(store->size_bytes(), 11 * 1024 * 1024);
}

TEST_F(LogStoreTest, SizeStepLeavesASingleRow) {
  auto store = make();
  store->save_settings(J(R"({"max_mb": 10})"));
  store->write({row(now_ms(), 20, "orvantix", std::string(11 * 1024 * 1024, 'x'))});
  EXPECT_EQ(store->purge(), 0);
  EXPECT_EQ(rows_in_db(), 1);
}

TEST_F(LogStoreTest, CachedCountFollowsThePass) {
  std::int64_t now = 1717164187042;
  {
    auto store = make();
    std::vector<QueuedRow> rows;
    for (int i = 0; i < 1000; ++i) rows.push_back(row(i < 100 ? now - 31 * DAY_MS : now, 20, "orvantix", "m"));
    store->write(rows);
    EXPECT_EQ(store->cached_count(), std::nullopt);
    EXPECT_EQ(store->stats()["count"], 1000);
    EXPECT_EQ(store->purge(now), 100);
    EXPECT_EQ(store->cached_count(), 900);
    store->write({row(now, 20, "orvantix", "m")});
    EXPECT_EQ(store->cached_count(), 901);
  }
  auto fresh = make();
  fresh->write({row(now - 40 * DAY_MS, 20, "orvantix", "m")});
  EXPECT_EQ(fresh->purge(now), 1);
  EXPECT_EQ(fresh->cached_count(), std::nullopt);  // under the limit: nothing counted
  EXPECT_EQ(fresh->stats()["count"], 901);
}

TEST_F(LogStoreTest, SizeOfTheDatabaseFiles) {
  auto store = make();
  EXPECT_EQ(store->size_bytes(), 0);
  store->write({row(1, 20, "orvantix", "m")});
  std::int64_t expected = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = db_file().string() + suffix;
    if (fs::exists(p)) expected += static_cast<std::int64_t>(fs::file_size(p));
  }
  EXPECT_GT(expected, 0);
  EXPECT_EQ(store->size_bytes(), expected);
}

// --- queries --------------------------------------------------------------------

// A small table whose every query result a brute-force pass can predict.
class LogQueryTest : public LogStoreTest {
 protected:
  struct Row {
    std::int64_t id, t;
    int lv;
    std::string logger, grp, msg;
  };

  void SetUp() override {
    LogStoreTest::SetUp();
    store = make();
    const int levels[] = {10, 20, 30, 40, 50, 25};
    const std::pair<const char*, const char*> loggers[] = {{"orvantix.tags", "tags"},
                                                           {"orvantix.alarms", "alarms"},
                                                           {"orvantix.drivers.s7", "devices.s7"},
                                                           {"orvantix.db.groups", "db"},
                                                           {"http.access", "external"}};
    std::vector<QueuedRow> batch;
    for (int i = 0; i < 40; ++i) {
      Row r{i + 1, BASE + i * 1000, levels[i % 6], loggers[i % 5].first, loggers[i % 5].second,
            "msg " + std::to_string(i)};
      if (i % 7 == 0) r.msg += " Falha 50% no_io!";
      if (i % 9 == 0) r.msg += " válvula";
      rows.push_back(r);
      batch.push_back(row(r.t, r.lv, r.logger, r.msg));
    }
    store->write(batch);
  }

  static bool contains_ci(const std::string& hay, const std::string& needle) {
    auto lower = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    return lower(hay).find(lower(needle)) != std::string::npos;
  }

  // The expected answer, computed row by row.
  Json expected(const LogQuery& q, std::int64_t limit) {
    auto in_range = [&](const Row& r) { return (!q.start || r.t >= *q.start) && (!q.end || r.t <= *q.end); };
    auto level_ok = [&](const Row& r) {
      if (!q.levels) return true;
      for (const auto& n : *q.levels) {
        if (level_number(n) == r.lv) return true;
      }
      return false;
    };
    auto group_ok = [&](const Row& r) {
      if (!q.groups) return true;
      auto keys = expand_groups(*q.groups);
      return std::find(keys.begin(), keys.end(), r.grp) != keys.end();
    };
    std::string search = q.search;
    auto text_ok = [&](const Row& r) {
      return search.empty() || contains_ci(r.msg, search) || contains_ci(r.logger, search);
    };
    Json recs = Json::array();
    bool more = false;
    std::int64_t total = 0, in_period = 0;
    std::map<std::string, std::int64_t> lv_counts, grp_counts;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      const Row& r = *it;
      bool page = (!q.before_id || *q.before_id == 0 || r.id < *q.before_id) &&
                  (!q.after_id || *q.after_id == 0 || r.id > *q.after_id);
      bool all = in_range(r) && level_ok(r) && group_ok(r) && text_ok(r);
      if (all && page) {
        if (static_cast<std::int64_t>(recs.size()) < limit) {
          recs.push_back(r.id);
        } else {
          more = true;
        }
      }
      if (in_range(r)) ++in_period;
      if (all) ++total;
      if (in_range(r) && group_ok(r) && text_ok(r)) ++lv_counts[level_text(r.lv)];
      if (in_range(r) && level_ok(r) && text_ok(r)) ++grp_counts[r.grp];
    }
    Json out = Json::object();
    out["more"] = more;
    out["ids"] = recs;
    out["total"] = total;
    out["in_period"] = in_period;
    out["levels"] = lv_counts;
    out["groups"] = grp_counts;
    return out;
  }

  static Json comparable(const Json& res) {
    Json out = Json::object();
    out["more"] = res["more"];
    Json ids = Json::array();
    for (const auto& r : res["records"]) ids.push_back(r["id"]);
    out["ids"] = ids;
    out["total"] = res["total"];
    out["in_period"] = res["in_period"];
    std::map<std::string, std::int64_t> lv = res["levels"], grp = res["groups"];
    out["levels"] = lv;
    out["groups"] = grp;
    return out;
  }

  static constexpr std::int64_t BASE = 1717164187000;
  std::unique_ptr<LogStore> store;
  std::vector<Row> rows;
};

TEST_F(LogQueryTest, FiltersAndCountsMatchARowByRowAnswer) {
  using V = std::vector<std::string>;
  std::vector<LogQuery> cases;
  cases.push_back(LogQuery{});
  cases.push_back(Q([&](LogQuery& q) { q.start = BASE + 5000; q.end = BASE + 30000; }));
  cases.push_back(Q([&](LogQuery& q) { q.levels = V{"ERROR", "WARNING"}; }));
  cases.push_back(Q([&](LogQuery& q) { q.levels = V{"ERROR", "error"}; }));
  cases.push_back(Q([&](LogQuery& q) { q.levels = V{}; }));
  cases.push_back(Q([&](LogQuery& q) { q.groups = V{"devices"}; }));
  cases.push_back(Q([&](LogQuery& q) { q.groups = V{}; }));
  cases.push_back(Q([&](LogQuery& q) { q.levels = V{"INFO"}; q.groups = V{"tags", "db"}; }));
  cases.push_back(Q([&](LogQuery& q) { q.levels = V{"ERROR"}; q.groups = V{"alarms"}; }));
  cases.push_back(Q([&](LogQuery& q) { q.start = BASE + 3000; q.groups = V{"devices", "external"}; q.before_id = 35; q.after_id = 4; }));
  cases.push_back(Q([&](LogQuery& q) { q.start = 0; }));
  // Searches: the same filters through the four counting statements.
  cases.push_back(Q([&](LogQuery& q) { q.search = "falha 50%"; }));
  cases.push_back(Q([&](LogQuery& q) { q.search = "_"; }));
  cases.push_back(Q([&](LogQuery& q) { q.search = "!"; }));
  cases.push_back(Q([&](LogQuery& q) { q.search = "%"; }));
  cases.push_back(Q([&](LogQuery& q) { q.search = "VÁLVULA"; }));  // accented letters match only as written
  cases.push_back(Q([&](LogQuery& q) { q.search = "válvula"; }));
  cases.push_back(Q([&](LogQuery& q) { q.search = "S7"; }));
  cases.push_back(Q([&](LogQuery& q) { q.start = BASE + 10000; q.levels = V{"ERROR", "DEBUG"}; q.search = "msg"; }));
  cases.push_back(Q([&](LogQuery& q) { q.groups = V{"tags"}; q.search = "msg 1"; }));
  for (auto& q : cases) {
    for (std::int64_t limit : {500, 3}) {
      q.limit = limit;
      Json res = store->query(q);
      ASSERT_TRUE(res.contains("total"));
      EXPECT_EQ(comparable(res), expected(q, limit)) << "search=" << q.search << " limit=" << limit;
      EXPECT_EQ(res["last_id"], 40);
    }
  }
}

TEST_F(LogQueryTest, SearchOfBlanksIsNoSearchAndWildcardsAreLiteral) {
  LogQuery q;
  q.search = "   ";
  EXPECT_EQ(comparable(store->query(q)), expected(LogQuery{}, 500));
  q.search = "50%";
  Json res = store->query(q);
  EXPECT_EQ(res["total"], 6);  // i = 0, 7, 14, 21, 28, 35
  q.search = "5_%";
  EXPECT_EQ(store->query(q)["total"], 0);

  WhereClause w = LogStore::where(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "a!b%c_d");
  EXPECT_EQ(w.sql, " WHERE (msg LIKE ? ESCAPE '!' OR logger LIKE ? ESCAPE '!')");
  ASSERT_EQ(w.values.size(), 2u);
  EXPECT_EQ(std::get<std::string>(w.values[0]), "%a!!b!%c!_d%");
}

TEST_F(LogQueryTest, RecordShapeAndLevelsWithoutName) {
  LogQuery q;
  q.limit = 1;
  q.counts = false;
  q.levels = std::vector<std::string>{"INFO"};
  Json res = store->query(q);
  EXPECT_EQ(res.size(), 3u);  // more, records, last_id
  EXPECT_EQ(res["records"][0].dump(),
            R"({"id":38,"time":1717164224.0,"level":"INFO","logger":"orvantix.drivers.s7","group":"devices.s7","message":"msg 37"})");
  q.levels.reset();
  q.before_id = 7;
  q.counts = true;
  res = store->query(q);
  EXPECT_EQ(res["records"][0]["level"], "25");
  EXPECT_EQ(res["levels"]["25"], 6);
  std::vector<std::string> keys;
  for (auto& [k, v] : res.items()) keys.push_back(k);
  EXPECT_THAT(keys, testing::ElementsAre("more", "records", "last_id", "total", "in_period", "levels", "groups"));
}

TEST_F(LogQueryTest, LimitIsBounded) {
  std::vector<QueuedRow> batch;
  for (int i = 0; i < 5000; ++i) batch.push_back(row(BASE, 20, "orvantix", "mais"));
  store->write(batch);
  struct Case {
    std::optional<std::int64_t> limit;
    std::size_t returned;
  };
  const Case cases[] = {{std::nullopt, 500}, {0, 500}, {-5, 1}, {6000, 5000}, {5040, 5000}, {5041, 5000}};
  for (const auto& c : cases) {
    LogQuery q;
    q.limit = c.limit;
    q.counts = false;
    Json res = store->query(q);
    EXPECT_EQ(res["records"].size(), c.returned);
    EXPECT_TRUE(res["more"]);
  }
}

TEST_F(LogQueryTest, PagesByIdDoNotOverlap) {
  LogQuery q;
  q.limit = 15;
  Json first = store->query(q);
  q.before_id = first["records"].back()["id"].get<std::int64_t>();
  Json second = store->query(q);
  EXPECT_EQ(first["records"].back()["id"], 26);
  EXPECT_EQ(second["records"][0]["id"], 25);
  EXPECT_EQ(second["records"].size(), 15u);
  EXPECT_TRUE(second["more"]);
  // after_id with more newer records than the limit: the newest come back.
  LogQuery newer;
  newer.after_id = 20;
  newer.limit = 5;
  Json res = store->query(newer);
  EXPECT_EQ(res["records"][0]["id"], 40);
  EXPECT_EQ(res["records"][4]["id"], 36);
  EXPECT_TRUE(res["more"]);
}

TEST_F(LogStoreTest, EmptyTableAnswers) {
  auto store = make();
  Json res = store->query({});
  EXPECT_EQ(res.dump(), R"({"more":false,"records":[],"last_id":0,"total":0,"in_period":0,"levels":{},"groups":{}})");
  Json st = store->stats();
  std::vector<std::string> keys;
  for (auto& [k, v] : st.items()) keys.push_back(k);
  EXPECT_THAT(keys, testing::ElementsAre("days", "max_mb", "bytes", "count", "first", "days_stored", "today",
                                         "errors_today", "file", "dropped", "level", "external", "lost"));
  EXPECT_EQ(st["count"], 0);
  EXPECT_TRUE(st["first"].is_null());
  EXPECT_EQ(st["days_stored"].dump(), "0");
  EXPECT_EQ(st["today"], 0);
  EXPECT_EQ(st["errors_today"], 0);
  EXPECT_TRUE(st["external"].is_null());
  EXPECT_EQ(st["file"], db_file().string());
  EXPECT_EQ(st["level"], "DEBUG");
}

TEST_F(LogStoreTest, StatisticsCountTodayFromLocalMidnight) {
  auto store = make();
  std::time_t now_s = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now_s, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::int64_t midnight = static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
  std::int64_t first = now_ms() - 36 * 3600 * 1000;  // a day and a half ago
  store->write({row(first, 50, "orvantix", "antigo"), row(midnight - 1, 40, "orvantix", "ontem"),
                row(midnight, 40, "orvantix", "meia-noite"), row(midnight + 5, 20, "orvantix", "hoje"),
                row(midnight + 6, 50, "orvantix", "crítico")});
  handler->put_nowait(row(midnight + 7, 10, "orvantix", "na fila"));
  Json st = store->stats();
  EXPECT_EQ(st["count"], 6);
  EXPECT_EQ(st["today"], 4);
  EXPECT_EQ(st["errors_today"], 2);
  EXPECT_DOUBLE_EQ(st["first"].get<double>(), static_cast<double>(first) / 1000.0);
  EXPECT_DOUBLE_EQ(st["days_stored"].get<double>(), 1.5);
  EXPECT_EQ(st["bytes"], store->size_bytes());
}

TEST_F(LogStoreTest, ClearRemovesEverythingAndLeavesItsOwnWarning) {
  auto store = make();
  std::vector<QueuedRow> rows(1234, row(1, 20, "orvantix.tags", "m"));
  store->write(rows);
  EXPECT_EQ(store->clear(), 1234);
  EXPECT_EQ(store->cached_count(), 0);
  Json res = store->query({});
  ASSERT_EQ(res["records"].size(), 1u);
  EXPECT_EQ(res["records"][0]["id"], 1235);
  EXPECT_EQ(res["records"][0]["level"], "WARNING");
  EXPECT_EQ(res["records"][0]["logger"], "orvantix.logs");
  EXPECT_EQ(res["records"][0]["message"], "logs: 1234 mensagem(ns) apagada(s) pelo usuário");
  EXPECT_EQ(store->clear(), 1);
}

// --- the whole road of a record ------------------------------------------------------

TEST(LogRoad, RecordReachesConsoleFileRingAndStore) {
  RootGuard guard;
  ox::test::TempDir root;
  testing::internal::CaptureStderr();
  lg::setup_logging("INFO", root.path());
  attach_db_handler();
  attach_db_handler();
  EXPECT_EQ(lg::root().handlers().size(), 4u);
  EXPECT_EQ(lg::root().handlers().back().get(), &HANDLER);
  HANDLER.take(HANDLER.maxsize());  // what earlier tests left in the process's queue

  LogStore store(root / "data/logs", root / "data/logs.json");
  lg::get("orvantix.tags").info("tag {} criada", "[default]Motor");
  std::string console = testing::internal::GetCapturedStderr();
  EXPECT_THAT(console, testing::HasSubstr("[INFO] orvantix.tags: tag [default]Motor criada\n"));
  EXPECT_THAT(ox::test::read_file(root / "logs/orvantix.log"),
              testing::HasSubstr("[INFO] orvantix.tags: tag [default]Motor criada\n"));
  EXPECT_EQ(lg::MEMORY.records().back().message, "tag [default]Motor criada");
  EXPECT_EQ(store.flush(), 1);
  Json rec = store.query({})["records"][0];
  EXPECT_EQ(rec["group"], "tags");
  EXPECT_EQ(rec["message"], "tag [default]Motor criada");
  EXPECT_TRUE(fs::exists(root / "data/logs/logs.db"));
}

}  // namespace
