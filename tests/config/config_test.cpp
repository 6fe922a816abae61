#include "orvantix/config/config.hpp"

#include <nlohmann/json.hpp>

#include "orvantix/base/error.hpp"
#include "orvantix/base/features.hpp"
#include "orvantix/tags/engine.hpp"
#include "tests/config/fixture.hpp"

namespace fs = std::filesystem;

namespace ox::test {
namespace {

using ConfigTest = RootTest;

Json parse(std::string_view text) { return json::parse(text); }

TEST_F(ConfigTest, RootIsTheParentOfTheProgramFolder) {
  config::set_root_dir({});
  EXPECT_EQ(config::ROOT_DIR(), config::program_dir().parent_path());
  EXPECT_EQ(config::program_dir(), fs::canonical("/proc/self/exe").parent_path());
  config::set_root_dir(root());
  EXPECT_EQ(config::ROOT_DIR(), root());
}

TEST_F(ConfigTest, WithoutAFileTheRecordIsTheDefaultsPlusItsPath) {
  for (const fs::path& arg : {fs::path(), fs::path("")}) {
    Json cfg = config::load_config(arg);
    Json expected = config::DEFAULTS();
    expected["_path"] = (root() / "config" / "server.json").string();
    EXPECT_EQ(cfg.dump(), expected.dump());  // same keys in the same order
  }
  EXPECT_EQ(config::DEFAULTS().size(), 32u);
  EXPECT_FALSE(fs::exists(root() / "config"));
}

TEST_F(ConfigTest, FileKeysReplaceDefaultsWholeAndModulesIsDropped) {
  auto file = write("cfg/my.json",
                    R"({"http_port": 9000, "scan_classes": {"X": 5}, "modules": ["a"],
                        "history_dir": "/srv/history"})");
  Json cfg = config::load_config(file);
  EXPECT_EQ(cfg["http_port"], 9000);
  EXPECT_EQ(cfg["scan_classes"], parse(R"({"X": 5})"));
  EXPECT_FALSE(cfg.contains("modules"));
  EXPECT_EQ(cfg["history_dir"], "/srv/history");
  EXPECT_EQ(cfg["bind"], "0.0.0.0");
  EXPECT_EQ(cfg["_path"], file.string());
  EXPECT_EQ(cfg.size(), 33u);

  // The record is a copy: changing it leaves the defaults alone.
  cfg["scan_classes"]["Y"] = 1;
  Json fresh = config::load_config();
  fresh["scan_classes"]["Rapida"] = 1;
  EXPECT_EQ(config::DEFAULTS()["scan_classes"], parse(R"({"Rapida": 250, "Normal": 1000, "Lenta": 10000})"));
}

TEST_F(ConfigTest, UnreadableContentIsAnError) {
  struct Case {
    const char* content;
    bool parse_error;
  };
  for (const Case& c : {Case{"{\"http_port\": ", true}, Case{"", true}, Case{"[]", false},
                        Case{"null", false}, Case{"\"x\"", false}}) {
    SCOPED_TRACE(c.content);
    write("config/server.json", c.content);
    if (c.parse_error) {
      EXPECT_THROW(config::load_config(), json::ParseError);
    } else {
      try {
        config::load_config();
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), "bad_value");
      }
    }
  }
}

TEST_F(ConfigTest, ResolveJoinsRelativePathsToTheRoot) {
  EXPECT_EQ(config::resolve("data/devices.json"), root() / "data" / "devices.json");
  EXPECT_EQ(config::resolve("/srv/x.json"), fs::path("/srv/x.json"));
}

TEST_F(ConfigTest, TagDefinitionsAreReadAsTheyAre) {
  Json cfg = config::load_config();
  EXPECT_EQ(config::load_tag_defs(cfg), Json::array());
  write("data/tags.json", R"([{"path": "b", "kind": "memory"}, {"path": "A"}])");
  EXPECT_EQ(config::load_tag_defs(cfg).dump(), R"([{"path":"b","kind":"memory"},{"path":"A"}])");
  cfg["tags_file"] = (root() / "other.json").string();
  write("other.json", "[1");
  EXPECT_THROW(config::load_tag_defs(cfg), json::ParseError);
}

constexpr std::string_view kDefaultLayout = R"({
  "bind": "0.0.0.0",
  "http_port": 8090,
  "batch_ms": 100,
  "log_level": "INFO",
  "tags_file": "data/tags.json",
  "projects_dir": "projects",
  "users_file": "data/users.json",
  "roles_file": "data/roles.json",
  "auth_enabled": true,
  "session_hours": 8,
  "scan_classes": {
    "Rapida": 250,
    "Normal": 1000,
    "Lenta": 10000
  },
  "devices_file": "data/devices.json",
  "local_data_dir": "data",
  "tag_history_collections_file": "data/tag_history_collections.json",
  "history_dir": "data/history",
  "alarms_state_file": "data/alarms_state.json",
  "alarm_history_collections_file": "data/alarm_history_collections.json",
  "alarm_status_collections_file": "data/alarm_status_collections.json",
  "alarm_history_dir": "data/alarm_history",
  "notes_db": "data/notes/notes.db",
  "trend_scenarios_dir": "data/trend_scenarios",
  "library_dir": "data/library",
  "tag_collections_file": "data/tag_collections.json",
  "opcua_server_file": "data/opcua_server.json",
  "modbus_server_file": "data/modbus_server.json",
  "modbus_slave_file": "data/modbus_slave.json",
  "databases_file": "data/databases.json",
  "vantbuffer_dir": "data/vantbuffer",
  "scripts_dir": "data/scripts",
  "vantlink_file": "data/vantlink.json",
  "backup_dir": "backup",
  "backup_settings_file": "data/backup.json",
  "nome": "Estação Três"
}
)";

