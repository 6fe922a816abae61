#include "orvantix/config/safe_files.hpp"

#include <algorithm>
#include <barrier>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/config/fixture.hpp"

namespace fs = std::filesystem;

namespace ox::test {
namespace {

constexpr std::string_view kGood = "[{\"path\": \"Motor\"}]\n";

class SafeFilesTest : public RootTest {
 protected:
  SafeFilesTest() : cfg_(config::load_config()) {}

  fs::path good(std::string_view rel) const {
    return root() / "data" / ".copia_boa" / std::string(rel);
  }
  std::size_t issue_count() const { return config::safe_files::issues().size(); }

  Json cfg_;
  config::Resolve resolve_ = [](const fs::path& p) { return config::resolve(p); };
  const std::chrono::system_clock::time_point now_ = at_seconds(1736942400);
};

TEST_F(SafeFilesTest, DamagedFileIsSetAsideAndItsGoodCopyPutBack) {
  const std::string damaged_cases[] = {"", std::string("\xEF\xBB\xBF{}"), "{\"a\":",
                                       std::string("[\"\xFF\"]")};
  for (const std::string& bad : damaged_cases) {
    SCOPED_TRACE(bad);
    fs::remove_all(root() / "data");
    auto g = write("data/.copia_boa/data/tags.json", kGood);
    fs::permissions(g, fs::perms(0600));
    set_mtime(g, 1700000000);
    write("data/tags.json", bad);
    LogCapture logs;
    const std::size_t before = issue_count();

    auto found = config::safe_files::check_data(cfg_, resolve_, root(), now_);

    const std::string moved = "tags.json.estragado-" + local_stamp(now_, "%Y%m%d-%H%M%S");
    const std::string good_time = local_stamp(at_seconds(1700000000), "%Y-%m-%dT%H:%M:%S");
    EXPECT_EQ(read("data/tags.json"), kGood);
    EXPECT_EQ(stat_of(root() / "data" / "tags.json").st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(mode_of(root() / "data" / "tags.json"), 0600u);
    EXPECT_EQ(read("data/" + moved), bad);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].to_json().dump(),
              Json({{"file", "data/tags.json"},
                    {"moved_to", moved},
                    {"restored", true},
                    {"good_time", good_time},
                    {"when", local_stamp(now_, "%Y-%m-%dT%H:%M:%S")}})
                  .dump());
    EXPECT_EQ(issue_count(), before + 1);
    EXPECT_EQ(messages_of(logs, "orvantix.files", log::ERROR),
              std::vector<std::string>{"ARQUIVO ESTRAGADO: data/tags.json – guardado como " +
                                       moved + "; voltou a última cópia boa (de " + good_time +
                                       ")"});
  }
}

TEST_F(SafeFilesTest, ValidFilesAreLeftAlone) {
  for (const char* content : {"null", "0", "\"x\"", " [NaN, Infinity, -Infinity] \n", "{}"}) {
    SCOPED_TRACE(content);
    write("data/tags.json", content);
    LogCapture logs;
    EXPECT_TRUE(config::safe_files::check_data(cfg_, resolve_, root(), now_).empty());
    EXPECT_EQ(read("data/tags.json"), content);
    EXPECT_EQ(logs.records().size(), 0u);
  }
}

TEST_F(SafeFilesTest, MissingFileOrFolderInItsPlaceIsNoIssue) {
  fs::create_directories(root() / "data" / "users.json");
  LogCapture logs;
  EXPECT_FALSE(config::safe_files::check_file(root() / "data" / "tags.json", root(), root() / "data"));
  EXPECT_FALSE(config::safe_files::check_file(root() / "data" / "users.json", root(), root() / "data"));
  EXPECT_EQ(logs.records().size(), 0u);
}

TEST_F(SafeFilesTest, WithoutAUsableGoodCopyTheFileIsOnlySetAside) {
  struct Case {
    const char* name;
    std::optional<std::string> good;  // none: no good copy
  };
  for (const Case& c : {Case{"no copy", std::nullopt}, Case{"damaged copy", std::string("[1,")}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "data");
    if (c.good) write("data/.copia_boa/data/tags.json", *c.good);
    write("data/tags.json", "[");
    LogCapture logs;
    auto issue = config::safe_files::check_file(root() / "data" / "tags.json", root(), root() / "data",
                                        false, now_);
    ASSERT_TRUE(issue);
    const std::string moved = "tags.json.estragado-" + local_stamp(now_, "%Y%m%d-%H%M%S");
    EXPECT_FALSE(issue->restored);
    EXPECT_EQ(issue->good_time, "");
    EXPECT_EQ(issue->moved_to, moved);
    EXPECT_FALSE(fs::exists(root() / "data" / "tags.json"));
    EXPECT_EQ(messages_of(logs, "orvantix.files", log::ERROR),
              std::vector<std::string>{
                  "ARQUIVO ESTRAGADO: data/tags.json – guardado como " + moved +
                  "; sem cópia boa: o Server sobe com o padrão deste arquivo (o que estava nele "
                  "não foi carregado)"});
  }
}

TEST_F(SafeFilesTest, FailedRenameLeavesTheFileAndSaysSo) {
  write("data/.copia_boa/data/tags.json", kGood);
  auto file = write("data/tags.json", "[");
  // Something already holds the damaged name: the rename must not replace it.
  const fs::path taken =
      root() / "data" / ("tags.json.estragado-" + local_stamp(now_, "%Y%m%d-%H%M%S"));
  write(taken.lexically_relative(root()).string(), "earlier damage");
  LogCapture logs;
  auto issue = config::safe_files::check_file(file, root(), root() / "data", false, now_);
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->moved_to, "");
  EXPECT_FALSE(issue->restored);
  EXPECT_EQ(read("data/tags.json"), "[");
  EXPECT_EQ(read_file(taken), "earlier damage");
  EXPECT_EQ(messages_of(logs, "orvantix.files", log::ERROR),
            (std::vector<std::string>{
                "arquivo estragado " + file.string() + ": não foi possível renomear (File exists)",
                "ARQUIVO ESTRAGADO: data/tags.json – guardado como (não renomeado); sem cópia boa: "
                "o Server sobe com o padrão deste arquivo (o que estava nele não foi carregado)"}));
}

