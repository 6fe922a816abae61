// Device variables seen from the engine: lookup by name, the name order of a
// device's list, the variable-to-tags index, free paths, device usage and the
// link membership rules of collections.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvantix/base/json.hpp"
#include "orvantix/tags/device_links.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "tests/tags/fake_ports.hpp"

namespace ox::tags {
namespace {

class VariablesFixture : public ::testing::Test {
 protected:
  VariablePtr add_var(const std::string& device, const std::string& name) {
    auto v = std::make_shared<Variable>();
    v->device = device;
    v->name = name;
    v->sim = Json::object();
    engine.variables().put(v);
    return v;
  }
  TagPtr add_device_tag(const std::string& path, const std::string& device,
                        const std::string& variable, bool enabled = true) {
    Json d = {{"path", path},
              {"kind", "device"},
              {"enabled", enabled},
              {"source", {{"device", device}, {"variable", variable}}}};
    return engine.add_tag(d, false, false);
  }
  static std::vector<std::string> names(const std::vector<VariablePtr>& vars) {
    std::vector<std::string> out;
    for (const auto& v : vars) out.push_back(v->name);
    return out;
  }
  static std::vector<std::string> paths(const std::vector<TagPtr>& tags) {
    std::vector<std::string> out;
    for (const auto& t : tags) out.push_back(t->path);
    return out;
  }

