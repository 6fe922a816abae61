#include "orvantix/logstore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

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

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace lg = ox::log;
using namespace ox::logstore;

constexpr std::int64_t DAY_MS = 86400000;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json J(const char* text) { return Json::parse(text); }

class RootGuard {
 public:
  RootGuard() : handlers_(lg::root().handlers()), level_(lg::root().level()) {}
  ~RootGuard() {
    lg::root().clear_handlers();
    for (auto& h : handlers_) lg::root().add_handler(h);
    lg::root().set_level(level_);
  }

 private:
  std::vector<std::shared_ptr<lg::Handler>> handlers_;
  int level_;
};

struct Capture : lg::Handler {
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

int threads_named(const std::string& name) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  closedir(d);
  return n;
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

  std::int64_t rows_in_db() {
    SQLite::Database raw(db_file().string(), SQLite::OPEN_READONLY);
    return raw.execAndGet("SELECT COUNT(*) FROM logs").getInt64();
  }

  ox::test::TempDir dir;
  RootGuard guard;
  std::shared_ptr<LogDbHandler> handler = std::make_shared<LogDbHandler>(50000);
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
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
  EXPECT_EQ(q.msg.substr(19990, 21), "\nstd::runtime_error: ");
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
  EXPECT_EQ(threads_named("orvantix-logs"), 1);
  lg::get("orvantix.tags").info("pelo gravador");
  EXPECT_TRUE(eventually([&] { return fs::exists(db_file()) && rows_in_db() == 1; }));
  store->stop();
  EXPECT_FALSE(store->running());
  EXPECT_EQ(threads_named("orvantix-logs"), 0);
  // Records logged after stop wait in the queue for the next writer.
  lg::get("orvantix.tags").info("depois do stop");
  EXPECT_EQ(handler->qsize(), 1u);
  store->start();
  EXPECT_TRUE(eventually([&] { return rows_in_db() == 2; }));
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

}  // namespace
