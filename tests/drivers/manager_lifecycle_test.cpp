// Adding, changing, removing, starting and stopping devices, and the one
// transport per serial port.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "drivers/simulator/simulator.hpp"
#include "tests/drivers/manager_fakes.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::drivers {
namespace {

namespace fs = std::filesystem;
using fakes::fake;
using fakes::FakeDriver;
using fakes::FakeTransport;

Json J(std::string_view text) { return Json::parse(text); }

class Lifecycle : public ::testing::Test {
 protected:
  Lifecycle() : m(tmp / "data/devices.json", fakes::fake_kinds()) {}

  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (const auto& d : m.drivers()) out.push_back(d.name);
    return out;
  }
  Json on_disk() const { return J(test::read_file(tmp / "data/devices.json")); }
  FakeDriver& drv(std::string_view name) { return fake(m.get(name)); }
  FakeTransport& transport_of(std::string_view name) {
    return dynamic_cast<FakeTransport&>(*drv(name).transport);
  }
  // The message of the DriverError the operation ends with.
  static asio::awaitable<std::string> error_of(asio::awaitable<void> op) {
    try {
      co_await std::move(op);
    } catch (const DriverError& e) {
      co_return e.message();
    }
    co_return "(no error)";
  }
  asio::awaitable<void> add(std::string_view data) { co_await m.add(J(data)); }
  asio::awaitable<void> update(std::string name, std::string_view data) {
    co_await m.update(std::move(name), J(data));
  }

  fakes::PkiFolderGuard pki_back;
  test::TempDir tmp;
  test::LogCapture logs;
  DeviceManager m;
};

CO_TEST_F(Lifecycle, AddRegistersSavesAndStartsOnlyWhenStarted) {
  co_await add(R"({"name":"A","host":"h1"})");
  EXPECT_EQ(drv("A").starts, 0) << "a stopped registry starts nothing";
  EXPECT_EQ(on_disk()[0]["name"], "A");
  EXPECT_EQ(on_disk()[0]["variables"], Json::array());
  EXPECT_EQ(co_await error_of(add(R"({"name":"A","host":"h2"})")),
            "Já existe um dispositivo chamado 'A'");
  EXPECT_EQ(co_await error_of(add(R"({"name":"B","driver":"s7"})")),
            "Driver 's7' inválido. Opções: modbus_tcp, modbus_rtu, modbus_rtu_over_tcp, opcua, s7, "
            "ethernetip, mqtt, melsec, simulator");
  EXPECT_EQ(co_await error_of(add(R"({"name":"B","host":"h","description":"recusar"})")),
            "B: recusado");
  EXPECT_EQ(order(), std::vector<std::string>{"A"});

  co_await m.start_all();
  EXPECT_EQ(drv("A").starts, 1);
  co_await add(R"({"name":"B","host":"h2"})");
  EXPECT_EQ(drv("B").starts, 1) << "a started registry starts what it adds";
  EXPECT_EQ(on_disk().size(), 2u);
}

