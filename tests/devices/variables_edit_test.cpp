// One device variable at a time: adding (with the tags that already name it
// and those its device's links create), changing (state carried or reset,
// renames followed by tags and links, scan class rebuilt into tags) and
// deleting (tags deleted or left without source).
#include "orvantix/devices/variables_edit.hpp"

#include <gtest/gtest.h>

#include "tests/devices/rig.hpp"
#include "tests/support/log_capture.hpp"
#include "orvantix/tags/versioned_map.hpp"

namespace ox::devices {

using namespace ox::drivers;
namespace {

using tags::InvalidValue;
using tags::Quality;
using tags::TagError;

constexpr const char* DEVICES = R"([
  {"name": "Sim", "driver": "simulator", "variables": [
     {"name": "Nivel", "func": "ramp", "min": 0, "max": 100, "period_s": 60},
     {"name": "Vazao", "func": "sine"}]},
  {"name": "Outro", "driver": "simulator"}])";

constexpr const char* COLLECTIONS = R"([
  {"name": "default"},
  {"name": "A", "links": [{"device": "Sim", "folder": "Sim"}]},
  {"name": "B", "links": [{"device": "Sim", "folder": ""}]}])";

constexpr const char* TAGS = R"([
  {"path": "[A]Sim/Nivel", "kind": "device", "source": {"device": "Sim", "variable": "Nivel"}},
  {"path": "[default]Manual", "kind": "device", "source": {"device": "Sim", "variable": "Nivel"}},
  {"path": "[default]Orfa", "kind": "device", "source": {"device": "Sim", "variable": "Novo"}},
  {"path": "[B]Novo", "kind": "memory"}])";

class VariablesEdit : public ::testing::Test {
 protected:
  void SetUp() override { rig.open(DEVICES, COLLECTIONS, TAGS); }
  template <class F>
  std::string refusal(F&& f) {
    try {
      f();
    } catch (const TagError& e) {
      return e.code() + ": " + e.message();
    } catch (const InvalidValue& e) {
      return e.what();
    }
    return "<done>";
  }
  test_rig::DeviceRig rig;
};

TEST_F(VariablesEdit, AddingTiesWaitingTagsAndCreatesTheLinkedOnes) {
  test::LogCapture logs;
  EXPECT_EQ(rig.tag("[default]Orfa")->quality, Quality::BAD);
  auto added = add_variable(*rig.engine, "Sim", json::parse(R"({"name": "Novo", "func": "toggle"})"));
  EXPECT_EQ(added.variable->datatype, "Bool");
  // Collection A gets its tag; in B the link path holds a memory tag already.
  ASSERT_EQ(added.tags.size(), 1u);
  EXPECT_EQ(added.tags[0]->path, "[A]Sim/Novo");
  EXPECT_EQ(rig.tag("[B]Novo")->kind, "memory");
  // The tag that named the variable before it existed follows it now.
  const auto orfa = rig.tag("[default]Orfa");
  EXPECT_EQ(orfa->_var, added.variable);
  EXPECT_EQ(orfa->datatype, "Bool");
  EXPECT_EQ(orfa->quality, Quality::GOOD);
  EXPECT_TRUE(logs.contains("variável criada: Sim/Novo -> 1 tag(s)"));
  EXPECT_EQ(rig.file_rows("Sim")[1]["name"], "Novo");

  auto quiet = add_variable(*rig.engine, "Sim", json::parse(R"({"name": "Calado", "func": "ramp"})"), false);
  EXPECT_TRUE(quiet.tags.empty());
  EXPECT_TRUE(logs.contains("variável criada: Sim/Calado"));

  EXPECT_EQ(refusal([&] { add_variable(*rig.engine, "Sim", json::parse(R"({"name": "Nivel", "func": "ramp"})")); }),
            "conflict: já existe a variável 'Nivel' no dispositivo 'Sim'");
  EXPECT_EQ(refusal([&] { add_variable(*rig.engine, "Outro", json::parse(R"({"name": "Nivel", "func": "ramp"})")); }),
            "<done>");
  EXPECT_EQ(refusal([&] { add_variable(*rig.engine, "Nada", json::parse(R"({"name": "x", "func": "ramp"})")); }),
            "not_found: dispositivo não encontrado: Nada");
  EXPECT_EQ(refusal([&] { add_variable(*rig.engine, "Sim", json::parse(R"({"name": "x", "func": "saw"})")); }),
            "x: função de simulação inválida 'saw' (use ramp, sine, square, tank, random, toggle)");
}

