#include "orvantix/tags/save.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "orvantix/config/config.hpp"
#include "orvantix/tags/engine.hpp"
#include "tests/config/fixture.hpp"

namespace fs = std::filesystem;

namespace ox::test {
namespace {

using SaveTagsTest = RootTest;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SaveTagsTest, WritesTheSortedDefinitionsAndKeepsACopy) {
  LogCapture logs;
  Json cfg = config::load_config();
  tags::TagEngine engine(cfg["scan_classes"]);
  engine.load(json::parse(R"([{"path": "b", "kind": "memory"}, {"path": "A", "kind": "memory"}])"));

  tags::save_tags(cfg, engine, at_seconds(1736942400));
  const fs::path file = root() / "data" / "tags.json";
  EXPECT_EQ(read_file(file),
            "[\n  {\n    \"path\": \"A\",\n    \"kind\": \"memory\"\n  },\n"
            "  {\n    \"path\": \"b\",\n    \"kind\": \"memory\"\n  }\n]\n");
  EXPECT_FALSE(fs::exists(root() / "data" / "backup"));  // first save: nothing to copy

  tags::save_tags(cfg, engine, at_seconds(1736942401));
  EXPECT_EQ(names_in(root() / "data" / "backup").size(), 1u);
  EXPECT_EQ(messages_of(logs, "orvantix.store", log::INFO),
            std::vector<std::string>(2, "tags salvas em " + file.string()));
  EXPECT_EQ(config::load_tag_defs(cfg), engine.export_defs());
}

}  // namespace
}  // namespace ox::test
