// Device variable rows: validation against the device's driver kind, the
// built Variable records, the binding to driver tags, the first simulated
// value and the loading of the stored rows into the engine.
#include "orvantix/devices/variables.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/manager.hpp"
#include "drivers/modbus/config.hpp"
#include "drivers/modbus/driver.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/devices/device_io.hpp"
#include "orvantix/devices/variables_edit.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "tests/drivers/manager_fakes.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::devices {

using namespace ox::drivers;
namespace {

using tags::InvalidValue;
using tags::Quality;
using tags::TagError;

constexpr const char* DEVICES = R"([
  {"name": "Sim", "driver": "simulator", "variables": [
     {"name": "rampa", "func": "ramp", "min": 0, "max": 100, "period_s": 10},
     {"name": " rampa ", "func": "sine"},
     {"name": "ruim", "func": "spin"},
     {"name": "chave", "func": "toggle", "period_s": 2}
  ]},
  {"name": "SimOff", "driver": "simulator", "enabled": false, "variables": [
     {"name": "x", "func": "ramp"}
  ]},
  {"name": "CLP", "driver": "modbus_tcp", "host": "127.0.0.1", "variables": [
     {"name": "nivel", "address": "hr1", "data_type": "float32", "writable": true}
  ]},
  {"name": "CLP0", "driver": "modbus_tcp", "host": "127.0.0.1", "zero_based": true}
])";

DriverKinds kinds_with_modbus() {
  DriverKinds kinds = fakes::standard_kinds();
  DriverKind modbus = *kinds.find("modbus_tcp");
  modbus.create = [](const DeviceConfig& cfg, const DriverContext&) -> std::shared_ptr<Driver> {
    return std::make_shared<modbus::ModbusDriver>(*cfg.record<modbus::ModbusDeviceConfig>());
  };
  kinds.set("modbus_tcp", modbus);
  return kinds;
}

class VariablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.write("data/devices.json", DEVICES);
    devices = std::make_unique<DeviceManager>(tmp / "data/devices.json", kinds_with_modbus());
    devices->load();
    attach_devices(engine, *devices);
    ctx = VariableContext::of(engine);
  }
  Json clean(std::string_view device, const char* def) {
    return clean_variable(ctx, device, json::parse(def));
  }
  std::string refusal(std::string_view device, const char* def) {
    try {
      clean(device, def);
    } catch (const InvalidValue& e) {
      return e.what();
    }
    return "<accepted>";
  }

  fakes::PkiFolderGuard pki_back;
  test::TempDir tmp;
  std::unique_ptr<DeviceManager> devices;
  tags::TagEngine engine{json::parse(R"({"Normal": 1000, "Rapida": 100})")};
  VariableContext ctx;
};

TEST_F(VariablesTest, AcceptedDefinitionsAreCleanedToTheStoredShape) {
  struct Case {
    const char* device;
    const char* def;
    const char* cleaned;
  };
  const std::vector<Case> cases{
      {"Sim", R"({"name": "  Tanques / Nivel 1 ", "func": "Sine", "period_s": "2,5",
                  "description": "  tanque  ", "writable": true})",
       R"({"name": "Tanques/Nivel 1", "scan_class": "Normal", "description": "tanque",
           "func": "sine", "period_s": 2.5, "datatype": "Float"})"},
      {"Sim", R"({"name": "/a/b/", "func": "ramp", "min": false, "max": "10", "scan_class": "Rapida",
                  "description": "  "})",
       R"({"name": "a/b", "scan_class": "Rapida", "func": "ramp", "min": 0.0, "max": 10.0,
           "datatype": "Float"})"},
      {"Sim", R"({"name": 12, "func": "toggle", "datatype": "Int"})",
       R"({"name": "12", "scan_class": "Normal", "func": "toggle", "datatype": "Bool"})"},
      {"Sim", R"({"name": "Nível", "func": "random", "datatype": "Int"})",
       R"({"name": "Nível", "scan_class": "Normal", "func": "random", "datatype": "Int"})"},
      {"CLP", R"({"name": "v", "address": "hr1", "data_type": " FLOAT32 ", "byte_order": "cdab",
                  "unit_id": "7", "writable": "sim"})",
       R"({"name": "v", "scan_class": "Normal", "address": "40001", "data_type": "float32",
           "byte_order": "CDAB", "unit_id": 7, "writable": true, "datatype": "Float"})"},
      {"CLP", R"({"name": "v", "address": "IR5", "data_type": "int64", "unit_id": "",
                  "writable": true})",
       R"({"name": "v", "scan_class": "Normal", "address": "30005", "data_type": "int64",
           "byte_order": "ABCD", "writable": true, "datatype": "Int"})"},
      {"CLP", R"({"name": "v", "address": "C1", "data_type": "bool", "writable": "Não"})",
       R"({"name": "v", "scan_class": "Normal", "address": "00001", "data_type": "bool",
           "byte_order": "ABCD", "writable": false, "datatype": "Bool"})"},
      {"CLP0", R"({"name": "v", "address": "40001"})",
       R"({"name": "v", "scan_class": "Normal", "address": "HR0", "data_type": "uint16",
           "byte_order": "ABCD", "writable": false, "datatype": "Int"})"},
      {"CLP0", R"({"name": "v", "address": "HR0", "writable": "abc"})",
       R"({"name": "v", "scan_class": "Normal", "address": "HR0", "data_type": "uint16",
           "byte_order": "ABCD", "writable": true, "datatype": "Int"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def);
    const Json got = clean(c.device, c.def);
    EXPECT_EQ(got.dump(), json::parse(c.cleaned).dump());
  }
}