TEST_F(SafeFilesTest, FailedRestoreIsLoggedEvenWhenQuiet) {
  write("data/.copia_boa/data/tags.json", kGood);
  auto file = write("data/tags.json", "[");
  fs::create_directories(root() / "data" / "tags.json.tmp");
  LogCapture logs;
  auto issue = config::safe_files::check_file(file, root(), root() / "data", true, now_);
  ASSERT_TRUE(issue);
  EXPECT_FALSE(issue->restored);
  EXPECT_FALSE(issue->moved_to.empty());
  auto lines = messages_of(logs, "orvantix.files", log::ERROR);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "arquivo estragado " + file.string() +
                          ": não foi possível pôr a cópia boa (File exists)");
}

TEST_F(SafeFilesTest, ConfigurationThatIsNotAnObjectIsDamaged) {
  write("data/.copia_boa/config/server.json", "{\"http_port\": 9000}\n");
  for (const char* content : {"[]", "null", "{\"http_port\": "}) {
    SCOPED_TRACE(content);
    auto file = write("config/server.json", content);
    LogCapture logs;
    auto issue = config::safe_files::check_config(file, root(), now_ + std::chrono::hours(1));
    ASSERT_TRUE(issue);
    EXPECT_TRUE(issue->restored);
    EXPECT_EQ(issue->file, "config/server.json");
    EXPECT_EQ(config::load_config()["http_port"], 9000);
    EXPECT_EQ(logs.records().size(), 0u);  // the start-up reports it
    fs::remove(root() / "config" / issue->moved_to);
  }
  EXPECT_FALSE(config::safe_files::check_config(root() / "config" / "server.json", root(), now_));
}

