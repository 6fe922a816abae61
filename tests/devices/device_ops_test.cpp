// Whole-device operations: the counts of the listings and their tag tally
// cache, renames through links, folders, tags and UDT parameters, the
// refresh after a new driver, and removal with or without the tags.
#include "orvantix/devices/device_ops.hpp"

#include <gtest/gtest.h>

#include "tests/devices/rig.hpp"
#include "tests/support/log_capture.hpp"
#include "orvantix/tags/versioned_map.hpp"

namespace ox::devices {

using namespace ox::drivers;
namespace {

using tags::Quality;

constexpr const char* DEVICES = R"([
  {"name": "old", "driver": "simulator", "variables": [
     {"name": "v1", "func": "ramp"}, {"name": "v2", "func": "sine"}]},
  {"name": "outro", "driver": "simulator", "variables": [{"name": "w", "func": "ramp"}]},
  {"name": "semvar", "driver": "simulator"}])";

constexpr const char* COLLECTIONS = R"([
  {"name": "default", "links": [{"device": "old", "folder": "old"}]},
  {"name": "Raiz", "links": [{"device": "old", "folder": ""}]},
  {"name": "Cheia", "links": [{"device": "old", "folder": "old"}, {"device": "outro", "folder": "New"}],
   "udts": [{"name": "Bomba", "params": [{"name": "dev", "type": "device", "default": "old"},
                                        {"name": "rotulo", "type": "string", "default": "old"}]}]}])";

constexpr const char* TAGS = R"([
  {"path": "[default]old/v1", "kind": "device", "source": {"device": "old", "variable": "v1"}},
  {"path": "[default]old/v2", "kind": "device", "source": {"device": "old", "variable": "v2"}},
  {"path": "[default]new/v2", "kind": "memory"},
  {"path": "[default]oldx/v1", "kind": "device", "source": {"device": "old", "variable": "v1"}},
  {"path": "[Raiz]v1", "kind": "device", "source": {"device": "old", "variable": "v1"}},
  {"path": "[Cheia]old/v1", "kind": "device", "source": {"device": "old", "variable": "v1"}},
  {"path": "[default]Sem", "kind": "device", "source": {"device": "fantasma", "variable": "x"}},
  {"path": "[default]Outro", "kind": "device", "source": {"device": "outro", "variable": "w"}}])";

class DeviceOps : public ::testing::Test {
 protected:
  void SetUp() override { rig.open(DEVICES, COLLECTIONS, TAGS); }
  test_rig::DeviceRig rig;
};

TEST_F(DeviceOps, CountsComeFromVariablesAndARecountedTally) {
  DeviceTagTally tally;
  rig.engine->get_variable("old", "v2")->quality = Quality::BAD;
  rig.engine->get_variable("outro", "w")->quality = Quality::UNCERTAIN;
  auto counts = device_counts(*rig.engine, tally);
  EXPECT_EQ(counts.size(), 2u);  // devices with tags but no variables are left out
  EXPECT_EQ(counts["old"], (std::array<std::int64_t, 3>{2, 1, 5}));
  EXPECT_EQ(counts["outro"], (std::array<std::int64_t, 3>{1, 0, 1}));
  EXPECT_FALSE(counts.contains("fantasma"));
  const auto version = tally.version;
  device_counts(*rig.engine, tally);
  EXPECT_EQ(tally.version, version);
  rig.engine->delete_tag(Json("[default]Outro"));
  EXPECT_EQ(device_counts(*rig.engine, tally)["outro"][2], 0);
  EXPECT_NE(tally.version, version);
}

