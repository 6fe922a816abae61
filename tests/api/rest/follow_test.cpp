// The rename follow-up as the routes that move tags call it: which pairs it
// uses, the save of the rewritten definitions, the announcement of each
// rewritten project to the clients that have it open, and what it reports
// and keeps when the propagation fails part way.
#include "orvantix/api/rest/follow.hpp"

#include "orvantix/api/projects.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "orvantix/app/state.hpp"
#include "orvantix/http/websocket.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/realtime/hub.hpp"
#include "orvantix/tags/engine.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::api {
namespace {

namespace fs = std::filesystem;

// A client connection that keeps the frames sent to it.
class Recorder final : public http::WebSocket::Impl {
 public:
  asio::awaitable<void> accept() override { co_return; }
  asio::awaitable<void> send(std::string data, bool) override {
    frames.push_back(json::parse(data));
    co_return;
  }
  asio::awaitable<std::optional<http::WebSocket::Message>> receive() override { co_return std::nullopt; }
  asio::awaitable<void> close(int code, std::string) override {
    closed_with = code;
    co_return;
  }
  bool is_open() const override { return closed_with == 0; }
  bool accepted() const override { return true; }
  int close_code() const override { return closed_with; }
  std::size_t queued() const override { return 0; }

  std::vector<Json> frames;
  int closed_with = 0;
};

class FollowRenameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = Json{{"tags_file", (dir / "data/tags.json").string()},
                  {"projects_dir", (dir / "projects").string()},
                  {"scripts_dir", (dir / "scripts").string()}};
    engine.add_tag(json::parse(R"({"path": "Area/Pump", "datatype": "Float"})"), false);
    engine.add_tag(json::parse(R"({"path": "Calc", "kind": "expression", "expression": "{Area/Pump} * 2"})"),
                   false);
    state.engine = &engine;
    state.config = &config;
    // Projects as the clients have them open: one announced, one that asks
    // to be told nothing, one with its own mode, and one untouched.
    dir.write("projects/Plant/project.json", "{}");
    dir.write("projects/Plant/screens/Main.json", R"({"tag": "Area/Pump"})");
    dir.write("projects/Plant/screens/Aux.json", R"({"text": "{Area/Pump} bar"})");
    dir.write("projects/Quiet/project.json", R"({"view_update": "none"})");
    dir.write("projects/Quiet/s.json", R"({"tag": "Area/Pump"})");
    dir.write("projects/Live/project.json", R"({"view_update": "reload"})");
    dir.write("projects/Live/s.json", R"({"tag": "Area/Pump"})");
    dir.write("projects/Other/project.json", "{}");
    dir.write("projects/Other/s.json", R"({"tag": "Nope"})");
  }

  // Runs `body` with a hub on the test's loop and one viewer session per
  // project; returns what each viewer received.
  std::map<std::string, std::vector<Json>> with_viewers(
      std::function<asio::awaitable<void>()> body,
      std::vector<std::string> projects = {"Plant", "Quiet", "Live", "Other"}) {
    std::map<std::string, std::shared_ptr<Recorder>> conns;
    test::run_co([&]() -> asio::awaitable<void> {
      realtime::RealtimeHub hub(co_await asio::this_coro::executor, engine);
      state.hub = &hub;
      for (const auto& p : projects) {
        auto conn = std::make_shared<Recorder>();
        auto s = std::make_shared<realtime::Session>(std::make_shared<http::WebSocket>(conn));
        s->client = "view";
        s->project = p;
        hub.open(s);
        conns[p] = conn;
      }
      co_await body();
      state.hub = nullptr;
      co_await hub.stop();
    }());
    std::map<std::string, std::vector<Json>> got;
    for (auto& [p, c] : conns) got[p] = c->frames;
    return got;
  }

  Json follow(const char* pairs) {
    Json out;
    announced = with_viewers([&]() -> asio::awaitable<void> { out = co_await follow_rename(state, json::parse(pairs)); });
    return out;
  }

  Json saved_defs() const { return json::parse(dir.read("data/tags.json")); }
  std::string code_of_calc() const { return engine.get(Json("Calc"))->expression["code"].get<std::string>(); }

  test::TempDir dir;
  Json config;
  tags::TagEngine engine{json::parse(R"({"Normal": 1000})")};
  app::AppState state;
  std::map<std::string, std::vector<Json>> announced;
};

Json notice(const char* project, const char* mode) {
  return Json{{"op", "project_changed"}, {"project", project}, {"what", "tags"}, {"path", ""}, {"mode", mode}};
}

TEST_F(FollowRenameTest, PairsWithNothingToFollowDoNothing) {
  for (const char* pairs : {"[]", R"([["a", "a"], ["", "b"], [null, "c"], ["d", null], [0, "e"]])"}) {
    SCOPED_TRACE(pairs);
    EXPECT_EQ(follow(pairs).dump(), R"({"tags":[],"projects":{},"scripts":[],"count":0})");
    EXPECT_FALSE(fs::exists(dir / "data/tags.json"));
    EXPECT_EQ(dir.read("projects/Plant/screens/Main.json"), R"({"tag": "Area/Pump"})");
    for (const auto& [p, frames] : announced) EXPECT_TRUE(frames.empty()) << p;
  }
  // Something that is not a pair is refused before anything changes.
  for (const char* pairs : {R"([["[default]Area/Pump"]])", R"([["[default]Area/Pump", "B"], ["x", "y", "z"]])",
                            R"(["Area/Pump"])", R"({"a": "b"})"}) {
    SCOPED_TRACE(pairs);
    EXPECT_THROW(follow(pairs), Error);
    EXPECT_EQ(code_of_calc(), "{Area/Pump} * 2");
    EXPECT_FALSE(fs::exists(dir / "data/tags.json"));
  }
}