TEST_F(SafeFilesTest, GoodCopyPlaces) {
  EXPECT_EQ(config::safe_files::good_copy(root() / "data" / "tags.json", root(), root() / "data"),
            good("data/tags.json"));
  EXPECT_EQ(config::safe_files::good_copy(root() / "config" / "server.json", root(), root() / "data"),
            good("config/server.json"));
  TempDir outside;
  const fs::path extra = fs::canonical(outside.path()) / "x" / "extra.json";
  EXPECT_EQ(config::safe_files::good_copy(extra, root(), root() / "data"),
            root() / "data" / ".copia_boa" / "_fora" / extra.relative_path());
}

TEST_F(SafeFilesTest, SkipRuleMatchesWholeSegments) {
  struct Case {
    const char* rel;
    bool skipped;
  };
  for (const Case& c : {Case{"sessoes.json", true}, Case{"notes", true}, Case{"notes/a.json", true},
                        Case{"notes.json", false}, Case{"email/queue/a.json", true},
                        Case{"email/a.json", false}, Case{"vantlink/cache", true},
                        Case{".copia_boa/data/x.json", true}, Case{"History/x.json", false},
                        Case{"historyx.json", false}}) {
    EXPECT_EQ(config::safe_files::skipped(c.rel), c.skipped) << c.rel;
  }
}

TEST_F(SafeFilesTest, SnapshotCopiesWhatTheWalkCoversAndNothingElse) {
  TempDir outside;
  const fs::path extra = fs::canonical(outside.path()) / "x" / "extra.json";
  fs::create_directories(extra.parent_path());
  std::ofstream(extra) << "{}";
  cfg_["extra_file"] = extra.string();
  cfg_["upper_file"] = "data/U.JSON";
  cfg_["backup_dir"] = "data/bk";
  cfg_["again_file"] = "data/tags.json";  // also found by the walk
  write("config/server.json", "{}");
  cfg_["_path"] = (root() / "config" / "server.json").string();

  for (const char* rel : {"data/tags.json", "data/notes.json", "data/sub/deep/a.json",
                          "data/sessoes.json", "data/email/queue/a.json", "data/email/b.json",
                          "data/vantlink/cache/a.json", "data/X.JSON", "data/U.JSON",
                          "data/bk/copy.json", "data/notes/n.json", "data/history/h.json"}) {
    write(rel, "[]");
  }
  write("data/broken.json", "[");
  fs::create_symlink(outside.path(), root() / "data" / "linked");
  outside.write("linked.json", "[]");

  const int written = config::safe_files::snapshot(cfg_, resolve_, root());

  std::vector<std::string> copies;
  for (const auto& e : fs::recursive_directory_iterator(root() / "data" / ".copia_boa")) {
    if (e.is_regular_file()) {
      copies.push_back(e.path().lexically_relative(root() / "data" / ".copia_boa").generic_string());
    }
  }
  std::sort(copies.begin(), copies.end());
  std::vector<std::string> expected = {"_fora" + extra.generic_string(), "config/server.json",
                                       "data/email/b.json",              "data/notes.json",
                                       "data/sub/deep/a.json",           "data/tags.json"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(copies, expected);
  EXPECT_EQ(written, 6);
  EXPECT_EQ(mode_of(root() / "data" / ".copia_boa"), 0700u);

  // Nothing changed: nothing is written, no copy is touched.
  set_mtime(good("data/tags.json"), 1600000000);
  EXPECT_EQ(config::safe_files::snapshot(cfg_, resolve_, root()), 0);
  EXPECT_EQ(stat_of(good("data/tags.json")).st_mtim.tv_sec, 1600000000);
}

TEST_F(SafeFilesTest, GoodCopyFollowsValidContentOnlyAndKeepsPermissions) {
  auto file = write("data/users.json", "[1]");
  fs::permissions(file, fs::perms(0600));
  EXPECT_EQ(config::safe_files::snapshot(cfg_, resolve_, root()), 1);
  EXPECT_EQ(mode_of(good("data/users.json")), 0600u);
  write("data/users.json", "[1, ");  // damaged while running
  EXPECT_EQ(config::safe_files::snapshot(cfg_, resolve_, root()), 0);
  EXPECT_EQ(read_file(good("data/users.json")), "[1]");
  write("data/users.json", "[2]");
  EXPECT_EQ(config::safe_files::snapshot(cfg_, resolve_, root()), 1);
  EXPECT_EQ(read_file(good("data/users.json")), "[2]");

  // At the next start the damaged file is repaired from that copy.
  write("data/users.json", "[2, ");
  ASSERT_EQ(config::safe_files::check_data(cfg_, resolve_, root(), now_).size(), 1u);
  EXPECT_EQ(read("data/users.json"), "[2]");
}

TEST_F(SafeFilesTest, ConfigurationCopyIsAlsoKeptWhereTheStartCheckLooks) {
  cfg_["local_data_dir"] = "var";
  write("config/server.json", "{\"local_data_dir\": \"var\"}");
  EXPECT_EQ(config::safe_files::snapshot(cfg_, resolve_, root()), 2);
  EXPECT_TRUE(fs::exists(root() / "var" / ".copia_boa" / "config" / "server.json"));
  EXPECT_TRUE(fs::exists(good("config/server.json")));

  write("config/server.json", "{\"local_data_dir\": ");
  auto issue = config::safe_files::check_config(root() / "config" / "server.json", root(), now_);
  ASSERT_TRUE(issue);
  EXPECT_TRUE(issue->restored);
}

TEST_F(SafeFilesTest, ConcurrentRunsNeverWriteTheSameCopyTwice) {
  constexpr int kFiles = 32;
  for (int i = 0; i < kFiles; ++i) write("data/f" + std::to_string(i) + ".json", "[]");
  constexpr int kThreads = 4;
  std::barrier sync(kThreads);
  std::atomic<int> total{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        sync.arrive_and_wait();
        total += config::safe_files::snapshot(cfg_, resolve_, root());
      });
    }
  }
  EXPECT_EQ(total.load(), kFiles);
}

