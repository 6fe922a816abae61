// A device's whole variable table replaced at once: renames through
// temporary names (an exchange of two names included), unchanged tables,
// refusals before any change, and the all-or-nothing rule when the devices
// file cannot be written or a kept variable bears a temporary-looking name.
#include <gtest/gtest.h>

#include <filesystem>

#include "orvantix/devices/variables_edit.hpp"
#include "tests/devices/rig.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::devices {

using namespace ox::drivers;
namespace {

using tags::InvalidValue;

constexpr const char* DEVICES = R"([
  {"name": "Sim", "driver": "simulator", "variables": [
     {"name": "A", "func": "ramp", "description": "era A"},
     {"name": "B", "func": "sine", "description": "era B"},
     {"name": "C", "func": "square"}]}])";

constexpr const char* COLLECTIONS = R"([{"name": "default", "links": [{"device": "Sim", "folder": "Sim"}]}])";

constexpr const char* TAGS = R"([
  {"path": "[default]Sim/A", "kind": "device", "source": {"device": "Sim", "variable": "A"}},
  {"path": "[default]Sim/B", "kind": "device", "source": {"device": "Sim", "variable": "B"}},
  {"path": "[default]Sim/C", "kind": "device", "source": {"device": "Sim", "variable": "C"}},
  {"path": "[default]Painel", "kind": "device", "source": {"device": "Sim", "variable": "C"}}])";

class VariablesTable : public ::testing::Test {
 protected:
  void SetUp() override { rig.open(DEVICES, COLLECTIONS, TAGS); }
  Json save(const char* rows, bool delete_tags = true) {
    return set_device_variables(*rig.engine, "Sim", json::parse(rows), delete_tags);
  }
  test_rig::DeviceRig rig;
};

TEST_F(VariablesTable, AnExchangeOfNamesKeepsDefinitionsAndMovesTheLinkedTags) {
  const auto a = rig.engine->get_variable("Sim", "A");
  auto counts = save(R"([
    {"name": "B", "orig": "A", "func": "ramp", "description": "era A"},
    {"name": "A", "orig": "B", "func": "sine", "description": "era B"},
    {"name": "C", "func": "square"}])");
  EXPECT_EQ(counts.dump(), R"({"created":0,"updated":2,"removed":0})");
  EXPECT_EQ(rig.engine->get_variable("Sim", "B")->description, "era A");
  EXPECT_EQ(rig.engine->get_variable("Sim", "A")->sim["func"], "sine");
  // Each linked tag sits at its variable's new name, and follows it.
  EXPECT_EQ(rig.source("[default]Sim/B").dump(), R"({"device":"Sim","variable":"B"})");
  EXPECT_EQ(rig.tag("[default]Sim/B")->description, "");
  EXPECT_EQ(rig.tag("[default]Sim/B")->_var->description, "era A");
  for (const auto& p : rig.paths()) EXPECT_EQ(p.find("__renomeando_"), std::string::npos) << p;
  EXPECT_EQ(rig.file_rows("Sim").dump(),
            R"([{"name":"A","datatype":"Float","scan_class":"Normal","func":"sine","description":"era B"},)"
            R"({"name":"B","datatype":"Float","scan_class":"Normal","func":"ramp","description":"era A"},)"
            R"({"name":"C","datatype":"Float","scan_class":"Normal","func":"square"}])");
  EXPECT_NE(a, rig.engine->get_variable("Sim", "B"));
}

TEST_F(VariablesTable, AnUnchangedTableStillWritesTheFileAndRecreatesMissingLinkedTags) {
  rig.engine->delete_tag(Json("[default]Sim/C"));
  rig.tmp.write("data/devices.json", rig.tmp.read("data/devices.json") + " ");
  test::LogCapture logs;
  auto counts = save(R"([{"name": "C", "func": "square"},
    {"name": "B", "func": "sine", "description": "era B"}, {"name": "A", "func": "ramp", "description": "era A"}])");
  EXPECT_EQ(counts.dump(), R"({"created":0,"updated":0,"removed":0})");
  EXPECT_TRUE(rig.tag("[default]Sim/C"));
  EXPECT_EQ(rig.tmp.read("data/devices.json").back(), '\n');
  EXPECT_TRUE(logs.contains("variáveis de Sim salvas: 0 nova(s), 0 alterada(s), 0 excluída(s)"));
  EXPECT_FALSE(logs.contains("Sim: 0 variável(is) excluída(s)"));
}

