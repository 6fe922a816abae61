#include "orvantix/tags/save.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvantix/config/config.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/async/timeout.hpp"
#include "tests/config/fixture.hpp"
#include "tests/support/co_test.hpp"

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

namespace ox::test {
namespace {

// The end of each save request: "" for success, else the error's text.
struct SaverRequest {
  bool ended = false;
  std::string outcome;
};

void spawn_save(Executor ex, tags::TagsSaver& saver, SaverRequest& request) {
  asio::co_spawn(ex, saver.save(), [&request](std::exception_ptr e) {
    request.ended = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      request.outcome = *x.what() ? x.what() : "?";
    }
  });
}

asio::awaitable<void> saves_ended(const std::vector<SaverRequest>& requests) {
  for (const auto& r : requests)
    while (!r.ended) co_await sleep_for(std::chrono::milliseconds(1));
}

// Edits made while a save runs are written by one later save, and every
// request returns only when its edit is on disk.
CO_TEST_F(SaveTagsTest, EditsDuringASaveShareTheNextWriteAndEveryRequestWaitsForItsOwn) {
  auto ex = co_await asio::this_coro::executor;
  LogCapture logs;
  Json cfg = config::load_config();
  tags::TagEngine engine(cfg["scan_classes"]);
  tags::TagsSaver saver(cfg, engine);
  constexpr int kEdits = 8;
  std::vector<SaverRequest> requests(kEdits);
  for (int i = 0; i < kEdits; ++i) {
    engine.add_tag(Json{{"path", "T" + std::to_string(i)}, {"kind", "memory"}});
    spawn_save(ex, saver, requests[i]);
    // The first request's save starts before the other edits are made.
    if (i == 0) co_await sleep_for(std::chrono::milliseconds(0));
  }
  co_await saves_ended(requests);
  for (const auto& r : requests) EXPECT_EQ(r.outcome, "");
  const std::size_t writes = messages_of(logs, "orvantix.store", log::INFO).size();
  EXPECT_GE(writes, 1u);
  EXPECT_LT(writes, static_cast<std::size_t>(kEdits));
  EXPECT_EQ(config::load_tag_defs(cfg), engine.export_defs());
}

CO_TEST_F(SaveTagsTest, AFailedSaveIsReportedToEveryRequestItCarried) {
  auto ex = co_await asio::this_coro::executor;
  write("blocker", "a file where the folder should be");
  Json cfg = config::load_config();
  cfg["tags_file"] = (root() / "blocker" / "tags.json").string();
  tags::TagEngine engine(cfg["scan_classes"]);
  tags::TagsSaver saver(cfg, engine);
  std::vector<SaverRequest> requests(3);
  for (auto& r : requests) {
    engine.add_tag(Json{{"path", "T" + std::to_string(&r - requests.data())}, {"kind", "memory"}});
    spawn_save(ex, saver, r);
  }
  co_await saves_ended(requests);
  for (const auto& r : requests) EXPECT_NE(r.outcome, "");
  EXPECT_FALSE(fs::exists(root() / "blocker" / "tags.json"));
}

}  // namespace
}  // namespace ox::test