TEST_F(DeviceOps, RenameMovesVariablesLinksTagsAndDeviceParameters) {
  const auto v1 = rig.engine->get_variable("old", "v1");
  const int changed = rename_device(*rig.engine, "old", "new");
  // The same variable object under its new key, with no cached binding.
  EXPECT_EQ(rig.engine->get_variable("new", "v1"), v1);
  EXPECT_FALSE(v1->_drv);
  EXPECT_TRUE(rig.engine->device_variables("old").empty());
  // Folder old of default moves to new; v2's target is taken, so that tag
  // keeps its path with the new source; oldx is another folder.
  EXPECT_TRUE(rig.tag("[default]new/v1"));
  EXPECT_EQ(rig.source("[default]old/v2").dump(), R"({"device":"new","variable":"v2"})");
  EXPECT_EQ(rig.source("[default]oldx/v1").dump(), R"({"device":"new","variable":"v1"})");
  EXPECT_EQ(rig.tag("[default]new/v1")->_var, v1);
  // A root link changes its device only.
  EXPECT_EQ(rig.source("[Raiz]v1")["device"], "new");
  EXPECT_EQ(rig.file_links("Raiz").dump(), R"([{"device":"new","folder":""}])");
  // Where another link already follows the folder "new" (any case), the
  // renamed device keeps its folder: two links never share one.
  EXPECT_EQ(rig.file_links("Cheia").dump(),
            R"([{"device":"new","folder":"old"},{"device":"outro","folder":"New"}])");
  EXPECT_TRUE(rig.tag("[Cheia]old/v1"));
  EXPECT_EQ(changed, 5);
  // Only device parameters take the new name.
  const Json params = json::parse(rig.tmp.read("data/tag_collections.json"))[2]["udts"][0]["params"];
  EXPECT_EQ(params[0]["default"], "new");
  EXPECT_EQ(params[1]["default"], "old");

  EXPECT_EQ(rename_device(*rig.engine, "semvar", "vazio"), 0);
}

TEST_F(DeviceOps, DeviceChangedDropsBindingsAndRebuildsPlans) {
  const auto v1 = rig.engine->get_variable("old", "v1");
  const auto stale = std::make_shared<int>(1);
  v1->_drv = stale;
  const auto version = rig.engine->variables().version();
  device_changed(*rig.engine, "old");
  EXPECT_NE(v1->_drv, stale);
  EXPECT_GT(rig.engine->variables().version(), version);
  EXPECT_EQ(v1->quality, Quality::GOOD);  // an enabled simulator reads at once
}

TEST_F(DeviceOps, RemovalListsEveryAffectedTagOnceAndDeletesOnlyWhenAsked) {
  test::LogCapture logs;
  auto kept = remove_device(*rig.engine, "old", false);
  EXPECT_EQ(kept, (std::vector<std::string>{"[Cheia]old/v1", "[Raiz]v1", "[default]old/v1", "[default]old/v2",
                                            "[default]oldx/v1"}));
  EXPECT_EQ(rig.tag("[Raiz]v1")->error, "variável 'v1' não existe no dispositivo 'old'");
  EXPECT_TRUE(rig.engine->device_variables("old").empty());
  EXPECT_EQ(rig.file_links("Raiz").dump(), "[]");
  EXPECT_EQ(rig.file_links("Cheia").dump(), R"([{"device":"outro","folder":"New"}])");
  EXPECT_TRUE(logs.contains("dispositivo old excluído: 2 variável(is), 5 tag(s) sem origem"));

  // The tags left behind (and one of a device that never had variables) go
  // with the second removal, except a member of a UDT instance: listed, kept.
  rig.tag("[Raiz]v1")->instance = "[Raiz]Bomba1";
  auto deleted = remove_device(*rig.engine, "old", true);
  EXPECT_EQ(deleted.size(), 5u);
  EXPECT_FALSE(rig.tag("[default]old/v1"));
  EXPECT_TRUE(rig.tag("[Raiz]v1"));
  EXPECT_EQ(rig.engine->device_usage("old"), (std::vector<std::string>{"[Raiz]v1"}));
  EXPECT_EQ(remove_device(*rig.engine, "fantasma", true), (std::vector<std::string>{"[default]Sem"}));
  EXPECT_FALSE(rig.tag("[default]Sem"));
  EXPECT_TRUE(rig.tag("[default]Outro"));
}

}  // namespace
}  // namespace ox::devices