TEST_F(VariablesTest, RefusedDefinitionsNameTheFault) {
  struct Case {
    const char* device;
    const char* def;
    std::string message;  // a prefix when it ends with "…"
  };
  const std::vector<Case> cases{
      {"Sim", R"([1])", "variável deve ser um objeto"},
      {"Sim", R"({"name": " / ", "func": "ramp"})", "<bad name>"},
      {"Sim", R"({"name": 0, "func": "ramp"})", "variável sem nome"},
      {"Sim", R"({"name": false, "func": "ramp"})", "variável sem nome"},
      {"Sim", R"({"name": "a//b", "func": "ramp"})",
       "nome de variável inválido: 'a//b' (letras, números, _ - . espaço e / para pastas)"},
      {"Sim", R"({"name": "a/ /b", "func": "ramp"})",
       "nome de variável inválido: 'a//b' (letras, números, _ - . espaço e / para pastas)"},
      {"Sim", R"({"name": "v", "func": "ramp", "scan_class": "normal"})",
       "v: Device Update Rate 'normal' não existe"},
      {"Sim", R"({"name": "v"})",
       "v: função de simulação inválida '' (use ramp, sine, square, tank, random, toggle)"},
      {"Sim", R"({"name": "v", "func": "ramp", "period_s": 0})", "v: o período deve ser maior que zero"},
      {"Sim", R"({"name": "v", "func": "ramp", "period_s": "-1"})",
       "v: o período deve ser maior que zero"},
      {"Sim", R"({"name": "v", "func": "ramp", "min": "abc"})", "v: min inválido 'abc'"},
      {"Sim", R"({"name": "v", "func": "ramp", "min": "   "})", "v: min inválido '   '"},
      {"Sim", R"({"name": "v", "func": "ramp", "max": "inf"})", "v: max inválido 'inf'"},
      {"Sim", R"({"name": "v", "func": "ramp", "period_s": "nan"})", "v: period_s inválido 'nan'"},
      {"Sim", R"({"name": "v", "func": "ramp", "datatype": "float"})",
       "v: tipo de dado inválido 'float' (use Float, Int, Bool)"},
      {"Sim", R"({"name": "v", "func": "toggle", "datatype": "String"})",
       "v: tipo de dado inválido 'String' (use Float, Int, Bool)"},
      {"CLP", R"({"name": "v"})",
       "v: informe o endereço Modbus (ex.: HR1, 40001, IR5, C1, DI1, HR10.3)"},
      {"CLP", R"({"name": "v", "address": "HR1", "data_type": "real"})",
       "v: tipo Modbus inválido 'real' (bool, int16, uint16, int32, uint32, float32, int64, uint64, "
       "float64)"},
      {"CLP", R"({"name": "v", "address": "HR1", "byte_order": "abdc"})",
       "v: ordem dos bytes inválida 'ABDC' (ABCD, CDAB, BADC, DCBA)"},
      {"CLP", R"({"name": "v", "address": "HR1", "unit_id": "x"})", "v: Unit ID inválido 'x'"},
      {"CLP", R"({"name": "v", "address": "HR1", "unit_id": 300})", "v: …"},
      {"CLP", R"({"name": "v", "address": "ZZ9"})", "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def);
    const std::string got = refusal(c.device, c.def);
    ASSERT_NE(got, "<accepted>");
    if (c.message == "<bad name>")
      EXPECT_TRUE(got == "variável sem nome" || got.starts_with("nome de variável inválido")) << got;
    else if (c.message.ends_with("…"))
      EXPECT_TRUE(got.starts_with(c.message.substr(0, c.message.size() - 3))) << got;
    else
      EXPECT_EQ(got, c.message);
  }
}

TEST_F(VariablesTest, AMissingDeviceIsNotFoundBeforeTheShapeIsChecked) {
  for (const char* def : {R"({"name": "v", "func": "ramp"})", R"("texto")"}) {
    try {
      clean("Nada", def);
      ADD_FAILURE() << "accepted " << def;
    } catch (const TagError& e) {
      EXPECT_EQ(e.code(), "not_found");
      EXPECT_EQ(e.message(), "dispositivo não encontrado: Nada");
    }
  }
  // The caller's map is never changed.
  const Json d = json::parse(R"({"name": " a ", "func": "Sine", "orig": 1})");
  const Json copy = d;
  clean_variable(ctx, "Sim", d);
  EXPECT_EQ(d, copy);
}

TEST_F(VariablesTest, BuiltVariablesCarryOneAddressBlockAndTheWriteRule) {
  auto sim = build_variable(ctx, "Sim",
                            json::parse(R"({"name": "s", "func": "sine", "writable": true})"));
  EXPECT_EQ(sim->type(), "sim");
  EXPECT_EQ(sim->sim.dump(), R"({"func":"sine"})");
  EXPECT_TRUE(sim->modbus.is_null());
  EXPECT_FALSE(sim->writable);
  EXPECT_EQ(sim->quality, Quality::UNCERTAIN);

  struct Case {
    const char* def;
    bool writable;
  };
  const std::vector<Case> cases{
      {R"({"name": "v", "address": "HR1", "writable": true})", true},
      {R"({"name": "v", "address": "IR1", "writable": true})", false},
      {R"({"name": "v", "address": "DI1", "data_type": "bool", "writable": true})", false},
      {R"({"name": "v", "address": "C1", "data_type": "bool", "writable": true})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def);
    auto v = build_variable(ctx, "CLP", json::parse(c.def));
    EXPECT_EQ(v->type(), "modbus");
    EXPECT_FALSE(v->modbus.contains("unit_id"));
    EXPECT_EQ(v->writable, c.writable);
  }
  // What to_def writes back is cleaned to the same definition again.
  auto v = build_variable(
      ctx, "CLP",
      json::parse(R"({"name": "p", "address": "HR3", "data_type": "int32", "unit_id": 4})"));
  EXPECT_EQ(build_variable(ctx, "CLP", v->to_def())->to_def(), v->to_def());
}

TEST_F(VariablesTest, ResolutionCachesPerDriverObjectAndChecksTheKind) {
  auto v = build_variable(ctx, "CLP", json::parse(R"({"name": "v", "address": "HR1"})"));
  const DriverBinding& b = resolve_var(ctx, *v);
  EXPECT_EQ(b.driver, devices->drivers().find("CLP")->driver);
  EXPECT_EQ(b.tag->path, "CLP/v");
  EXPECT_EQ(&resolve_var(ctx, *v), &b);  // same driver: the cached pair

  v->device = "Sim";  // a Modbus variable on a simulator
  try {
    resolve_var(ctx, *v);
    ADD_FAILURE();
  } catch (const DriverError& e) {
    EXPECT_EQ(e.message(), "v: variável Modbus num dispositivo Simulador");
  }
  v->device = "Nada";
  try {
    resolve_var(ctx, *v);
    ADD_FAILURE();
  } catch (const DriverError& e) {
    EXPECT_EQ(e.message(), "dispositivo 'Nada' não existe");
  }
  EXPECT_EQ(v->_drv, nullptr);
}

TEST_F(VariablesTest, LoadingBuildsStoredRowsAndGivesSimulatedValuesSilently) {
  test::LogCapture logs;
  int told = 0;
  engine.add_listener([&told](const tags::TagPtr&) { ++told; });
  engine.add_var_listener([&told](const tags::VariablePtr&) { ++told; });
  engine.load(json::parse(R"([{"path": "Rampa", "kind": "device",
                               "source": {"device": "Sim", "variable": "rampa"}}])"));

  ASSERT_TRUE(engine.variables().contains({"Sim", "rampa"}));
  EXPECT_TRUE(engine.variables().contains({"Sim", "chave"}));
  EXPECT_TRUE(engine.variables().contains({"CLP", "nivel"}));
  EXPECT_FALSE(engine.variables().contains({"Sim", "ruim"}));
  // The first row of a name wins.
  const auto& rampa = *engine.variables().find({"Sim", "rampa"});
  EXPECT_EQ(rampa->sim["func"], "ramp");
  EXPECT_EQ(rampa->quality, Quality::GOOD);
  EXPECT_TRUE(rampa->value.is_number());
  auto tag = engine.get(std::string_view("[default]Rampa"));
  EXPECT_EQ(tag->quality, Quality::GOOD);
  EXPECT_EQ(tag->value, rampa->value);
  EXPECT_EQ(told, 0);
  // A disabled simulator and a Modbus device wait for their first scan.
  EXPECT_EQ((*engine.variables().find({"SimOff", "x"}))->quality, Quality::UNCERTAIN);
  EXPECT_EQ((*engine.variables().find({"CLP", "nivel"}))->quality, Quality::UNCERTAIN);

  const auto errors = logs.messages(log::ERROR, "orvantix.tags");
  EXPECT_NE(std::find(errors.begin(), errors.end(), "variável repetida ignorada: Sim/rampa"),
            errors.end());
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "variável ignorada em Sim: ruim: função de simulação inválida 'spin' (use "
                      "ramp, sine, square, tank, random, toggle)"),
            errors.end());
}