  TagEngine engine{json::parse(R"({"Normal": 1000})")};
};

TEST_F(VariablesFixture, GetVariableNormalisesTheNameAndQuotesTheArgumentsWhenMissing) {
  auto speed = add_var("CLP1", "Pump/Speed");
  EXPECT_EQ(engine.get_variable("CLP1", " Pump/Speed/"), speed);
  EXPECT_EQ(engine.get_variable("CLP1", "Pump / Speed"), speed);

  struct Case {
    const char* device;
    const char* name;
    const char* message;
  };
  const Case misses[] = {
      {"CLP2", " Pump/Speed/", "variável ' Pump/Speed/' não encontrada no dispositivo 'CLP2'"},
      {"clp1", "Pump/Speed", "variável 'Pump/Speed' não encontrada no dispositivo 'clp1'"},
      {"CLP1", "pump/speed", "variável 'pump/speed' não encontrada no dispositivo 'CLP1'"},
  };
  for (const auto& c : misses) {
    try {
      engine.get_variable(c.device, c.name);
      ADD_FAILURE() << c.device << "/" << c.name << " was found";
    } catch (const TagError& e) {
      EXPECT_EQ(e.code(), "not_found");
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST_F(VariablesFixture, DeviceVariablesAreSortedByLowerCasedNameKeepingTableOrderOfEquals) {
  add_var("plc1", "b");
  auto upper_a = add_var("plc1", "A");
  auto lower_a = add_var("plc1", "a");
  add_var("PLC1", "c");
  add_var("plc1", "Ébano");
  add_var("plc1", "z");
  auto got = engine.device_variables("plc1");
  // Accented capitals fold too: "ébano" sorts after "z" by code point.
  EXPECT_EQ(names(got), (std::vector<std::string>{"A", "a", "b", "z", "Ébano"}));
  EXPECT_EQ(got[0], upper_a);
  EXPECT_EQ(got[1], lower_a);
  EXPECT_TRUE(engine.device_variables("nenhum").empty());
}

TEST_F(VariablesFixture, VarTagsIndexIsBuiltOncePerTagMapVersionAndHandsOutCopies) {
  auto v = add_var("CLP", "v");
  add_device_tag("T1", "CLP", "v");
  add_device_tag("T2", "CLP", "v", false);  // disabled tags are listed too
  add_device_tag("Other", "CLP", "w");
  engine.add_tag(json::parse(R"({"path": "M", "kind": "memory"})"), false);

  const auto builds = engine.var_index_builds();
  auto by_var = engine.var_tags(*v);
  auto by_key = engine.var_tags(VariableKey{"CLP", "v"});
  EXPECT_EQ(engine.var_index_builds(), builds + 1);
  EXPECT_EQ(paths(by_var), (std::vector<std::string>{"[default]T1", "[default]T2"}));
  EXPECT_EQ(by_var, by_key);
  // The caller's list is its own.
  by_var.clear();
  EXPECT_EQ(engine.var_tags(*v).size(), 2u);
  EXPECT_TRUE(engine.var_tags(VariableKey{"CLP", "nada"}).empty());
  // Case and normal form are not folded: the source must match the table.
  EXPECT_TRUE(engine.var_tags(VariableKey{"clp", "v"}).empty());
  EXPECT_EQ(engine.var_index_builds(), builds + 1);

  add_device_tag("T3", "CLP", "v");
  EXPECT_EQ(engine.var_tags(*v).size(), 3u);
  EXPECT_EQ(engine.var_index_builds(), builds + 2);
  engine.delete_tag("[default]T1");
  EXPECT_EQ(paths(engine.var_tags(*v)), (std::vector<std::string>{"[default]T2", "[default]T3"}));
  EXPECT_EQ(engine.var_index_builds(), builds + 3);
}

TEST_F(VariablesFixture, FreePathNumbersATakenPathCaseSensitively) {
  engine.add_tag(json::parse(R"({"path": "Tank", "kind": "memory"})"), false);
  EXPECT_EQ(engine.free_path("[default]tank"), "[default]tank");
  engine.add_tag(json::parse(R"({"path": "tank", "kind": "memory"})"), false);
  EXPECT_EQ(engine.free_path("[default]tank"), "[default]tank_2");
  // An unnormalised spelling of a taken path counts as taken.
  EXPECT_EQ(engine.free_path("tank"), "tank_2");
  engine.add_tag(json::parse(R"({"path": "tank_2", "kind": "memory"})"), false);
  EXPECT_EQ(engine.free_path("[default]tank"), "[default]tank_3");
}

TEST_F(VariablesFixture, DeviceUsageListsDeviceTagsOfExactlyThatDeviceSorted) {
  add_device_tag("b/Speed", "CLP1", "s");
  add_device_tag("a/Off", "CLP1", "o", false);
  add_device_tag("Other", "clp1", "s");
  engine.add_tag(json::parse(R"({"path": "M", "kind": "memory"})"), false);
  EXPECT_EQ(engine.device_usage("CLP1"),
            (std::vector<std::string>{"[default]a/Off", "[default]b/Speed"}));
  EXPECT_EQ(engine.device_usage("clp1"), (std::vector<std::string>{"[default]Other"}));
  EXPECT_TRUE(engine.device_usage("Clp1").empty());
}

TEST_F(VariablesFixture, InstanceTagCountSumsTheMembersOfEveryInstance) {
  EXPECT_EQ(engine.instance_tag_count(), 0u);
  for (int i = 0; i < 8; ++i) {
    auto t = engine.add_tag(Json{{"path", "m" + std::to_string(i)}, {"kind", "memory"}}, false);
    t->instance = i < 3 ? "[default]Pump1" : "[default]Pump2";
  }
  engine.add_tag(json::parse(R"({"path": "plain", "kind": "memory"})"), false);
  EXPECT_EQ(engine.instance_tag_count(), 8u);
}

TEST_F(VariablesFixture, SaveDeviceVarsStoresSortedRowsOnlyForKnownDevices) {
  add_var("CLP1", "b");
  add_var("CLP1", "A");
  add_var("CLP2", "x");
  std::vector<std::pair<std::string, Json>> stored;
  // Without a registry: nothing happens.
  engine.save_device_vars("CLP1");
  fakes::FakeDeviceIo& io = fakes::install_fake_io(engine);
  io.has = [](const std::string& d) { return d == "CLP1"; };
  io.store = [&](const std::string& d, const Json& rows) {
    stored.emplace_back(d, rows);
  };
  engine.save_device_vars("CLP2");
  EXPECT_TRUE(stored.empty());
  engine.save_device_vars("CLP1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, "CLP1");
  ASSERT_EQ(stored[0].second.size(), 2u);
  EXPECT_EQ(stored[0].second[0]["name"], "A");
  EXPECT_EQ(stored[0].second[1]["name"], "b");
}

TEST(DeviceLinks, MembershipRules) {
  const Json links = json::parse(R"([{"device": "CLP1", "folder": "Line1"},
                                      {"device": "CLP2", "folder": ""},
                                      {"device": "CLP1", "folder": "other"}])");
  struct Case {
    const char* device;
    bool linked;
  };
  for (const Case& c :
       {Case{"CLP1", true}, Case{"CLP2", true}, Case{"clp1", false}, Case{"CLP3", false}})
    EXPECT_EQ(device_linked(links, c.device), c.linked) << c.device;

  struct Folder {
    const char* folder;
    bool followed;
  };
  for (const Folder& f : {Folder{"line1", true}, Folder{"LINE1", true}, Folder{"", true},
                          Folder{"Line1/a", false}, Folder{"Line", false}})
    EXPECT_EQ(folder_followed(links, f.folder), f.followed) << f.folder;
  EXPECT_FALSE(folder_followed(Json::array(), ""));

  // The first entry in list order is the link of a device.
  const Json* first = link_of(links, "CLP1");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ((*first)["folder"], "Line1");
  EXPECT_EQ(link_of(links, "clp2"), nullptr);
  EXPECT_EQ(link_of(Json(), "CLP1"), nullptr);
}

}  // namespace
}  // namespace ox::tags
