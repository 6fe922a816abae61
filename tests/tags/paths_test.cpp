#include "orvantix/tags/paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>

#include "orvantix/tags/path_dict.hpp"

namespace ox::tags {
namespace {

TEST(TagPathsTest, NormalizePathTrimsAndDefaultsTheCollection) {
  struct Case {
    Json in;
    const char* out;
  };
  const Case cases[] = {
      {"[ Planta ] / Linha 1 / Motor /", "[Planta]Linha 1/Motor"},
      {"Motor", "[default]Motor"},
      {"[]Motor", "[default]Motor"},
      {"[ ]Motor", "[default]Motor"},
      {"[DEFAULT]Tank", "[DEFAULT]Tank"},
      {"a//b", "[default]a//b"},
      {"[a[b]c", "[default][a[b]c"},
      {"[P]]x", "[P]]x"},
      {"\u00a0Motor\u2003", "[default]Motor"},
      {"[Planta]", ""},
      {"[Planta]/", ""},
      {"   ", ""},
      {"", ""},
      {nullptr, ""},
      {true, "[default]True"},
      {7, "[default]7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_path(c.in), c.out) << c.in.dump();
    EXPECT_EQ(normalize_path(normalize_path(c.in)), c.out) << "twice " << c.in.dump();
  }
  EXPECT_EQ(split_path("[Planta]"), (std::pair<std::string, std::string>{"Planta", ""}));
  EXPECT_EQ(normalize_rel("a/ /"), "a/");
  EXPECT_EQ(normalize_rel("//a/b//"), "a/b");
  EXPECT_EQ(normalize_rel("a/ /b"), "a//b");
  EXPECT_EQ(full_path("Planta", ""), "[Planta]");
}

TEST(TagPathsTest, GrammarsMatchTheWholeText) {
  for (const char* ok : {"Linha 1/Motor.Velocidade", "Válvula-3", "..", "a/b c", "\u00e9", "\u0661\u0662"})
    EXPECT_TRUE(path_re_match(ok)) << ok;
  for (const char* bad : {"a//b", "/a", "a/", "a#b", "a\\b", "e\u0301", "]x", "a\n", "", "a\xff"})
    EXPECT_FALSE(path_re_match(bad)) << bad;
  for (const char* ok : {"Linha-1_a", "Rápida", "Normal"}) EXPECT_TRUE(scan_name_match(ok)) << ok;
  for (const char* bad : {"Linha 1", "Linha.1", "Normal\n", "", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})
    EXPECT_FALSE(scan_name_match(bad)) << bad;
  EXPECT_TRUE(custom_name_match("_a1"));
  EXPECT_FALSE(custom_name_match("1x"));
  EXPECT_FALSE(custom_name_match(std::string(65, 'a')));
  EXPECT_TRUE(custom_name_match(std::string(64, 'a')));
}

// The folder index must answer as a pass over every key would, through
// additions, replacements and removals in any order (including of the entry
// it remembers for a folder), whatever the letter case.
TEST(PathDictTest, FolderIndexAgreesWithAFullPass) {
  const std::vector<std::string> keys = {"A/b",   "a/B/c", "A/B/d",   "Área/x", "área/Y/z", "Ab/c",
                                         "A",     "b/a/c", "[p]A/b",  "[P]a/b/c", "A/bc",   "ÁREA/x/y"};
  const std::vector<std::string> folders = {"[default]a",     "[default]a/b", "[default]área", "[default]área/y",
                                            "[default]ab",    "[default]b",   "[p]a",          "[default]a/bc",
                                            "[default]b/a",   "[default]c"};
  PathDict<int> indexed;
  indexed.index_folders();
  PathDict<int> plain;
  std::mt19937 rng(7);
  for (int step = 0; step < 400; ++step) {
    const std::string& key = keys[rng() % keys.size()];
    if (rng() % 3 == 0) {
      if (plain.contains(key)) {
        indexed.erase(key);
        plain.erase(key);
      }
    } else {
      indexed.set(key, step);
      plain.set(key, step);
    }
    const int skipped = static_cast<int>(rng() % (step + 1));
    auto skip = [skipped](int v) { return v == skipped; };
    for (const std::string& folder : folders) {
      const auto [key_i, value_i] = indexed.first_under(folder, skip);
      const auto [key_p, value_p] = plain.first_under(folder, skip);
      ASSERT_EQ(key_i == nullptr, key_p == nullptr) << "step " << step << " folder " << folder;
      if (key_i != nullptr) {
        EXPECT_TRUE(lower_starts_with(*key_i, folder + "/")) << *key_i << " " << folder;
        EXPECT_NE(*value_i, skipped);
      }
    }
  }
}

TEST(PathDictTest, EverySpellingReachesTheCanonicalEntry) {
  PathDict<int> d;
  d.set(" [ default ] Motor / Velocidade ", 1);
  EXPECT_EQ(d.begin() == d.end(), false);
  EXPECT_EQ((*d.begin()).first, "[default]Motor/Velocidade");
  for (const char* key : {"Motor/Velocidade", "[default]Motor/Velocidade", " [ default ]  Motor / Velocidade "}) {
    ASSERT_NE(d.find(key), nullptr) << key;
    EXPECT_EQ(*d.find(key), 1);
  }
  EXPECT_EQ(d.find("[Default]Motor/Velocidade"), nullptr);
  EXPECT_EQ(d.find(Json()), nullptr);
  EXPECT_EQ(d.find("[default]"), nullptr);
  d.set("Motor/Velocidade", 2);  // replaces in place
  EXPECT_EQ(d.size(), 1u);
  EXPECT_EQ(*d.find("Motor/Velocidade"), 2);
  EXPECT_THROW(d.pop("motor/velocidade"), KeyNotFound);
  EXPECT_EQ(d.pop("Motor/Velocidade"), 2);
  EXPECT_TRUE(d.empty());
}

TEST(TagDictTest, CountersMoveAsTheKindsOfChangeSay) {
  auto make = [](const char* kind) {
    auto t = std::make_shared<Tag>();
    t->kind = kind;
    return t;
  };
  TagDict d;
  d.set(1, make("memory"));
  EXPECT_EQ(d.version(), 1u);
  EXPECT_EQ(d.derived_version(), 0u);
  d.set(2, make("expression"));
  EXPECT_EQ(d.version(), 2u);
  EXPECT_EQ(d.derived_version(), 1u);
  EXPECT_TRUE(d.derived().count(2));
  d.set(2, make("memory"));  // a derived tag replaced by a plain one
  EXPECT_EQ(d.derived_version(), 2u);
  EXPECT_FALSE(d.derived().count(2));
  EXPECT_THROW(d.erase(9), KeyNotFound);
  EXPECT_EQ(d.version(), 4u);
  EXPECT_EQ(d.derived_version(), 2u);
  d.set(3, make("reference"));
  d.erase(3);
  EXPECT_EQ(d.derived_version(), 4u);
  TagDict empty;
  empty.clear();
  EXPECT_EQ(empty.version(), 1u);
  EXPECT_EQ(empty.derived_version(), 1u);
}

}  // namespace
}  // namespace ox::tags
