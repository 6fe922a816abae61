#include "orvantix/config/factory_reset.hpp"

#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "tests/config/fixture.hpp"

namespace fs = std::filesystem;

namespace ox::test {
namespace {

// The installation lives in <tmp>/inst, so that its parent is a folder of the
// test's own, safe to offer to a reset that must refuse it.
class FactoryResetTest : public ::testing::Test {
 protected:
  FactoryResetTest() : base_(fs::canonical(tmp_.path())), root_(base_ / "inst") {
    fs::create_directories(root_);
    config::set_root_dir(root_);
    guard_.program_dir = root_ / "bin";
    guard_.home = base_ / "home";
  }
  ~FactoryResetTest() override { config::set_root_dir({}); }

  fs::path put(std::string_view rel, std::string_view content = "x") const {
    return tmp_.write("inst/" + std::string(rel), content);
  }
  Json load(std::string_view server_json) const {
    put("config/server.json", server_json);
    return config::load_config();
  }
  void mark(std::string_view content = R"({"by": "ana", "at": 1736942400.5})") const {
    put("config/factory_reset.pending", content);
  }
  std::optional<Json> apply(const Json& cfg) const {
    return config::factory_reset::apply_pending(cfg, resolve_, guard_);
  }
  bool empty_folder(std::string_view rel) const {
    return fs::is_directory(root_ / rel) && fs::is_empty(root_ / rel);
  }

  TempDir tmp_;
  fs::path base_;
  fs::path root_;
  config::factory_reset::Protected guard_;
  config::Resolve resolve_ = [](const fs::path& p) { return config::resolve(p); };
};

TEST_F(FactoryResetTest, ResetEmptiesTheDataAndKeepsTheListeningSettings) {
  Json cfg = load(R"({"http_port": 9000, "log_level": "DEBUG"})");
  put("data/tags.json");
  put("data/users.json");
  put("data/history/TagHistoryProfile1/2025-01.db");
  put("projects/Demo/project.json");
  put("projects/Outro/project.json");
  fs::create_directories(root_ / "logs");
  put("backup/orvantix_20250101.oxbak", "archive");
  mark();
  LogCapture logs;

  auto result = apply(cfg);

  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump(), R"({"by":"ana","removed":5})");
  EXPECT_EQ(read_file(root_ / "config" / "server.json"),
            "{\n  \"bind\": \"0.0.0.0\",\n  \"http_port\": 9000\n}\n");
  EXPECT_FALSE(fs::exists(root_ / "config" / "factory_reset.pending"));
  EXPECT_TRUE(empty_folder("data"));
  EXPECT_TRUE(empty_folder("projects"));
  EXPECT_TRUE(empty_folder("logs"));
  EXPECT_EQ(read_file(root_ / "backup" / "orvantix_20250101.oxbak"), "archive");
  EXPECT_EQ(messages_of(logs, "orvantix", log::WARNING),
            std::vector<std::string>{
                "Orvantix voltou à instalação de fábrica (pedido de ana): 5 item(ns) apagado(s)"});
  // The next start takes the defaults again, but for the kept port.
  Json fresh = config::load_config();
  EXPECT_EQ(fresh["http_port"], 9000);
  EXPECT_EQ(fresh["log_level"], "INFO");
}

TEST_F(FactoryResetTest, MarkerContentOnlyNamesTheRequester) {
  struct Case {
    const char* content;
    const char* by;
  };
  for (const Case& c : {Case{"zz", ""}, Case{"", ""}, Case{"[1]", ""}, Case{R"({"at": 2})", ""},
                        Case{R"({"by": "José", "at": 1.5})", "José"}}) {
    SCOPED_TRACE(c.content);
    Json cfg = load("{}");
    mark(c.content);
    LogCapture logs;
    auto result = apply(cfg);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["by"], c.by);
    EXPECT_EQ(messages_of(logs, "orvantix", log::WARNING),
              std::vector<std::string>{"Orvantix voltou à instalação de fábrica (pedido de " +
                                       std::string(*c.by ? c.by : "?") +
                                       "): 0 item(ns) apagado(s)"});
  }
}

