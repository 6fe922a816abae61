#pragma once
// A registry, a collection store and a tag engine over files in a temporary
// folder, for the tests of the device operations of the engine.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "orvantix/devices/device_io.hpp"
#include "orvantix/devices/variables.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/tags/collections.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "tests/drivers/manager_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::devices::test_rig {

using namespace ox::drivers;

struct DeviceRig {
  // devices: the devices file; collections: the collections file (the
  // "default" collection is added by the store when none is given); tags:
  // the tag definitions.
  void open(const char* devices_json, const char* collections_json, const char* tags_json) {
    tmp.write("data/devices.json", devices_json);
    tmp.write("data/tag_collections.json", collections_json);
    devices = std::make_unique<DeviceManager>(tmp / "data/devices.json", fakes::standard_kinds());
    devices->load();
    colls = std::make_shared<tags::TagCollections>(tmp / "data/tag_collections.json");
    colls->load();
    engine = std::make_unique<tags::TagEngine>(json::parse(R"({"Normal": 1000, "Rapida": 100})"), colls);
    attach_devices(*engine, *devices);
    engine->load(json::parse(tags_json));
  }
  // The variable rows of `device` in the devices file.
  Json file_rows(const std::string& device) const {
    for (const Json& d : json::parse(tmp.read("data/devices.json")))
      if (d["name"] == device) return d["variables"];
    return nullptr;
  }
  Json file_links(const std::string& coll) const {
    for (const Json& c : json::parse(tmp.read("data/tag_collections.json")))
      if (c["name"] == coll) return c["links"];
    return nullptr;
  }
  std::vector<std::string> names(const std::string& device) const {
    std::vector<std::string> out;
    for (const auto& v : engine->device_variables(device)) out.push_back(v->name);
    return out;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& [id, t] : engine->tags_by_id()) out.push_back(t->path);
    return out;
  }
  tags::TagPtr tag(const std::string& path) const {
    tags::TagPtr* t = engine->tags_by_path().find(path);
    return t ? *t : nullptr;
  }
  Json source(const std::string& path) const {
    auto t = tag(path);
    return t ? t->source : Json();
  }

  fakes::PkiFolderGuard pki_back;
  test::TempDir tmp;
  std::unique_ptr<DeviceManager> devices;
  std::shared_ptr<tags::TagCollections> colls;
  std::unique_ptr<tags::TagEngine> engine;
};

}  // namespace ox::devices::test_rig