TEST_F(SafeFilesTest, SnapshotThreadCopiesAtOnceAndOnItsPeriod) {
  write("data/tags.json", "[1]");
  config::safe_files::SnapshotThread thread(cfg_, resolve_, root(), std::chrono::milliseconds(20));
  thread.start();
  auto wait_for = [&](std::string_view content) {
    for (int i = 0; i < 400; ++i) {
      std::error_code ec;
      if (fs::exists(good("data/tags.json"), ec) && read_file(good("data/tags.json")) == content)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  EXPECT_TRUE(wait_for("[1]"));
  write("data/tags.json", "[2]");
  EXPECT_TRUE(wait_for("[2]"));
  thread.stop();
}

TEST_F(SafeFilesTest, StopRunsALastSnapshotAndJoins) {
  write("data/tags.json", "[1]");
  config::safe_files::SnapshotThread thread(cfg_, resolve_, root(), std::chrono::hours(1));
  thread.start();
  bool named = false;
  for (int i = 0; i < 400 && !(named && fs::exists(good("data/tags.json"))); ++i) {
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(t.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "copia-boa") named = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(named);
  ASSERT_TRUE(fs::exists(good("data/tags.json")));
  write("data/tags.json", "[2]");  // the next period is an hour away
  thread.stop();
  EXPECT_EQ(read_file(good("data/tags.json")), "[2]");
}

TEST_F(SafeFilesTest, StopWithoutStartDoesNothing) {
  write("data/tags.json", "[1]");
  config::safe_files::SnapshotThread thread(cfg_, resolve_, root());
  thread.stop();
  EXPECT_FALSE(fs::exists(root() / "data" / ".copia_boa"));
}

}  // namespace
}  // namespace ox::test
