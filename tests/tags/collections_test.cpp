#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/tags/collections.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using ox::Json;
using ox::tags::TagCollections;

class Collections : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / "data" / "tag_collections.json"; }
  void write(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
  Json stored() const { return ox::json::parse(ox::files::read_bytes(file())); }
  ox::test::TempDir dir;
};

TEST_F(Collections, WithoutAFileTheDefaultCollectionIsCreatedAndWritten) {
  TagCollections c(file());
  c.load();
  EXPECT_EQ(c.names(), (std::vector<std::string>{"System", "default"}));
  EXPECT_EQ(ox::files::read_bytes(file()),
            "[\n  {\n    \"name\": \"default\",\n    \"description\": \"Collection padrão dos projetos\",\n"
            "    \"enabled\": true,\n    \"links\": []\n  }\n]\n");
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));
  // A second load reads it and writes nothing new.
  auto before = std::filesystem::last_write_time(file());
  TagCollections again(file());
  again.load();
  EXPECT_EQ(std::filesystem::last_write_time(file()), before);
  EXPECT_EQ(again.names(), c.names());
}

TEST_F(Collections, LoadNormalisesRecordsAndSkipsBadOnes) {
  write(R"([
    "not an object",
    {"name": "Linha A", "enabled": 0, "shared": 0, "links": [{"device": " plc1 ", "folder": "/Area/Sub/"}, {"folder": "x"}],
     "projects": ["A", " a ", "A", "", 5], "extra": 1},
    {"name": "linha a"},
    {"name": "System"},
    {"name": "session"},
    {"name": "bad.name"},
    {"name": "Remota", "links": [{"device": "d"}], "remote": {"server": "s1", "collection": "C", "auto": 1}},
    {"name": "Meia", "links": 7, "remote": {"server": "s1"}, "enabled": false, "shared": false, "all_projects": 1}
  ])");
  ox::test::LogCapture logs;
  TagCollections c(file());
  c.load();
  const Json& items = c.items();
  ASSERT_EQ(items.size(), 3u) << items.dump();
  EXPECT_EQ(items["Linha A"].dump(),
            R"({"name":"Linha A","description":"","enabled":true,"links":[{"device":"plc1","folder":"Area/Sub"}],"projects":["A","a","5"]})");
  EXPECT_EQ(items["Remota"].dump(),
            R"({"name":"Remota","description":"","enabled":true,"links":[],"remote":{"server":"s1","server_name":"","collection":"C","auto":true}})");
  EXPECT_EQ(items["Meia"].dump(),
            R"({"name":"Meia","description":"","enabled":false,"links":[],"shared":false,"all_projects":true})");
  auto errors = logs.messages(ox::log::ERROR, "orvantix.tags");
  EXPECT_EQ(errors, (std::vector<std::string>{"collection ignorado: [session] é reservado para as tags de sessão",
                                              "collection ignorado (nome inválido): 'bad.name'"}));
  // Nothing was written: the normalised records reach the file at the next save.
  EXPECT_NE(ox::files::read_bytes(file()).find("extra"), std::string::npos);
}

TEST_F(Collections, QueriesIgnoreCaseAndBlanks) {
  write(R"([{"name": "default"}, {"name": "Linha B", "links": [{"device": "d1"}]}, {"name": "Alpha"},
            {"name": "área 2", "enabled": false}, {"name": "Rem", "remote": {"server": "s", "collection": "c"}}])");
  TagCollections c(file());
  c.load();
  EXPECT_EQ(c.names(), (std::vector<std::string>{"System", "default", "Alpha", "Linha B", "Rem", "área 2"}));
  EXPECT_EQ(c.find("  linha b "), "Linha B");
  EXPECT_EQ(c.find("SYSTEM"), "System");
  EXPECT_FALSE(c.find("nada"));
  EXPECT_TRUE(c.is_enabled("nada"));
  EXPECT_FALSE(c.is_enabled("ÁREA 2"));
  EXPECT_FALSE(c.is_shared("System"));
  EXPECT_FALSE(c.is_shared("rem"));
  EXPECT_TRUE(c.is_shared("alpha"));
  EXPECT_TRUE(c.remote("System").is_null());
  EXPECT_EQ(c.remote("rem")["collection"], "c");
  EXPECT_TRUE(c.links("linha b").empty());
  EXPECT_EQ(c.links("Linha B").size(), 1u);
}

TEST_F(Collections, NamesFollowTheirPattern) {
  for (const char* ok : {"Linha 1", "área_2", "a-b"}) EXPECT_EQ(ox::tags::check_name(Json(ok)), ok);
  EXPECT_EQ(ox::tags::check_name(Json("  x  ")), "x");
  EXPECT_EQ(ox::tags::check_name(Json(std::string(40, 'n'))), std::string(40, 'n'));
  for (const Json& bad : {Json(std::string(41, 'n')), Json("a.b"), Json("a/b"), Json("a\tb"), Json(""), Json()}) {
    EXPECT_THROW(ox::tags::check_name(bad), ox::tags::CollectionError) << bad.dump();
  }
}

TEST_F(Collections, AnUnreadableFileIsLoggedAndTheDefaultKeptInMemory) {
  write("[{");
  ox::test::LogCapture logs;
  TagCollections c(file());
  c.load();
  EXPECT_EQ(c.names(), (std::vector<std::string>{"System", "default"}));
  EXPECT_EQ(logs.messages(ox::log::ERROR, "orvantix.tags").size(), 1u);
  EXPECT_EQ(ox::files::read_bytes(file()), "[{");
  // A list in the file means nothing was damaged: an empty one gets the
  // built-in collection written again.
  write("[]");
  TagCollections empty(file());
  empty.load();
  EXPECT_EQ(stored().size(), 1u);
}

}  // namespace
