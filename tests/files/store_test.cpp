#include "orvantix/files/store.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tests/config/fixture.hpp"

namespace fs = std::filesystem;

namespace ox::test {
namespace {

using StoreTest = RootTest;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(StoreTest, AtomicWriteUsesTheFileLayoutAndCreatesFolders) {
  Json data = json::parse(R"({"z": 1, "texto": "configuração", "a": [], "r": 1.0})");
  const fs::path target = root() / "a" / "b" / "x.json";
  files::atomic_write_json(target, data);
  EXPECT_EQ(read_file(target),
            "{\n  \"z\": 1,\n  \"texto\": \"configuração\",\n  \"a\": [],\n  \"r\": 1.0\n}\n");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"x.json"});
}

TEST_F(StoreTest, AtomicWriteKeepsAPrivateFilePrivate) {
  auto file = write("data/users.json", "[]\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  files::atomic_write_json(file, Json::array({1}));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_file(file), "[\n  1\n]\n");

  files::WriteOptions opt;
  opt.mode = fs::perms(0640);
  opt.mtime = std::timespec{1600000000, 5};
  files::atomic_write_bytes(file, "{}", opt);
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_EQ(stat_of(file).st_mtim.tv_sec, 1600000000);
}

TEST_F(StoreTest, FailedWriteLeavesTheTargetWhole) {
  auto file = write("data/tags.json", "[\"old\"]\n");
  // A folder where the temporary file goes: the write fails before the rename.
  fs::create_directories(root() / "data" / "tags.json.tmp");
  EXPECT_THROW(files::atomic_write_json(file, Json::array()), fs::filesystem_error);
  EXPECT_EQ(read_file(file), "[\"old\"]\n");

  // A leftover temporary file of an interrupted write is simply replaced.
  fs::remove(root() / "data" / "tags.json.tmp");
  write("data/tags.json.tmp", "[\"half");
  files::atomic_write_json(file, Json::array());
  EXPECT_EQ(read_file(file), "[]\n");
  EXPECT_FALSE(fs::exists(root() / "data" / "tags.json.tmp"));
}

TEST_F(StoreTest, CopyNameTellsRealCopiesFromOtherFiles) {
  struct Case {
    const char* name;
    bool copy;
  };
  for (const Case& c : {Case{"tags_20250131_142501.json", true},
                        Case{"tags_antes_0.19.json", false},
                        Case{"tags_antes_0.19_20250131_142501.json", false},
                        Case{"tag_collections_20250131_142501.json", false},
                        Case{"tags_x_20250131_142501.json", false},
                        Case{"tags_2025013_142501.json", false},
                        Case{"tags_20250131-142501.json", false},
                        Case{"tags_20250131_142501.json.tmp", false},
                        Case{"tags_20250131_14250a.json", false}}) {
    EXPECT_EQ(files::is_backup_copy(c.name, "tags", ".json"), c.copy) << c.name;
  }
  EXPECT_TRUE(files::is_backup_copy("notes_20250131_142501", "notes", ""));
}

TEST_F(StoreTest, TwentyOneCopiesLeaveTheTwentyNewest) {
  auto file = write("data/tags.json", "[]\n");
  const fs::path folder = root() / "data" / "backup";
  fs::create_directories(folder);
  // Files of the same folder that only share a prefix are not copies of tags.json.
  for (const char* other : {"tag_collections_20000101_000000.json", "tags_antes_0.19.json",
                            "tags_x_20000101_000000.json"}) {
    write(std::string("data/backup/") + other, "[]");
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 21; ++i) {
    const auto now = at_seconds(1736942400 + i * 61);
    write("data/tags.json", "[" + std::to_string(i) + "]");
    files::backup(file, now);
    if (i > 0) expected.push_back("tags_" + local_stamp(now, "%Y%m%d_%H%M%S") + ".json");
  }
  EXPECT_EQ(read_file(folder / expected.front()), "[1]");
  EXPECT_EQ(read_file(folder / expected.back()), "[20]");
  expected.push_back("tag_collections_20000101_000000.json");
  expected.push_back("tags_antes_0.19.json");
  expected.push_back("tags_x_20000101_000000.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(folder), expected);
}

TEST_F(StoreTest, CopyKeepsContentTimeAndPermissions) {
  auto file = write("data/tags.json", "[1]\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  set_mtime(file, 1700000000);
  const auto now = at_seconds(1736942400);
  files::backup(file, now);
  const fs::path copy =
      root() / "data" / "backup" / ("tags_" + local_stamp(now, "%Y%m%d_%H%M%S") + ".json");
  EXPECT_EQ(read_file(copy), "[1]\n");
  EXPECT_EQ(stat_of(copy).st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(mode_of(copy), 0600u);

  // A second copy within the same second replaces the first.
  write("data/tags.json", "[2]\n");
  files::backup(file, now + std::chrono::milliseconds(300));
  EXPECT_EQ(names_in(root() / "data" / "backup").size(), 1u);
  EXPECT_EQ(read_file(copy), "[2]\n");
}

TEST_F(StoreTest, NoCopyOfAMissingFile) {
  files::backup(root() / "data" / "tags.json");
  EXPECT_FALSE(fs::exists(root() / "data"));
}

}  // namespace
}  // namespace ox::test
