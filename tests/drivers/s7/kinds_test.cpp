// S7 devices in the device registry: loaded from the devices file with an
// S7 driver each, refused entries skipped, and their variables checked and
// written back canonical by the S7 family.
#include "drivers/s7/kinds.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "drivers/manager_text.hpp"
#include "drivers/s7/driver.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"
#include "tests/drivers/manager_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::drivers::s7 {
namespace {

DriverKinds s7_kinds() {
  DriverKinds kinds;
  register_kinds(kinds);
  return kinds;
}

ValueRules plain_rules() {
  ValueRules r;
  r.quoted = [](const Json& v) { return value_repr(v); };
  r.parse_number = [](std::string_view t) { return text::parse_float(t); };
  r.read_bool = [](const Json& v, bool fallback) { return text::setting_bool(v, fallback); };
  return r;
}

class S7KindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.write("data/devices.json", R"([
      {"name": "CLP1", "driver": "s7", "enabled": false, "host": " 127.0.0.1 ", "model": "S7-300",
       "port": "102,0", "extra": 1, "variables": [{"name": "Nivel", "address": "DB1.DBW4", "s7_type": "Int"}]},
      {"name": "Ruim", "driver": "s7", "host": "127.0.0.1", "model": "s7-1200"},
      {"name": "LOGO", "driver": "s7", "enabled": false, "host": "127.0.0.1", "model": "LOGO!", "plc_tsap": "20.0a"}
    ])");
    devices = std::make_unique<DeviceManager>(tmp / "data/devices.json", s7_kinds());
    devices->load();
  }
  Json clean(const char* def) {
    const Device* dev = devices->drivers().find("CLP1");
    return kind().clean_variable(*dev, json::parse(def).value("name", std::string()),
                                 json::parse(def), Json::object(), plain_rules());
  }
  const DriverKind& kind() const { return *s7_kinds_.find("s7"); }

  fakes::PkiFolderGuard pki_back;
  test::TempDir tmp;
  std::unique_ptr<DeviceManager> devices;
  DriverKinds s7_kinds_ = s7_kinds();
};

TEST_F(S7KindsTest, DevicesLoadWithAnS7DriverAndRefusedEntriesAreSkipped) {
  auto drv = std::dynamic_pointer_cast<S7Driver>(devices->get("CLP1"));
  ASSERT_TRUE(drv != nullptr);
  EXPECT_EQ(drv->cfg.slot, 2);
  EXPECT_EQ(drv->cfg.port, 102);
  EXPECT_EQ(
      json::dump_compact(devices->config("CLP1").dict(), true),
      R"({"name": "CLP1", "driver": "s7", "enabled": false, "description": "", "host": "127.0.0.1", )"
      R"("port": 102, "model": "S7-300", "rack": 0, "slot": 2, "connection_type": "PG", "timeout": 2.0, )"
      R"("reconnect_delay": 5.0, "pdu_size": 480, "max_gap": 16, "plc_tsap": "", "local_tsap": ""})");
  EXPECT_EQ(devices->config("LOGO").dict()["plc_tsap"], "20.0A");
  EXPECT_EQ(devices->drivers().find("Ruim"), nullptr);
  EXPECT_EQ(drv->status(), DriverStatus::DISABLED);
}

TEST_F(S7KindsTest, VariablesAreCheckedAndStoredCanonical) {
  struct Case {
    const char* def;
    const char* cleaned;
  };
  const Case cases[] = {
      {R"({"name": "Nivel", "address": " db1.dbw4", "s7_type": "int"})",
       R"({"address":"DB1.DBW4","s7_type":"Int","writable":false,"datatype":"Int"})"},
      {R"({"name": "T", "address": "MD4", "writable": true})",
       R"({"address":"MD4","s7_type":"Real","writable":true,"datatype":"Float"})"},
      {R"({"name": "E", "address": "E0.0", "writable": true})",
       R"({"address":"I0.0","s7_type":"Bool","writable":false,"datatype":"Bool"})"},
      {R"({"name": "S", "address": "DB2.S0.10", "s7_type": "string"})",
       R"({"address":"DB2.STRING0.10","s7_type":"String","writable":false,"datatype":"String"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def);
    EXPECT_EQ(json::dump_compact(clean(c.def)), c.cleaned);
  }
  const std::pair<const char*, const char*> refused[] = {
      {R"({"name": "B", "address": "DB1.DBX4"})",
       "B: endereço S7 inválido 'DB1.DBX4': informe o bit (0 a 7), ex.: DB1.DBX4.0"},
      {R"({"name": "V", "address": "  "})",
       "V: informe o endereço S7 (ex.: DB1.DBD8, DB1.DBX0.0, MW10, I0.0)"},
      {R"({"name": "R", "address": "MW0", "s7_type": "Real"})",
       "R: MW0: o tipo Real não cabe em palavra (W) (use Int, UInt, Word, ou troque o endereço)"},
  };
  for (const auto& [def, msg] : refused) {
    SCOPED_TRACE(def);
    try {
      clean(def);
      ADD_FAILURE() << "accepted";
    } catch (const DriverError& e) {
      EXPECT_EQ(e.message(), msg);
    }
  }
}

TEST_F(S7KindsTest, TagsOfStoredVariablesAreBuiltAndInputsAreNotWritable) {
  const Device* dev = devices->drivers().find("CLP1");
  auto tag =
      kind().build_tag(*dev, "Nivel", json::parse(R"({"address": "DB1.DBW4", "s7_type": "Int"})"));
  const auto* s7 = dynamic_cast<const S7Tag*>(tag.get());
  ASSERT_TRUE(s7 != nullptr);
  EXPECT_EQ(s7->path, "Nivel");
  EXPECT_EQ(s7->key(), (S7Key{"DB", 1, 4, 2}));
  EXPECT_TRUE(kind().writable(*tag));
  EXPECT_FALSE(
      kind().writable(*kind().build_tag(*dev, "E", json::parse(R"({"address": "I0.1"})"))));
}

}  // namespace
}  // namespace ox::drivers::s7
