// Collections that follow a device: linking with its folder rules and
// refusals, the tags created and the ones left alone, unlinking with and
// without the device's tags, and where a tag stands under a link.
#include "orvantix/devices/device_links.hpp"

#include <gtest/gtest.h>

#include "orvantix/tags/paths.hpp"
#include "tests/devices/rig.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::devices {

using namespace ox::drivers;
namespace {

using tags::InvalidValue;
using tags::TagError;

constexpr const char* DEVICES = R"([
  {"name": "CLP1", "driver": "simulator", "variables": [
     {"name": "Nivel", "func": "ramp", "description": "nível do tanque"},
     {"name": "Motor/Corrente", "func": "sine"}]},
  {"name": "CLP2", "driver": "simulator", "variables": [{"name": "Nivel", "func": "ramp"}]},
  {"name": "Vazio", "driver": "simulator"}])";

constexpr const char* COLLECTIONS = R"([
  {"name": "default"},
  {"name": "Area", "links": [{"device": "CLP2", "folder": "Bomba"}]},
  {"name": "Remota", "remote": {"server": "s1", "server_name": "Central", "collection": "x"}}])";

class DeviceLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.open(DEVICES, COLLECTIONS, R"([
      {"path": "[Area]CLP1/Nivel", "kind": "memory", "value": 7},
      {"path": "[Area]Bomba/Nivel", "kind": "device", "source": {"device": "CLP2", "variable": "Nivel"}},
      {"path": "[Area]Bomba/Sub/Manual", "kind": "device", "source": {"device": "CLP2", "variable": "Nivel"}},
      {"path": "[Area]Fora", "kind": "device", "source": {"device": "CLP2", "variable": "Nivel"}},
      {"path": "[Area]Bomba/Outro", "kind": "device", "source": {"device": "CLP1", "variable": "Nivel"}}])");
  }
  std::string refusal(const char* coll, const char* device, const Json& folder) {
    try {
      link_device(*rig.engine, coll, device, folder);
    } catch (const TagError& e) {
      return e.code() + ": " + e.message();
    } catch (const InvalidValue& e) {
      return e.what();
    }
    return "<linked>";
  }
  test_rig::DeviceRig rig;
};

TEST_F(DeviceLinks, LinkingCreatesTheMissingTagsAndStoresTheLink) {
  test::LogCapture logs;
  // The collection name in another case is the stored one; the memory tag on
  // a link path stays as it is and is no part of the result.
  auto created = link_device(*rig.engine, "area", "CLP1", nullptr);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]->path, "[Area]CLP1/Motor/Corrente");
  EXPECT_EQ(created[0]->source.dump(), R"({"device":"CLP1","variable":"Motor/Corrente"})");
  EXPECT_EQ(rig.tag("[Area]CLP1/Nivel")->kind, "memory");
  EXPECT_EQ(rig.file_links("Area").dump(),
            R"([{"device":"CLP2","folder":"Bomba"},{"device":"CLP1","folder":"CLP1"}])");
  EXPECT_TRUE(logs.contains("dispositivo CLP1 vinculado ao collection Area (pasta CLP1): 1 tag(s)"));

  // Root link, description carried, and a device without variables.
  auto at_root = link_device(*rig.engine, "default", "CLP1", "");
  ASSERT_EQ(at_root.size(), 2u);
  EXPECT_EQ(rig.tag("[default]Nivel")->description, "nível do tanque");
  EXPECT_TRUE(link_device(*rig.engine, "default", "Vazio", "  /Zona 1/ Bomba /").empty());
  EXPECT_EQ(rig.file_links("default")[1].dump(), R"({"device":"Vazio","folder":"Zona 1/Bomba"})");
}

TEST_F(DeviceLinks, RefusalsChangeNothing) {
  const std::string before = rig.tmp.read("data/tag_collections.json");
  const struct {
    const char* coll;
    const char* device;
    Json folder;
    const char* error;
  } cases[] = {
      {"Area", "CLP1", "A//B", "nome de pasta inválido: 'A//B'"},
      {"Area", "CLP1", "a*b", "nome de pasta inválido: 'a*b'"},
      {"Nada", "CLP1", nullptr, "collection não encontrado: Nada (crie o collection antes)"},
      {"system", "CLP1", nullptr, "o collection System é só leitura (tags de sistema do Server)"},
      {"Remota", "CLP1", nullptr,
       "o collection Remota é remoto (VantLink): as tags vêm do Server Central e são alteradas lá"},
      {"Area", "clp1", nullptr, "not_found: dispositivo não encontrado: clp1"},
      {"Area", "CLP2", "Outra", "conflict: o dispositivo CLP2 já está vinculado ao collection Area"},
      {"Area", "CLP1", "bomba", "conflict: a pasta bomba já acompanha outro dispositivo neste collection"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.coll, c.device, c.folder), c.error) << c.coll << " " << c.device;
  EXPECT_EQ(rig.tmp.read("data/tag_collections.json"), before);

  link_device(*rig.engine, "default", "CLP1", "");
  EXPECT_EQ(refusal("default", "CLP2", ""), "conflict: a pasta (raiz) já acompanha outro dispositivo neste collection");
}

TEST_F(DeviceLinks, UnlinkingDeletesTheDevicesTagsBelowTheFolderOnlyWhenAsked) {
  EXPECT_EQ(refusal("Area", "CLP2", "Outra"), "conflict: o dispositivo CLP2 já está vinculado ao collection Area");
  try {
    unlink_device(*rig.engine, "Area", "CLP1");
    ADD_FAILURE() << "unlinked a device that is not linked";
  } catch (const TagError& e) {
    EXPECT_EQ(e.message(), "o dispositivo CLP1 não está vinculado ao collection Area");
  }
  try {
    unlink_device(*rig.engine, "System", "CLP2");
    ADD_FAILURE() << "unlinked from the system collection";
  } catch (const TagError& e) {
    EXPECT_EQ(e.message(), "collection não encontrado: System");
  }
  // Below the folder, the linked tag and a hand-made one in a sub-folder go;
  // the tag outside the folder and another device's tag in it stay.
  auto deleted = unlink_device(*rig.engine, "AREA", "CLP2", true);
  EXPECT_EQ(deleted, (std::vector<std::string>{"[Area]Bomba/Nivel", "[Area]Bomba/Sub/Manual"}));
  EXPECT_TRUE(rig.tag("[Area]Fora"));
  EXPECT_TRUE(rig.tag("[Area]Bomba/Outro"));
  EXPECT_EQ(rig.file_links("Area").dump(), "[]");

  link_device(*rig.engine, "Area", "CLP2", "");
  EXPECT_TRUE(unlink_device(*rig.engine, "Area", "CLP2").empty());
  EXPECT_TRUE(rig.tag("[Area]Nivel"));
}

TEST_F(DeviceLinks, LinkedAtFindsTheTagOnlyAtItsLinkPath) {
  auto at = linked_at(*rig.engine, *rig.tag("[Area]Bomba/Nivel"));
  ASSERT_TRUE(at);
  EXPECT_EQ(at->first, "Area");
  EXPECT_FALSE(linked_at(*rig.engine, *rig.tag("[Area]Bomba/Nivel"), "Outro"));
  EXPECT_FALSE(linked_at(*rig.engine, *rig.tag("[Area]Fora")));
  EXPECT_FALSE(linked_at(*rig.engine, *rig.tag("[Area]CLP1/Nivel")));
}

}  // namespace
}  // namespace ox::devices