TEST_F(ConfigTest, SaveWritesTheExactLayoutWithTheUsualKeysFirst) {
  LogCapture logs;
  Json cfg = config::load_config();
  cfg["nome"] = "Estação Três";
  tags::TagEngine engine(cfg["scan_classes"]);
  config::save_config(cfg, engine.scan_classes);
  const fs::path file = root() / "config" / "server.json";
  EXPECT_EQ(read("config/server.json"), kDefaultLayout);
  EXPECT_FALSE(fs::exists(root() / "config" / "backup"));  // nothing to copy yet
  EXPECT_FALSE(fs::exists(root() / "config" / "server.json.tmp"));
  EXPECT_EQ(messages_of(logs, "orvantix.store", log::INFO),
            std::vector<std::string>{"configuração salva em " + file.string()});
}

TEST_F(ConfigTest, SaveKeepsEverySettingAndTakesTheEnginesScanClasses) {
  // A file with keys outside the usual list, in another order.
  write("config/server.json",
        R"({"history_dir": "/srv/history", "log_level": "DEBUG", "http_port": 9000,
            "logs_dir": "/srv/logs"})");
  Json cfg = config::load_config();
  Json classes = parse(R"({"Lenta": 10000, "Rapida": 100})");
  tags::TagEngine engine(classes);
  config::save_config(cfg, engine.scan_classes);

  Json saved = parse(read("config/server.json"));
  EXPECT_FALSE(saved.contains("_path"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : saved.items()) keys.push_back(k);
  std::vector<std::string> first(keys.begin(), keys.begin() + 13);
  EXPECT_EQ(first, std::vector<std::string>(config::CONFIG_KEYS.begin(), config::CONFIG_KEYS.end()));
  EXPECT_EQ(saved["scan_classes"].dump(), R"({"Lenta":10000,"Rapida":100})");
  EXPECT_EQ(cfg["scan_classes"], saved["scan_classes"]);

  Json again = config::load_config();
  EXPECT_EQ(again["history_dir"], "/srv/history");
  EXPECT_EQ(again["logs_dir"], "/srv/logs");
  EXPECT_EQ(again["http_port"], 9000);
  EXPECT_EQ(again["log_level"], "DEBUG");
}

TEST_F(ConfigTest, SaveKeepsACopyOfThePreviousFile) {
  const std::string old = "{\"http_port\": 9000}\n";
  auto file = write("config/server.json", old);
  set_mtime(file, 1700000000);
  Json cfg = config::load_config();
  tags::TagEngine engine(cfg["scan_classes"]);
  const auto now = at_seconds(1736942400);
  config::save_config(cfg, engine.scan_classes, now);
  const fs::path copy =
      root() / "config" / "backup" / ("server_" + local_stamp(now, "%Y%m%d_%H%M%S") + ".json");
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_EQ(read_file(copy), old);
  EXPECT_EQ(stat_of(copy).st_mtim.tv_sec, 1700000000);
}

TEST_F(ConfigTest, FailedSaveLeavesThePreviousFile) {
  const std::string old = "{\"http_port\": 9000}\n";
  write("config/server.json", old);
  fs::create_directories(root() / "config" / "server.json.tmp");  // the write cannot start
  Json cfg = config::load_config();
  tags::TagEngine engine(cfg["scan_classes"]);
  EXPECT_THROW(config::save_config(cfg, engine.scan_classes), fs::filesystem_error);
  EXPECT_EQ(read("config/server.json"), old);
}

TEST(Features, OnlyAZeroTurnsTheAiFunctionsOff) {
  struct Case {
    const char* value;  // nullptr: not set
    bool on;
  };
  const char* before = std::getenv("ORVANTIX_CRIAR_COM_IA");
  std::string saved = before ? before : "";
  for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"0", false},
                        Case{" 0\n", false}, Case{"00", true}, Case{"não", true},
                        Case{"1", true}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("ORVANTIX_CRIAR_COM_IA", c.value, 1);
    } else {
      unsetenv("ORVANTIX_CRIAR_COM_IA");
    }
    EXPECT_EQ(features::criar_com_ia(), c.on);
    EXPECT_EQ(features::listing().dump(), c.on ? R"({"criar_com_ia":true})"
                                               : R"({"criar_com_ia":false})");
  }
  if (before) {
    setenv("ORVANTIX_CRIAR_COM_IA", saved.c_str(), 1);
  } else {
    unsetenv("ORVANTIX_CRIAR_COM_IA");
  }
}

}  // namespace
}  // namespace ox::test