TEST_F(VariablesTable, DeletionsCreationsAndCaseOnlyRenames) {
  test::LogCapture logs;
  // Temp without "orig" is a new variable; C is dropped, its tags kept Bad.
  auto counts = save(R"([{"name": "a", "func": "ramp"}, {"name": "B", "func": "sine", "description": "era B"},
    {"name": "D", "orig": "Nada", "func": "toggle"}])", false);
  EXPECT_EQ(counts.dump(), R"({"created":2,"updated":0,"removed":2})");
  EXPECT_EQ(rig.names("Sim"), (std::vector<std::string>{"a", "B", "D"}));
  EXPECT_EQ(rig.tag("[default]Painel")->error, "variável 'C' não existe no dispositivo 'Sim'");
  EXPECT_TRUE(logs.contains("Sim: 2 variável(is) excluída(s)"));
  // With "orig" the same change of case is a rename of the variable.
  counts = save(R"([{"name": "A", "orig": "a", "func": "ramp"}, {"name": "B", "func": "sine", "description": "era B"},
    {"name": "D", "func": "toggle"}])");
  EXPECT_EQ(counts.dump(), R"({"created":0,"updated":1,"removed":0})");
  counts = save("[]");
  EXPECT_EQ(counts.dump(), R"({"created":0,"updated":0,"removed":3})");
  EXPECT_EQ(rig.file_rows("Sim").dump(), "[]");
}

TEST_F(VariablesTable, RefusedTablesChangeNothing) {
  const std::string file = rig.tmp.read("data/devices.json");
  const auto before = rig.paths();
  const struct {
    const char* rows;
    const char* error;
  } cases[] = {
      {R"({"name": "A"})", "a lista de variáveis deve ser uma lista"},
      {R"([{"name": "Motor", "func": "ramp"}, {"name": "motor", "func": "ramp"}])",
       "linha 2: variável repetida 'motor'"},
      {R"([{"name": "A", "func": "ramp"}, 5])", "linha 2: variável deve ser um objeto"},
      {R"([{"name": "A", "func": "ramp", "min": "nan"}])", "linha 1: A: min inválido 'nan'"},
  };
  for (const auto& c : cases) {
    try {
      save(c.rows);
      ADD_FAILURE() << c.rows;
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_EQ(rig.tmp.read("data/devices.json"), file);
  EXPECT_EQ(rig.paths(), before);
  EXPECT_EQ(rig.names("Sim"), (std::vector<std::string>{"A", "B", "C"}));
}

// A variable may legally be named like a temporary name: renames still go
// through, and no temporary name is left on the device or its tags.
TEST_F(VariablesTable, AKeptVariableNamedLikeATemporaryNameDoesNotBreakRenames) {
  save(R"([{"name": "__renomeando_0", "func": "ramp"}, {"name": "B", "func": "sine", "description": "era B"},
    {"name": "C", "func": "square"}])");
  auto counts = save(R"([{"name": "__renomeando_0", "func": "ramp"},
    {"name": "X", "orig": "B", "func": "sine", "description": "era B"}, {"name": "C", "func": "square"}])");
  EXPECT_EQ(counts.dump(), R"({"created":0,"updated":1,"removed":0})");
  EXPECT_EQ(rig.names("Sim"), (std::vector<std::string>{"__renomeando_0", "C", "X"}));
  EXPECT_TRUE(rig.tag("[default]Sim/X"));
  EXPECT_FALSE(rig.tag("[default]Sim/__renomeando_1"));
}

// When the devices file cannot be written, the table, the tags and the file
// stay as they were: nothing half-applied is left in memory for a later save.
TEST_F(VariablesTable, AFailedWriteOfTheDevicesFileLeavesEverythingAsItWas) {
  const std::string file = rig.tmp.read("data/devices.json");
  const auto before = rig.paths();
  std::filesystem::create_directories(rig.tmp / "data/devices.tmp/blocked");
  EXPECT_ANY_THROW(save(R"([{"name": "Z", "orig": "A", "func": "ramp"}])"));
  EXPECT_EQ(rig.names("Sim"), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(rig.paths(), before);
  EXPECT_EQ(rig.tmp.read("data/devices.json"), file);
  EXPECT_EQ(rig.devices->variables("Sim").size(), 3u);
  std::filesystem::remove_all(rig.tmp / "data/devices.tmp");
  EXPECT_EQ(save(R"([{"name": "Z", "orig": "A", "func": "ramp"}])").dump(),
            R"({"created":0,"updated":1,"removed":2})");
}

}  // namespace
}  // namespace ox::devices
