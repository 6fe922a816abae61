// The device registry builds Modbus devices with the Modbus client: one
// connection per TCP device, one transport per serial port for RTU.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "drivers/modbus/driver.hpp"
#include "drivers/modbus/kinds.hpp"
#include "tests/drivers/manager_fakes.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using ox::drivers::DeviceManager;
using ox::drivers::DriverKinds;
using ox::drivers::modbus::ModbusDriver;
using Json = nlohmann::ordered_json;

DriverKinds modbus_kinds() {
  DriverKinds kinds;
  ox::drivers::modbus::register_kinds(kinds);
  return kinds;
}

CO_TEST(ModbusKinds, RegistryBuildsTcpAndSharedSerialDevices) {
  ox::drivers::fakes::PkiFolderGuard pki_back;
  ox::test::TempDir tmp;
  DeviceManager m(tmp.path() / "data" / "devices.json", modbus_kinds());
  co_await m.add(Json::parse(R"({"name":"T1","driver":"modbus_tcp","host":"127.0.0.1","port":1502})"));
  co_await m.add(Json::parse(R"({"name":"T2","driver":"modbus_tcp","host":"127.0.0.1","port":1502})"));
  co_await m.add(Json::parse(R"({"name":"R1","driver":"modbus_rtu","serial_port":"/dev/ttyX9"})"));
  co_await m.add(Json::parse(R"({"name":"R2","driver":"modbus_rtu","serial_port":"/dev/ttyX9","unit_id":2})"));
  auto mb = [&](const char* name) { return std::dynamic_pointer_cast<ModbusDriver>(m.get(name)); };
  for (const char* name : {"T1", "T2", "R1", "R2"}) CO_ASSERT_TRUE(mb(name) != nullptr);
  // Each TCP device has its own connection; the devices of one port share one.
  EXPECT_NE(mb("T1")->transport_ptr(), mb("T2")->transport_ptr());
  EXPECT_EQ(mb("R1")->transport_ptr(), mb("R2")->transport_ptr());
  EXPECT_EQ(mb("R2")->cfg.unit_id, 2);
  EXPECT_EQ(m.port_count(), 1u);
}

TEST(ModbusKinds, VariablesTakeTheTagDatatypeOfTheirRegisterType) {
  using ox::drivers::modbus::variable_datatype;
  EXPECT_EQ(variable_datatype("bool"), "Bool");
  EXPECT_EQ(variable_datatype("BOOL"), "Int");
  EXPECT_EQ(variable_datatype("float64"), "Float");
  EXPECT_EQ(variable_datatype("uint64"), "Int");
}

}  // namespace