TEST_F(VariablesTest, InitialReadLeavesOtherVariablesAlone) {
  auto modbus_var = build_variable(ctx, "CLP", json::parse(R"({"name": "v", "address": "HR1"})"));
  initial_read(engine, ctx, modbus_var);
  EXPECT_EQ(modbus_var->quality, Quality::UNCERTAIN);
  EXPECT_EQ(modbus_var->_drv, nullptr);

  auto gone = build_variable(ctx, "Sim", json::parse(R"({"name": "g", "func": "ramp"})"));
  gone->device = "Removido";
  EXPECT_NO_THROW(initial_read(engine, ctx, gone));
  EXPECT_EQ(gone->quality, Quality::UNCERTAIN);
}

TEST(PlannedDevices, ValidationNeedsOnlyTheLookupAndTheScanClasses) {
  // A device that exists only in a planned change: no registry at all.
  Device planned;
  planned.name = "Novo";
  const DriverKinds kinds = fakes::standard_kinds();
  planned.cfg = device_config(json::parse(R"({"name": "Novo", "driver": "simulator"})"), kinds);
  planned.driver = kinds.find("simulator")->create(planned.cfg, DriverContext{});
  VariableContext ctx;
  ctx.device = [&planned](std::string_view n) { return n == "Novo" ? &planned : nullptr; };
  ctx.kinds = &kinds;
  ctx.scan_classes = {"Lenta"};
  ctx.default_scan_class = "Lenta";
  EXPECT_EQ(clean_variable(ctx, "Novo", json::parse(R"({"name": "v", "func": "ramp"})"))["scan_class"],
            "Lenta");
  ASSERT_NE(device_family(ctx, "Novo"), nullptr);
  EXPECT_EQ(device_family(ctx, "Novo")->variable_kind, "sim");
  EXPECT_EQ(device_family(ctx, "Outro"), nullptr);
  EXPECT_THROW(clean_variable(ctx, "Outro", json::parse(R"({"name": "v"})")), TagError);
}