TEST_F(VariablesEdit, ChangesKeepOrResetTheLiveState) {
  auto cur = rig.engine->get_variable("Sim", "Nivel");
  cur->value = 42.0;
  cur->quality = Quality::GOOD;
  cur->timestamp = 1234;
  cur->error = std::nullopt;

  auto nv = update_variable(*rig.engine, "Sim", "Nivel", json::parse(R"({"description": "novo texto"})"));
  EXPECT_NE(nv, cur);
  EXPECT_EQ(nv->description, "novo texto");
  EXPECT_EQ(nv->value, 42.0);
  EXPECT_EQ(nv->timestamp, 1234);
  EXPECT_EQ(rig.tag("[A]Sim/Nivel")->_var, nv);

  // Keys of other families are ignored for a simulated variable.
  auto same = update_variable(*rig.engine, "Sim", "Nivel",
                              json::parse(R"({"address": "HR1", "unit_id": 3, "writable": true})"));
  EXPECT_TRUE(same->modbus.is_null());
  EXPECT_FALSE(same->writable);
  EXPECT_EQ(same->value, 42.0);

  // Another datatype: no value, Uncertain; a new simulation reads at once.
  same->quality = Quality::BAD;
  auto other = update_variable(*rig.engine, "Sim", "Nivel", json::parse(R"({"datatype": "Int"})"));
  EXPECT_TRUE(other->value.is_null());
  EXPECT_EQ(other->quality, Quality::UNCERTAIN);
  auto resim = update_variable(*rig.engine, "Sim", "Nivel", json::parse(R"({"max": 50})"));
  EXPECT_EQ(resim->quality, Quality::GOOD);

  // A new scan class reaches the tags that follow the variable.
  update_variable(*rig.engine, "Sim", "Nivel", json::parse(R"({"scan_class": "Rapida"})"));
  EXPECT_EQ(rig.tag("[A]Sim/Nivel")->scan_class, "Rapida");
  EXPECT_EQ(rig.tag("[default]Manual")->scan_class, "Rapida");
  EXPECT_EQ(rig.file_rows("Sim")[0]["scan_class"], "Rapida");
}

TEST_F(VariablesEdit, RenamesAreFollowedByTagsAndLinkedPaths) {
  test::LogCapture logs;
  EXPECT_EQ(refusal([&] { update_variable(*rig.engine, "Sim", "Nivel", json::parse(R"({"name": "Vazao"})")); }),
            "conflict: já existe a variável 'Vazao' no dispositivo 'Sim'");
  EXPECT_EQ(refusal([&] { update_variable(*rig.engine, "Sim", "Nada", json::parse(R"({})")); }),
            "not_found: variável 'Nada' não encontrada no dispositivo 'Sim'");
  EXPECT_TRUE(rig.tag("[A]Sim/Nivel"));

  auto nv = update_variable(*rig.engine, "Sim", "Nivel", json::parse(R"({"name": "Altura"})"));
  EXPECT_FALSE(rig.engine->variables().contains({"Sim", "Nivel"}));
  // The linked tag moves to the new name's place; the hand-placed one stays.
  EXPECT_FALSE(rig.tag("[A]Sim/Nivel"));
  ASSERT_TRUE(rig.tag("[A]Sim/Altura"));
  EXPECT_EQ(rig.tag("[A]Sim/Altura")->_var, nv);
  EXPECT_EQ(rig.source("[default]Manual").dump(), R"({"device":"Sim","variable":"Altura"})");
  EXPECT_EQ(rig.tag("[default]Manual")->_var, nv);
  EXPECT_TRUE(logs.contains("variável alterada: Sim/Nivel -> Altura"));
}

TEST_F(VariablesEdit, DeletingLeavesTagsWithoutSourceUnlessAskedToDeleteThem) {
  test::LogCapture logs;
  auto paths = delete_variable(*rig.engine, "Sim", "Nivel", false);
  EXPECT_EQ(paths, (std::vector<std::string>{"[A]Sim/Nivel", "[default]Manual"}));
  for (const auto& p : paths) {
    EXPECT_EQ(rig.tag(p)->quality, Quality::BAD);
    EXPECT_EQ(rig.tag(p)->error, "variável 'Nivel' não existe no dispositivo 'Sim'");
    EXPECT_FALSE(rig.tag(p)->_var);
  }
  EXPECT_TRUE(logs.contains("variável excluída: Sim/Nivel (2 tag(s) sem origem)"));
  EXPECT_EQ(rig.file_rows("Sim").size(), 1u);
  EXPECT_EQ(refusal([&] { delete_variable(*rig.engine, "Sim", "Nivel"); }),
            "not_found: variável 'Nivel' não encontrada no dispositivo 'Sim'");

  // Added again, the same tags follow it (and the root link of B makes its
  // own); deleted with its tags, they all go but a UDT instance member, which
  // stays without source.
  add_variable(*rig.engine, "Sim", json::parse(R"({"name": "Nivel", "func": "ramp"})"));
  EXPECT_TRUE(rig.tag("[default]Manual")->_var);
  rig.tag("[B]Nivel")->instance = "[B]Inst";
  auto gone = delete_variable(*rig.engine, "Sim", "Nivel");
  EXPECT_EQ(gone, (std::vector<std::string>{"[A]Sim/Nivel", "[default]Manual", "[B]Nivel"}));
  EXPECT_EQ(rig.tag("[B]Nivel")->error, "variável 'Nivel' não existe no dispositivo 'Sim'");
  EXPECT_FALSE(rig.tag("[default]Manual"));
  EXPECT_FALSE(rig.tag("[A]Sim/Nivel"));
  EXPECT_EQ(device_var_tags(*rig.engine, "Sim").size(), 2u);  // the member, and the tag waiting for Novo
}

}  // namespace
}  // namespace ox::devices