TEST_F(FactoryResetTest, NoMarkerNoReset) {
  Json cfg = load(R"({"http_port": 9000})");
  put("data/tags.json");
  fs::create_directories(root_ / "config" / "factory_reset.pending");  // a folder is no marker
  LogCapture logs;
  EXPECT_EQ(apply(cfg), std::nullopt);
  fs::remove(root_ / "config" / "factory_reset.pending");
  EXPECT_EQ(apply(cfg), std::nullopt);
  EXPECT_TRUE(fs::exists(root_ / "data" / "tags.json"));
  EXPECT_EQ(read_file(root_ / "config" / "server.json"), R"({"http_port": 9000})");
  EXPECT_EQ(logs.records().size(), 0u);
}

TEST_F(FactoryResetTest, BackupFolderIsSparedWhereverItLies) {
  struct Case {
    const char* settings;
    std::vector<const char*> kept;   // still there afterwards
    std::vector<const char*> gone;   // removed
  };
  const Case cases[] = {
      {R"({"backup_dir": "data/backup"})", {"data/backup/a.oxbak"}, {"data/tags.json"}},
      {R"({"backup_dir": "projects/bk"})", {"projects/bk/a.oxbak", "projects/Demo/project.json"},
       {"data/tags.json"}},
      {R"({"backup_dir": "bk", "projects_dir": "bk/projects"})", {"bk/a.oxbak"},
       {"bk/projects/Demo/project.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    fs::remove_all(root_);
    Json cfg = load(c.settings);
    for (auto rel : c.kept) put(rel);
    for (auto rel : c.gone) put(rel);
    mark();
    ASSERT_TRUE(apply(cfg));
    for (auto rel : c.kept) EXPECT_TRUE(fs::exists(root_ / rel)) << rel;
    for (auto rel : c.gone) EXPECT_FALSE(fs::exists(root_ / rel)) << rel;
  }
}

TEST_F(FactoryResetTest, LinksAreRemovedNotFollowed) {
  Json cfg = load("{}");
  put("data/tags.json");
  fs::create_directories(base_ / "keep");
  std::ofstream(base_ / "keep" / "precious.txt") << "x";
  fs::create_directory_symlink(base_ / "keep", root_ / "data" / "link");
  fs::create_symlink(base_ / "nowhere", root_ / "data" / "dangling");
  mark();
  auto result = apply(cfg);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["removed"], 3);
  EXPECT_TRUE(empty_folder("data"));
  EXPECT_TRUE(fs::exists(base_ / "keep" / "precious.txt"));
}

TEST_F(FactoryResetTest, OtherConfiguredPathsAreRemovedOnlyInsideTheInstallation) {
  fs::create_directories(base_ / "elsewhere" / "data");
  std::ofstream(base_ / "elsewhere" / "data" / "tags.json") << "[]";
  std::ofstream(base_ / "elsewhere" / "db.json") << "[]";
  const std::string outside_data = (base_ / "elsewhere" / "data").string();
  const std::string outside_db = (base_ / "elsewhere" / "db.json").string();
  Json cfg = load(R"({"local_data_dir": ")" + outside_data + R"(", "databases_file": ")" +
                  outside_db + R"(", "extra_file": "stuff/x.json", "scripts_dir": ".",
                      "history_dir": "hist", "bind": "127.0.0.1"})");
  put("stuff/x.json");
  put("hist/TagHistoryProfile1/2025-01.db");
  put("data/left.json");  // the default data folder is no longer the data folder
  mark();

  auto result = apply(cfg);
  ASSERT_TRUE(result);
  EXPECT_TRUE(fs::is_empty(outside_data));   // the data folder is emptied wherever it lies
  EXPECT_TRUE(fs::exists(outside_db));        // a path outside the installation stays
  EXPECT_FALSE(fs::exists(root_ / "stuff" / "x.json"));
  EXPECT_FALSE(fs::exists(root_ / "hist"));
  EXPECT_TRUE(fs::exists(root_ / "data" / "left.json"));
  EXPECT_TRUE(fs::exists(root_ / "config"));
  EXPECT_EQ((*result)["removed"], 3);
  // Moved storage paths with a default survive; the others take their defaults.
  Json saved = json::parse(read_file(root_ / "config" / "server.json"));
  Json expected = Json::object();
  expected["bind"] = "127.0.0.1";
  expected["http_port"] = 8090;
  expected["history_dir"] = "hist";
  expected["databases_file"] = outside_db;
  expected["scripts_dir"] = ".";
  expected["local_data_dir"] = outside_data;
  EXPECT_EQ(saved.dump(), expected.dump());
}