// Each family names the kind its variables carry; a driver name without a
// family in this build has none, so its devices keep no variables.
TEST(VariableKinds, EachFamilyNamesTheKindOfItsVariables) {
  const DriverKinds kinds = fakes::all_kinds();
  const std::pair<const char*, const char*> cases[] = {
      {"simulator", "sim"}, {"modbus_tcp", "modbus"}, {"modbus_rtu", "modbus"}, {"modbus_rtu_over_tcp", "modbus"}};
  for (const auto& [driver, kind] : cases) {
    const DriverKind* family = kinds.find(driver);
    ASSERT_NE(family, nullptr) << driver;
    EXPECT_EQ(family->variable_kind, kind) << driver;
    EXPECT_EQ(kinds.of_variables(kind)->variable_kind, kind) << driver;
  }
  EXPECT_EQ(kinds.find("ethernetip"), nullptr);
  EXPECT_EQ(kinds.of_variables("eip"), nullptr);
}

// An edit merges over the variable's own definition without the keys its
// family never takes: a simulated variable left on a device that became a
// Modbus device cannot be turned into a register by an edit.
TEST_F(VariablesTest, AnEditNeverBringsInTheKeysTheFamilyKeepsOut) {
  auto stray = std::make_shared<tags::Variable>();
  stray->device = "CLP";
  stray->name = "velho";
  stray->datatype = "Float";
  stray->sim = json::parse(R"({"func": "ramp"})");
  engine.variables().put(stray);
  const Json change = json::parse(R"({"address": "HR1", "data_type": "float32", "writable": true})");
  EXPECT_FALSE(merged_definition(ctx, *stray, change).contains("address"));
  EXPECT_THROW(update_variable(engine, "CLP", "velho", change, false), InvalidValue);
  EXPECT_EQ(*engine.variables().find({"CLP", "velho"}), stray);

  // A Modbus variable takes every key of the change.
  const tags::VariablePtr reg = build_variable(ctx, "CLP", json::parse(R"({"name": "r", "address": "HR1"})"));
  EXPECT_EQ(merged_definition(ctx, *reg, json::parse(R"({"address": "HR9"})"))["address"], "HR9");
}

