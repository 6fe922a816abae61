// The EtherNet/IP family in the framework's table: device records checked by
// the family's rules, variables checked and turned into driver tags. No
// driver is built from it in this build.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drivers/ethernetip/config.hpp"
#include "drivers/ethernetip/kinds.hpp"
#include "drivers/manager.hpp"
#include "drivers/manager_text.hpp"

namespace ox::drivers::ethernetip {
namespace {

DriverKinds eip_kinds() {
  DriverKinds kinds;
  register_kinds(kinds);
  return kinds;
}

ValueRules eip_value_rules() {
  ValueRules r;
  r.quoted = [](const Json& v) { return value_repr(v); };
  r.read_bool = [](const Json& v, bool fallback) {
    if (v.is_null()) return fallback;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) {
      const std::string s = v.get<std::string>();
      return !(s.empty() || s == "0" || s == "false" || s == "não" || s == "no" || s == "off");
    }
    return v.is_number() && v.get<double>() != 0;
  };
  return r;
}

TEST(EipKinds, DeviceRecordsFollowTheFamilysRules) {
  const DriverKinds kinds = eip_kinds();
  const DriverKind* k = kinds.find("ethernetip");
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->buildable()) << "the registry builds the driver of such devices";
  EXPECT_EQ(kinds.of_variables("eip"), k);
  const DeviceConfig cfg = device_config(Json::parse(R"({"name":"CLP_Teste","driver":"ethernetip",
      "host":"127.0.0.1","port":"44818,0","timeout":"2,5","variables":[]})"), kinds);
  EXPECT_EQ(cfg.dict().dump(),
            R"({"name":"CLP_Teste","driver":"ethernetip","enabled":true,"description":"","host":"127.0.0.1",)"
            R"("port":44818,"plc_type":"CompactLogix","slot":0,"route":"","timeout":2.5,"reconnect_delay":5.0,)"
            R"("program_tags":true})");
  ASSERT_NE(cfg.record<EipDeviceConfig>(), nullptr);
  EXPECT_EQ(cfg.record<EipDeviceConfig>()->path(), "127.0.0.1:44818/0");
  try {
    device_config(Json::parse(R"({"name":"A","driver":"ethernetip","host":"127.0.0.1","plc_type":"controllogix"})"),
                  kinds);
    ADD_FAILURE() << "accepted";
  } catch (const DriverError& e) {
    EXPECT_EQ(e.message(), "A: tipo de CLP 'controllogix' inválido (ControlLogix, CompactLogix, Micro800)");
  }
}

TEST(EipKinds, VariablesCarryATagADatatypeAndAWritableFlag) {
  const DriverKinds kinds = eip_kinds();
  const DriverKind& k = *kinds.find("ethernetip");
  Device dev;
  dev.name = "CLP";
  const ValueRules rules = eip_value_rules();
  auto clean = [&](const char* def) {
    try {
      return k.clean_variable(dev, "Nivel", Json::parse(def), Json::object(), rules).dump();
    } catch (const DriverError& e) {
      return "refused: " + e.message();
    }
  };
  const std::pair<const char*, const char*> cases[] = {
      {R"({"tag":" Tanque1.Nivel "})", R"({"tag":"Tanque1.Nivel","datatype":"Float","writable":false})"},
      {R"({"tag":"Contador.5","datatype":" bool ","writable":true})", R"({"tag":"Contador.5","datatype":"Bool","writable":true})"},
      {R"({"tag":"Mensagem","datatype":"STRING","writable":"sim"})", R"({"tag":"Mensagem","datatype":"String","writable":true})"},
      {R"({"tag":"Contador","datatype":"Double"})",
       "refused: Nivel: tipo de dado inválido 'Double' (use Float, Int, Bool, String)"},
      {R"({"tag":"Contador.64"})", "refused: Nivel: tag do CLP inválida 'Contador.64': bit de 0 a 63"},
      {R"({})",
       "refused: Nivel: informe a tag do CLP (ex.: Contador, Temperaturas[3], Tanque1.Nivel, "
       "Program:MainProgram.Passo, Contador.5)"},
  };
  for (const auto& [def, want] : cases) EXPECT_EQ(clean(def), want) << def;

  const DriverTagPtr tag = k.build_tag(dev, "CLP/Nivel", Json::parse(R"({"tag":"Tanque1.Nivel"})"));
  const auto* eip = dynamic_cast<const EipTag*>(tag.get());
  ASSERT_NE(eip, nullptr);
  EXPECT_EQ(eip->path, "CLP/Nivel");
  EXPECT_EQ(eip->tag, "Tanque1.Nivel");
  EXPECT_THROW(k.build_tag(dev, "CLP/Nivel", Json::parse(R"({"tag":"1x"})")), DriverError);
}

}  // namespace
}  // namespace ox::drivers::ethernetip