CO_TEST_F(Lifecycle, UpdateReplacesTheDriverAndMovesTheDeviceLast) {
  co_await add(R"({"name":"A","host":"h1"})");
  co_await add(R"({"name":"B","host":"h2"})");
  m.set_variables("A", J(R"([{"name":"v1"},{"name":"v2"}])"));
  co_await m.start_all();
  auto old = m.get("A");

  co_await update("A", R"({"description":"só a descrição"})");
  EXPECT_NE(m.get("A"), old) << "every update builds a new driver";
  EXPECT_EQ(fake(old).stops, 1);
  EXPECT_EQ(drv("A").starts, 1);
  EXPECT_EQ(order(), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(on_disk()[1]["description"], "só a descrição");

  // Renaming onto another device is refused before anything stops.
  auto a = m.get("A");
  EXPECT_EQ(co_await error_of(update("A", R"({"name":"B"})")),
            "Já existe um dispositivo chamado 'B'");
  EXPECT_EQ(fake(a).stops, 0);
  EXPECT_EQ(co_await error_of(update("Z", R"({"host":"x"})")), "Dispositivo 'Z' não existe");

  // Renaming to its own name is no conflict; a rename moves the variables.
  co_await update("A", R"({"name":"A"})");
  co_await update("A", R"({"name":"C"})");
  EXPECT_EQ(order(), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(m.variables("C").size(), 2u);
  EXPECT_EQ(m.variables("A"), Json::array());
  EXPECT_EQ(on_disk()[1]["variables"].size(), 2u);
}

CO_TEST_F(Lifecycle, ChangingTheFamilyStartsFromTheNewDefaults) {
  co_await add(R"({"name":"A","host":"h1","port":1502,"unit_id":7})");
  co_await update("A", R"({"driver":"modbus_rtu","serial_port":"/dev/ttyS1"})");
  const Json& same_family = m.config("A").dict();
  EXPECT_EQ(same_family["host"], "h1");
  EXPECT_EQ(same_family["unit_id"], 7);

  co_await update("A", R"({"driver":"simulator","description":"novo"})");
  EXPECT_EQ(m.config("A").dict().dump(),
            R"({"name":"A","driver":"simulator","enabled":true,"description":"novo"})");
  EXPECT_EQ(m.port_count(), 0u) << "the serial device left its port";
}

CO_TEST_F(Lifecycle, FailedUpdateRestartsTheOldDriverAndSavesNothing) {
  co_await add(R"({"name":"A","host":"h1"})");
  co_await m.start_all();
  const std::string before = test::read_file(tmp / "data/devices.json");
  auto old = m.get("A");
  EXPECT_EQ(co_await error_of(update("A", R"({"description":"recusar"})")), "A: recusado");
  EXPECT_EQ(m.get("A"), old);
  EXPECT_EQ(fake(old).stops, 1);
  EXPECT_EQ(fake(old).starts, 2) << "started again after the refused change";
  EXPECT_EQ(test::read_file(tmp / "data/devices.json"), before);
}

CO_TEST_F(Lifecycle, RemoveStopsForgetsAndSaves) {
  co_await add(R"({"name":"A","host":"h1"})");
  co_await add(R"({"name":"B","host":"h2"})");
  m.set_variables("A", J(R"([{"name":"v"}])"));
  auto a = m.get("A");
  co_await m.remove("A");
  EXPECT_EQ(fake(a).stops, 1);
  EXPECT_EQ(order(), std::vector<std::string>{"B"});
  EXPECT_EQ(m.variables("A"), Json::array());
  EXPECT_EQ(on_disk().size(), 1u);
  EXPECT_EQ(co_await error_of(m.remove("A")), "Dispositivo 'A' não existe");
}

CO_TEST_F(Lifecycle, StartAndStopAllReachEveryDriverAndRaiseTheFirstFailure) {
  co_await add(R"({"name":"A","host":"h1"})");
  co_await add(R"({"name":"B","host":"h2"})");
  co_await add(R"({"name":"C","host":"h3"})");
  drv("B").fail_start = true;
  EXPECT_EQ(co_await error_of(m.start_all()), "B: falhou ao ligar");
  EXPECT_TRUE(m.started());
  EXPECT_TRUE(drv("A").running);
  EXPECT_TRUE(drv("C").running);

  drv("A").fail_stop = true;
  EXPECT_EQ(co_await error_of(m.stop_all()), "A: falhou ao parar");
  EXPECT_FALSE(m.started());
  EXPECT_EQ(drv("C").stops, 1);
  EXPECT_EQ(drv("B").stops, 1);
}

CO_TEST_F(Lifecycle, DriversAskTheActiveCallableAtEachUse) {
  co_await add(R"({"name":"Q","driver":"mqtt","host":"broker"})");
  auto& q = drv("Q");
  EXPECT_TRUE(q.active());
  m.set_active([] { return false; });
  EXPECT_FALSE(q.active()) << "a driver made earlier follows the new callable";
}

// --- one transport per serial port -------------------------------------------

CO_TEST_F(Lifecycle, DevicesOfOnePortShareOneTransport) {
  const int made = FakeTransport::made;
  co_await add(R"({"name":"A","driver":"modbus_rtu","serial_port":"/dev/ttys3 "})");
  co_await add(R"({"name":"B","driver":"modbus_rtu","serial_port":"/dev/ttyS3","unit_id":2})");
  EXPECT_EQ(FakeTransport::made - made, 1);
  EXPECT_EQ(drv("A").transport, drv("B").transport);
  EXPECT_EQ(m.port_count(), 1u);
  // A TCP device never takes part, whatever its serial_port says.
  co_await add(R"({"name":"T","driver":"modbus_tcp","host":"h","serial_port":"/dev/ttyS3"})");
  co_await add(R"({"name":"U","driver":"modbus_rtu_over_tcp","host":"h","serial_port":"/dev/ttyS3"})");
  EXPECT_EQ(drv("T").transport, nullptr);
  EXPECT_EQ(m.port_count(), 1u);
}

CO_TEST_F(Lifecycle, SerialSettingsMustAgreeOnASharedPort) {
  co_await add(R"({"name":"A","driver":"modbus_rtu","serial_port":"/dev/ttyS3"})");
  const struct {
    const char* data;
    const char* error;
  } cases[] = {
      {R"({"name":"B","driver":"modbus_rtu","serial_port":"/dev/ttys3","parity":"E"})",
       "B: /dev/ttys3 já é usada por 'A' com parity = N. Dispositivos na mesma porta serial precisam da "
       "mesma configuração."},
      // Only the first differing field is named, in the order of the keys.
      {R"({"name":"B","driver":"modbus_rtu","serial_port":"/dev/ttyS3","bytesize":7,"stopbits":2,)"
       R"("baudrate":9600})",
       "B: /dev/ttyS3 já é usada por 'A' com baudrate = 19200. Dispositivos na mesma porta serial "
       "precisam da mesma configuração."},
      {R"({"name":"B","driver":"modbus_rtu","serial_port":"/dev/ttyS3","stopbits":2})",
       "B: /dev/ttyS3 já é usada por 'A' com stopbits = 1. Dispositivos na mesma porta serial precisam "
       "da mesma configuração."},
  };
  for (const auto& c : cases) EXPECT_EQ(co_await error_of(add(c.data)), c.error) << c.data;
  EXPECT_EQ(m.drivers().size(), 1u);
}

CO_TEST_F(Lifecycle, ChangingTheOnlyDeviceOfAPortMakesANewTransport) {
  co_await add(R"({"name":"A","driver":"modbus_rtu","serial_port":"/dev/ttyS3"})");
  co_await m.start_all();
  auto& first = transport_of("A");
  co_await update("A", R"({"baudrate":9600})");
  EXPECT_EQ(first.closes, 1);
  EXPECT_EQ(transport_of("A").cfg["baudrate"], 9600);
  EXPECT_TRUE(transport_of("A").open);
  EXPECT_EQ(m.port_count(), 1u);
}

CO_TEST_F(Lifecycle, ChangingOneOfTwoDevicesOfAPortIsRefusedAndItKeepsRunning) {
  co_await add(R"({"name":"A","driver":"modbus_rtu","serial_port":"/dev/ttyS3"})");
  co_await add(R"({"name":"B","driver":"modbus_rtu","serial_port":"/dev/ttyS3","unit_id":2})");
  co_await m.start_all();
  auto b = m.get("B");
  EXPECT_EQ(co_await error_of(update("B", R"({"baudrate":9600})")),
            "B: /dev/ttyS3 já é usada por 'A' com baudrate = 19200. Dispositivos na mesma porta serial "
            "precisam da mesma configuração.");
  EXPECT_EQ(m.get("B"), b);
  EXPECT_TRUE(fake(b).running);
  EXPECT_EQ(fake(b).stops, 0) << "detached, never stopped: its stop would close the shared port";
  EXPECT_EQ(transport_of("A").closes, 0);
}

CO_TEST_F(Lifecycle, TheLastDeviceOfAPortClosesItsTransport) {
  co_await add(R"({"name":"A","driver":"modbus_rtu","serial_port":"/dev/ttyS3"})");
  co_await add(R"({"name":"B","driver":"modbus_rtu","serial_port":"/dev/ttyS3","unit_id":2})");
  co_await m.start_all();
  auto& shared = transport_of("A");
  co_await m.remove("A");
  EXPECT_EQ(shared.closes, 0);
  EXPECT_TRUE(drv("B").running);
  EXPECT_EQ(m.port_count(), 1u);
  co_await m.remove("B");
  EXPECT_EQ(shared.closes, 1);
  EXPECT_EQ(m.port_count(), 0u);
}

CO_TEST_F(Lifecycle, APortNeverGetsASecondTransportAfterStopAllOrAFailedUpdate) {
  const int made = FakeTransport::made;
  co_await add(R"({"name":"A","driver":"modbus_rtu","serial_port":"/dev/ttyS3"})");
  co_await m.start_all();
  co_await m.stop_all();
  EXPECT_EQ(m.port_count(), 0u);
  co_await m.start_all();
  co_await add(R"({"name":"B","driver":"modbus_rtu","serial_port":"/dev/ttyS3","unit_id":2})");
  EXPECT_EQ(drv("B").transport, drv("A").transport);
  EXPECT_EQ(FakeTransport::made - made, 1);

  // A failed change of the port's last device restarts it on its old
  // transport, which the next device of the port then shares.
  co_await add(R"({"name":"C","driver":"modbus_rtu","serial_port":"/dev/ttyS4"})");
  EXPECT_EQ(co_await error_of(update("C", R"({"description":"recusar"})")), "C: recusado");
  EXPECT_TRUE(drv("C").running);
  co_await add(R"({"name":"D","driver":"modbus_rtu","serial_port":"/dev/ttyS4","unit_id":3})");
  EXPECT_EQ(drv("D").transport, drv("C").transport);
  EXPECT_EQ(FakeTransport::made - made, 2 + 1) << "/dev/ttyS3, /dev/ttyS4, and the refused one's";
  EXPECT_EQ(m.port_count(), 2u);
}

}  // namespace
}  // namespace ox::drivers