// A family this build does not have, registered the way a protocol folder
// registers its own: the device layer checks, builds, resolves and first-reads
// its variables through the family's hooks alone.
struct NamedTag : DriverTag {};

DriverKind tag_family() {
  DriverKind k;
  k.config = [](const Json& data) {
    return DeviceConfig(Json{{"name", data.value("name", "")}, {"driver", "ethernetip"}}, {});
  };
  k.create = [](const DeviceConfig& c, const DriverContext&) { return std::make_shared<fakes::FakeDriver>(c); };
  k.variable_kind = "eip";
  k.display_name = "EtherNet/IP";
  k.address_keys = {"tag"};
  k.clean_variable = [](const Device&, const std::string& name, const Json& d, Json out, const ValueRules& rules) {
    const std::string tag = d.value("tag", "");
    if (tag.empty()) throw DriverError(name + ": informe a tag");
    out["tag"] = tag;
    out["writable"] = rules.read_bool(d.value("writable", Json()), false);
    out["datatype"] = "Int";
    return out;
  };
  k.build_tag = [](const Device&, std::string path, const Json& address) -> DriverTagPtr {
    auto t = std::make_shared<NamedTag>();
    t->path = path + "@" + address.value("tag", "");
    return t;
  };
  k.writable = [](const DriverTag& t) { return t.path.find("@ro_") == std::string::npos; };
  k.first_value = [](const Driver&, const DriverTag&, double) -> std::optional<TagValue> {
    return TagValue{std::int64_t{42}, drivers::Quality::GOOD};
  };
  return k;
}

TEST(NewFamily, ItsVariablesGoThroughItsHooksAlone) {
  fakes::PkiFolderGuard pki_back;
  test::TempDir tmp;
  DriverKinds kinds = fakes::standard_kinds();
  kinds.set("ethernetip", tag_family());
  tmp.write("data/devices.json", R"([{"name": "P", "driver": "ethernetip"}])");
  DeviceManager devices(tmp / "data/devices.json", std::move(kinds));
  devices.load();
  tags::TagEngine engine{json::parse(R"({"Normal": 1000})")};
  attach_devices(engine, devices);
  const VariableContext ctx = VariableContext::of(engine);

  EXPECT_EQ(clean_variable(ctx, "P", json::parse(R"({"name": " a ", "tag": "Motor", "writable": "sim"})")).dump(),
            R"({"name":"a","scan_class":"Normal","tag":"Motor","writable":true,"datatype":"Int"})");
  try {
    clean_variable(ctx, "P", json::parse(R"({"name": "a"})"));
    ADD_FAILURE() << "accepted without its address";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "a: informe a tag");
  }

  const tags::VariablePtr rw =
      add_variable(engine, "P", json::parse(R"({"name": "rw", "tag": "Motor", "writable": true})"), false, false)
          .variable;
  EXPECT_EQ(rw->type(), "eip");
  EXPECT_EQ(rw->eip, json::parse(R"({"tag": "Motor"})"));
  EXPECT_TRUE(rw->writable);
  EXPECT_EQ(rw->value, 42);
  EXPECT_EQ(rw->quality, Quality::GOOD);
  EXPECT_EQ(resolve_var(ctx, *rw).tag->path, "P/rw@Motor");
  EXPECT_FALSE(build_variable(ctx, "P", json::parse(R"({"name": "ro", "tag": "ro_M", "writable": true})"))->writable);

  // A variable of another family on this device names both families.
  auto sim = std::make_shared<tags::Variable>();
  sim->device = "P";
  sim->name = "s";
  sim->sim = json::parse(R"({"func": "ramp"})");
  try {
    resolve_var(ctx, *sim);
    ADD_FAILURE() << "resolved across families";
  } catch (const DriverError& e) {
    EXPECT_EQ(e.message(), "s: variável Simulador num dispositivo EtherNet/IP");
  }
}

}  // namespace
}  // namespace ox::devices