TEST_F(FactoryResetTest, ProtectedFoldersRefuseTheWholeReset) {
  struct Case {
    std::string settings;
    std::string program_dir;  // relative to the installation; empty: the fixture's
  };
  const std::string home = (base_ / "home").string();
  const Case cases[] = {
      {R"({"local_data_dir": "."})", ""},                 // the installation itself
      {R"({"local_data_dir": ".."})", ""},                // an ancestor
      {R"({"local_data_dir": ")" + home + R"("})", ""},   // the user's home
      {R"({"local_data_dir": "app"})", "app/bin"},        // holds the program
      {R"({"local_data_dir": "config"})", ""},            // is the configuration folder
      {R"({"scripts_dir": "app"})", "app"},               // a removed path that is the program
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    fs::remove_all(base_);
    fs::create_directories(root_);
    Json cfg = load(c.settings);
    if (!c.program_dir.empty()) guard_.program_dir = root_ / c.program_dir;
    put("app/bin/orvantix", "program");
    put("data/tags.json", "[]");
    tmp_.write("home/notes.txt", "mine");
    tmp_.write("beside.txt", "mine");
    mark();
    LogCapture logs;

    EXPECT_EQ(apply(cfg), std::nullopt);

    EXPECT_TRUE(fs::exists(root_ / "config" / "factory_reset.pending"));
    EXPECT_TRUE(fs::exists(root_ / "app" / "bin" / "orvantix"));
    EXPECT_TRUE(fs::exists(root_ / "data" / "tags.json"));
    EXPECT_TRUE(fs::exists(base_ / "home" / "notes.txt"));
    EXPECT_TRUE(fs::exists(base_ / "beside.txt"));
    EXPECT_EQ(read_file(root_ / "config" / "server.json"), c.settings);
    EXPECT_FALSE(messages_of(logs, "orvantix", log::ERROR).empty());
    guard_.program_dir = root_ / "bin";
  }
}

TEST_F(FactoryResetTest, TheOpenLogFileSurvives) {
  Json cfg = load("{}");
  put("logs/orvantix.log.1", "old run");
  std::ofstream open_log(root_ / "logs" / "orvantix.log");
  open_log << "this run\n" << std::flush;
  mark();
  auto result = apply(cfg);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["removed"], 1);
  EXPECT_FALSE(fs::exists(root_ / "logs" / "orvantix.log.1"));
  open_log << "after the reset\n" << std::flush;
  EXPECT_EQ(read_file(root_ / "logs" / "orvantix.log"), "this run\nafter the reset\n");
}

TEST_F(FactoryResetTest, RequestWritesOneLineAndTheLastRequesterWins) {
  Json cfg = config::load_config();
  config::factory_reset::request(cfg, "ana", at_seconds(1736942400));
  config::factory_reset::request(cfg, "José", std::chrono::system_clock::now());
  const fs::path marker = root_ / "config" / "factory_reset.pending";
  EXPECT_EQ(config::factory_reset::mark_path(cfg), marker);
  const std::string text = read_file(marker);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"by": "José", "at": [0-9]+\.[0-9]+\})")))
      << text;
  auto result = apply(cfg);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["by"], "José");
}

TEST_F(FactoryResetTest, MarkerLiesBesideTheConfigurationInUse) {
  Json cfg = config::load_config(root_ / "etc" / "orv.json");
  EXPECT_EQ(config::factory_reset::mark_path(cfg), root_ / "etc" / "factory_reset.pending");
  cfg.erase("_path");
  EXPECT_EQ(config::factory_reset::mark_path(cfg), root_ / "config" / "factory_reset.pending");
}

TEST_F(FactoryResetTest, InsideFollowsLinks) {
  fs::create_directories(root_ / "a" / "b");
  fs::create_directories(base_ / "out");
  fs::create_directory_symlink(base_ / "out", root_ / "l");
  fs::create_directory_symlink(root_ / "a", base_ / "back");
  struct Case {
    fs::path p;
    fs::path r;
    bool inside;
  };
  for (const Case& c : {Case{root_ / "a" / "b", root_, true}, Case{root_, root_, true},
                        Case{root_ / "a" / ".." / ".." / "x", root_, false},
                        Case{root_ / "l", root_, false}, Case{base_ / "back" / "b", root_, true},
                        Case{root_, root_ / "a", false}, Case{root_ / "missing", root_, true}}) {
    EXPECT_EQ(config::factory_reset::inside(c.p, c.r), c.inside) << c.p << " in " << c.r;
  }
}

}  // namespace
}  // namespace ox::test
