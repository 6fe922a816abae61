// MELSEC devices in the device registry: loaded from the devices file with a
// MELSEC driver each, refused entries skipped, and their variables checked
// and written back canonical with the device's controller family.
#include "drivers/melsec/kinds.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "drivers/manager_text.hpp"
#include "drivers/melsec/driver.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"
#include "tests/drivers/manager_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::drivers::melsec {
namespace {

DriverKinds melsec_kinds() {
  DriverKinds kinds;
  register_kinds(kinds);
  return kinds;
}

ValueRules melsec_rules() {
  ValueRules r;
  r.quoted = [](const Json& v) { return value_repr(v); };
  r.parse_number = [](std::string_view t) { return text::parse_float(t); };
  r.read_bool = [](const Json& v, bool fallback) { return text::setting_bool(v, fallback); };
  return r;
}

class MelsecKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.write("data/devices.json", R"([
      {"name": "PLC1", "driver": "melsec", "host": "127.0.0.1", "plc_type": "iQ-R", "timeout": "0,5",
       "variables": [{"name": "Nivel", "address": "D100", "mc_type": "Float"}]},
      {"name": "FX", "driver": "melsec", "enabled": false, "host": "127.0.0.1", "plc_type": "iQ-F"},
      {"name": "SemFim", "driver": "melsec", "host": "127.0.0.1", "timeout": "inf"},
      {"name": "NaoNumero", "driver": "melsec", "host": "127.0.0.1", "reconnect_delay": "nan"}
    ])");
    devices = std::make_unique<DeviceManager>(tmp / "data/devices.json", melsec_kinds());
    devices->load();
  }
  Json clean(const char* device, const char* def) {
    const Device* dev = devices->drivers().find(device);
    return kind().clean_variable(*dev, json::parse(def).value("name", std::string()), json::parse(def),
                                 Json::object(), melsec_rules());
  }
  const DriverKind& kind() const { return *kinds_.find("melsec"); }

  fakes::PkiFolderGuard pki_back;
  test::TempDir tmp;
  std::unique_ptr<DeviceManager> devices;
  DriverKinds kinds_ = melsec_kinds();
};

TEST_F(MelsecKindsTest, DevicesLoadWithAMelsecDriverAndEndlessTimesAreRefused) {
  auto drv = std::dynamic_pointer_cast<MelsecDriver>(devices->get("PLC1"));
  ASSERT_TRUE(drv != nullptr);
  EXPECT_EQ(drv->cfg.timeout, 0.5);
  EXPECT_EQ(drv->status(), DriverStatus::STOPPED);
  EXPECT_EQ(devices->config("PLC1").dict()["plc_type"], "iQ-R");
  auto fx = std::dynamic_pointer_cast<MelsecDriver>(devices->get("FX"));
  ASSERT_TRUE(fx != nullptr);
  EXPECT_EQ(fx->status(), DriverStatus::DISABLED);
  // A time setting that is not a finite number never makes a device.
  EXPECT_EQ(devices->drivers().find("SemFim"), nullptr);
  EXPECT_EQ(devices->drivers().find("NaoNumero"), nullptr);
  for (const char* bad : {R"({"name": "X", "driver": "melsec", "host": "127.0.0.1", "timeout": "nan"})",
                          R"({"name": "X", "driver": "melsec", "host": "127.0.0.1", "reconnect_delay": "inf"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(kind().config(json::parse(bad)), DriverError);
  }
}

TEST_F(MelsecKindsTest, VariablesAreCheckedAndStoredCanonical) {
  struct Case {
    const char* device;
    const char* def;
    const char* cleaned;
  };
  const Case cases[] = {
      {"PLC1", R"({"name": "Nivel", "address": "d 100", "mc_type": "real", "writable": true})",
       R"({"address":"D100","mc_type":"Float","writable":true,"datatype":"Float"})"},
      {"PLC1", R"({"name": "A", "address": "D104.3"})",
       R"({"address":"D104.3","mc_type":"Bool","writable":false,"datatype":"Bool"})"},
      {"PLC1", R"({"name": "S", "address": "D200", "mc_type": "String", "length": "10"})",
       R"({"address":"D200","mc_type":"String","length":10,"writable":false,"datatype":"String"})"},
      // Inputs are the controller's: never writable.
      {"PLC1", R"({"name": "E", "address": "X1F", "writable": true})",
       R"({"address":"X1F","mc_type":"Bool","writable":false,"datatype":"Bool"})"},
      {"PLC1", R"({"name": "Y", "address": "Y1F", "writable": true})",
       R"({"address":"Y1F","mc_type":"Bool","writable":true,"datatype":"Bool"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def);
    EXPECT_EQ(json::dump_compact(clean(c.device, c.def)), c.cleaned);
  }
  // The iQ-F family numbers X in octal: X18 does not exist there.
  EXPECT_THROW(clean("FX", R"({"name": "E", "address": "X18"})"), DriverError);
  EXPECT_EQ(clean("PLC1", R"({"name": "E", "address": "X18"})")["address"], "X18");
  try {
    clean("PLC1", R"({"name": "Q", "address": "Q5"})");
    ADD_FAILURE() << "accepted";
  } catch (const DriverError& e) {
    EXPECT_EQ(e.message(), "Q: endereço Mitsubishi inválido 'Q5' (ex.: D100, M10, X1F, W1A, ZR1000, TN0, D100.3)");
  }
}

TEST_F(MelsecKindsTest, TagsOfStoredVariablesAreBuiltAndInputsAreNotWritable) {
  const Device* dev = devices->drivers().find("PLC1");
  auto tag = kind().build_tag(*dev, "PLC1/Nivel", json::parse(R"({"address": "D100", "mc_type": "Float"})"));
  const auto* mc = dynamic_cast<const McTag*>(tag.get());
  ASSERT_TRUE(mc != nullptr);
  EXPECT_EQ(mc->path, "PLC1/Nivel");
  EXPECT_EQ(mc->key(), (McTag::Key{"D", 100, "Float", 0}));
  EXPECT_TRUE(kind().writable(*tag));
  EXPECT_FALSE(kind().writable(*kind().build_tag(*dev, "E", json::parse(R"({"address": "X10"})"))));
  EXPECT_FALSE(kind().writable(*kind().build_tag(*dev, "E", json::parse(R"({"address": "DX10"})"))));
}

}  // namespace
}  // namespace ox::drivers::melsec