namespace ox::drivers {
namespace {

// Simulated devices read from the file produce their signals on the clock
// the registry's simulator kind was given.
CO_TEST(SimulatedDevices, ProduceTheirSignalsThroughTheRegistry) {
  fakes::PkiFolderGuard pki_back;
  test::TempDir tmp;
  tmp.write("data/devices.json", R"([{"name":"Forno","driver":"simulator","variables":[
      {"name":"temp","datatype":"Float","scan_class":"normal","func":"ramp","min":20,"max":220,"period_s":100},
      {"name":"porta","datatype":"Bool","scan_class":"rapida","func":"toggle","period_s":10}]}])");
  double now = 500.0;
  DeviceManager m(tmp / "data/devices.json", fakes::standard_kinds([&now] { return now; }));
  m.load();
  auto forno = std::dynamic_pointer_cast<simulator::SimulatorDriver>(m.get("Forno"));
  CO_ASSERT_TRUE(forno != nullptr);
  std::vector<DriverTagPtr> tags;
  for (const auto& row : m.variables("Forno")) {
    tags.push_back(
        simulator::SimulatorDriver::build_tag("Forno/" + row["name"].get<std::string>(), row));
  }
  auto out = co_await forno->read(tags);
  EXPECT_EQ(out.at("Forno/temp").error.value_or(""), "Driver parado");

  co_await m.start_all();
  const struct {
    double t;
    double temp;
    bool porta;
  } steps[] = {{0, 20.0, true},    {25, 70.0, true},     {50, 120.0, false},
               {55, 130.0, false}, {99.5, 219.0, false}, {100, 20.0, true}};
  for (const auto& s : steps) {
    now = 500.0 + s.t;
    out = co_await forno->read(tags);
    EXPECT_EQ(out.at("Forno/temp").value, Value(s.temp)) << s.t;
    EXPECT_EQ(out.at("Forno/porta").value, Value(s.porta)) << s.t;
  }
  EXPECT_EQ(forno->stats.requests, 6);
  co_await m.stop_all();
  out = co_await forno->read(tags);
  EXPECT_EQ(out.at("Forno/porta").error.value_or(""), "Driver parado");
}

}  // namespace
}  // namespace ox::drivers