TEST_F(FollowRenameTest, SavesRewrittenDefinitionsAndAnnouncesEachRewrittenProjectOnce) {
  dir.write("scripts/a.py", "read('Area/Pump')");
  const Json got = follow(R"([["[default]Area/Pump", "[default]Zone/Motor"]])");
  EXPECT_EQ(got, json::parse(R"({"tags": ["[default]Calc"],
      "projects": {"Live": ["s.json"], "Plant": ["screens/Aux.json", "screens/Main.json"], "Quiet": ["s.json"]},
      "scripts": ["Scripts do Server › a"], "count": 5})"));
  EXPECT_EQ(code_of_calc(), "{Zone/Motor} * 2");
  bool saved = false;
  for (const auto& d : saved_defs())
    if (d["path"] == "[default]Calc") saved = d["expression"]["code"] == "{Zone/Motor} * 2";
  EXPECT_TRUE(saved);
  EXPECT_EQ(announced["Plant"], std::vector<Json>{notice("Plant", "notify")});
  EXPECT_EQ(announced["Live"], std::vector<Json>{notice("Live", "reload")});
  EXPECT_TRUE(announced["Quiet"].empty());
  EXPECT_TRUE(announced["Other"].empty());
}

TEST_F(FollowRenameTest, OnlyProjectFilesRewrittenLeavesTheDefinitionsFileAlone) {
  const Json got = follow(R"([["[default]Nope", "[default]Yes"]])");
  EXPECT_EQ(got["tags"], Json::array());
  EXPECT_EQ(got["projects"], json::parse(R"({"Other": ["s.json"]})"));
  EXPECT_FALSE(fs::exists(dir / "data/tags.json"));
  EXPECT_EQ(announced["Other"], std::vector<Json>{notice("Other", "notify")});
}

TEST_F(FollowRenameTest, AChangedUdtDefinitionIsSavedWithTheTags) {
  engine.save_udt("default", json::parse(R"({"name": "Motor", "members": [
      {"name": "Load", "kind": "expression", "datatype": "Float", "expression": "{Nope} + 1"}]})"));
  const Json got = follow(R"([["[default]Nope", "[default]Yes"]])");
  EXPECT_EQ(got["tags"], Json::array());
  EXPECT_EQ(engine.udts("default").at("Motor")["members"][0]["expression"], "{Yes} + 1");
  EXPECT_TRUE(fs::exists(dir / "data/tags.json"));
}

TEST_F(FollowRenameTest, AFailurePartWayIsReportedAndWhatWasDoneIsSavedAndAnnounced) {
  // Quiet's file cannot be replaced (a folder holds the temporary name), so
  // the propagation stops after Live and Plant.
  fs::create_directories(dir / "projects/Quiet/s.json.tmp/x");
  test::LogCapture logs;
  const Json got = follow(R"([["[default]Area/Pump", "[default]Zone/Motor"]])");
  ASSERT_TRUE(got.contains("error"));
  EXPECT_FALSE(got["error"].get<std::string>().empty());
  EXPECT_EQ(got["tags"], Json::array({"[default]Calc"}));
  EXPECT_EQ(got["projects"], json::parse(R"({"Live": ["s.json"], "Plant": ["screens/Aux.json", "screens/Main.json"]})"));
  EXPECT_EQ(dir.read("projects/Quiet/s.json"), R"({"tag": "Area/Pump"})");
  // The rewritten definitions reach the file, the rewritten projects their viewers.
  bool saved = false;
  for (const auto& d : saved_defs())
    if (d["path"] == "[default]Calc") saved = d["expression"]["code"] == "{Zone/Motor} * 2";
  EXPECT_TRUE(saved);
  EXPECT_EQ(announced["Plant"], std::vector<Json>{notice("Plant", "notify")});
  EXPECT_EQ(announced["Live"], std::vector<Json>{notice("Live", "reload")});
  const auto errors = logs.messages(log::ERROR, "orvantix.api");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "renomear tag: erro ao atualizar quem usa");
}

TEST_F(FollowRenameTest, OnlyAReadableProjectIsAnnounced) {
  dir.write("projects/Bad/project.json", "{");
  dir.write("projects/List/project.json", "[]");
  dir.write("Outside/project.json", "{}");
  const std::vector<std::string> names{"Plant", "Quiet", "Nope", "Bad", "List", "../Outside", ""};
  auto got = with_viewers(
      [&]() -> asio::awaitable<void> {
        for (const auto& n : names) co_await changed(state, n, "screen", "Main");
      },
      names);
  const Json want = json::parse(
      R"({"op": "project_changed", "project": "Plant", "what": "screen", "path": "Main", "mode": "notify"})");
  EXPECT_EQ(got["Plant"], std::vector<Json>{want});
  for (const auto& n : names)
    if (n != "Plant") EXPECT_TRUE(got[n].empty()) << n;
}

}  // namespace
}  // namespace ox::api
