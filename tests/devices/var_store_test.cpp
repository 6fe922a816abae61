// A device's variable rows going back into the devices file: sorted by
// lower-cased name, read back by a new registry and engine unchanged, and a
// device the registry does not hold leaving the file alone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "orvantix/devices/device_io.hpp"
#include "orvantix/devices/variables.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "tests/drivers/manager_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::devices {

using namespace ox::drivers;
namespace {

struct Loaded {
  std::unique_ptr<DeviceManager> devices;
  std::unique_ptr<tags::TagEngine> engine;
};

Loaded load(const test::TempDir& tmp) {
  Loaded l;
  l.devices = std::make_unique<DeviceManager>(tmp / "data/devices.json", fakes::standard_kinds());
  l.devices->load();
  l.engine = std::make_unique<tags::TagEngine>(json::parse(R"({"Normal": 1000, "Fast": 250})"));
  attach_devices(*l.engine, *l.devices);
  l.engine->load(Json::array());
  return l;
}

TEST(SaveDeviceVars, RowsAreStoredSortedAndReadBackUnchanged) {
  fakes::PkiFolderGuard pki_back;
  test::TempDir tmp;
  tmp.write("data/devices.json", R"([{"name": "CLP1", "driver": "simulator", "variables": []}])");
  Loaded first = load(tmp);
  const VariableContext ctx = VariableContext::of(*first.engine);
  const Json rows = json::parse(R"([
    {"name": "b", "func": "ramp", "min": 0, "max": 10, "scan_class": "Fast"},
    {"name": "A", "func": "toggle", "period_s": 4, "datatype": "Bool", "description": "liga"},
    {"name": "a", "func": "sine", "min": -1.5, "max": 1.5}])");
  for (const Json& row : rows) {
    auto var = build_variable(ctx, "CLP1", row);
    first.engine->variables().put(var);
  }

  // A device the registry does not hold: the file is not touched.
  const std::string before = tmp.read("data/devices.json");
  first.engine->save_device_vars("CLP9");
  EXPECT_EQ(tmp.read("data/devices.json"), before);

  first.engine->save_device_vars("CLP1");
  const Json file = json::parse(tmp.read("data/devices.json"));
  ASSERT_EQ(file.size(), 1u);
  const Json& saved = file[0]["variables"];
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0]["name"], "A");
  EXPECT_EQ(saved[1]["name"], "a");
  EXPECT_EQ(saved[2]["name"], "b");

  // A new registry and engine build the same variables from the file.
  Loaded second = load(tmp);
  auto again = second.engine->device_variables("CLP1");
  auto orig = first.engine->device_variables("CLP1");
  ASSERT_EQ(again.size(), orig.size());
  for (std::size_t i = 0; i < orig.size(); ++i)
    EXPECT_EQ(again[i]->to_def(), orig[i]->to_def()) << i;
  EXPECT_EQ(second.engine->get_variable("CLP1", "b")->scan_class, "Fast");
}

}  // namespace
}  // namespace ox::devices
