// Writes of coils, registers and register bits, and their refusals, against
// the libmodbus slave.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "drivers/modbus/driver.hpp"
#include "orvantix/async/task.hpp"
#include "tests/drivers/modbus/peer.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_process.hpp"

namespace ox::drivers::modbus {
namespace {

using namespace ox::test::modbus;
using Strings = std::vector<std::string>;

class ModbusWriteTest : public ModbusPeerTest {};

CO_TEST_F(ModbusWriteTest, ValuesReachTheSlaveWithTheRightFunction) {
  auto& s = start_slave({"--hr", "0=0x00F0,1=0x00F0,2=0x00F0"});
  ModbusDriver d(tcp_device(s.port));
  ModbusDriver fc16(tcp_device(s.port, {{"name", "CLP2"}, {"write_single_fc16", true}}));
  struct Case {
    ModbusDriver* driver;
    const char* address;
    const char* type;
    const char* order;
    std::optional<std::int64_t> unit;
    Value value;
    Strings requests;
  };
  const Case cases[] = {
      {&d, "HR11", "float32", "CDAB", {}, 1.5, {"fc=16 unit=1 addr=10 regs=0x0000,0x3fc0"}},
      {&d,
       "HR1.3",
       "bool",
       "ABCD",
       {},
       true,
       {"fc=3 unit=1 addr=0 n=1", "fc=6 unit=1 addr=0 val=0x00f8"}},
      {&d,
       "HR2.4",
       "bool",
       "ABCD",
       {},
       false,
       {"fc=3 unit=1 addr=1 n=1", "fc=6 unit=1 addr=1 val=0x00e0"}},
      {&fc16,
       "HR3.3",
       "bool",
       "ABCD",
       {},
       true,
       {"fc=3 unit=1 addr=2 n=1", "fc=16 unit=1 addr=2 regs=0x00f8"}},
      {&d, "C1", "bool", "ABCD", {}, std::string("ligado"), {"fc=5 unit=1 addr=0 val=on"}},
      {&d, "C2", "bool", "ABCD", {}, std::int64_t{0}, {"fc=5 unit=1 addr=1 val=off"}},
      {&d, "HR20", "int16", "ABCD", {}, std::int64_t{-1}, {"fc=6 unit=1 addr=19 val=0xffff"}},
      {&fc16, "HR21", "uint16", "ABCD", {}, std::int64_t{7}, {"fc=16 unit=1 addr=20 regs=0x0007"}},
      {&d,
       "HR30",
       "int64",
       "DCBA",
       {},
       std::int64_t{1},
       {"fc=16 unit=1 addr=29 regs=0x0100,0x0000,0x0000,0x0000"}},
      {&d, "HR40", "bool", "ABCD", {}, true, {"fc=6 unit=1 addr=39 val=0x0001"}},
      {&d,
       "HR41",
       "uint16",
       "ABCD",
       std::int64_t{0},
       std::int64_t{5},
       {"fc=6 unit=0 addr=40 val=0x0005"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    s.forget();
    co_await c.driver->write(c.driver->build_tag("CLP1/Nivel", c.address, c.type, c.order, c.unit),
                             c.value);
    EXPECT_EQ(s.requests(), c.requests);
  }
  // The slave keeps what was written: read it back through the driver.
  co_await d.start();
  const auto back = d.build_tag("B", "HR11", "float32", "CDAB");
  EXPECT_EQ(to_json((co_await d.read({back})).at("B").value), 1.5);
  // A successful write counts nothing.
  EXPECT_EQ(d.diagnostics()["errors"], 0);
}

CO_TEST_F(ModbusWriteTest, WriteIsLoggedWithTheValueLiteral) {
  auto& s = start_slave({});
  ModbusDriver d(tcp_device(s.port));
  test::LogCapture logs;
  co_await d.write(d.build_tag("CLP1/Nivel", "HR11", "float32"), 1.5);
  co_await d.write(d.build_tag("CLP1/Modo", "C3", "bool"), std::string("ligado"));
  EXPECT_EQ(logs.messages(log::INFO, "orvantix.drivers.modbus"),
            (Strings{fmt::format("Modbus conectado: 127.0.0.1:{}", s.port),
                     "CLP1: escrita CLP1/Nivel = 1.5", "CLP1: escrita CLP1/Modo = 'ligado'"}));
}

CO_TEST_F(ModbusWriteTest, RefusalsSendNothingAndReportTheirCause) {
  auto& s = start_slave({"--refuse", "10"});
  ModbusDriver d(tcp_device(s.port));
  co_await d.start();
  struct Case {
    const char* address;
    const char* type;
    Value value;
    const char* message;
  };
  const Case cases[] = {
      {"IR1", "uint16", std::int64_t{1}, "CLP1/X: input_register é somente leitura"},
      {"DI1", "bool", true, "CLP1/X: discrete_input é somente leitura"},
      {"C1", "bool", std::string("talvez"), "Valor 'talvez' inválido para bool"},
      {"HR1", "uint16", std::int64_t{65536}, "Valor 65536 inválido para uint16"},
      // A setpoint never receives a value that is not a number.
      {"HR1", "float32", std::numeric_limits<double>::quiet_NaN(),
       "Valor nan inválido para float32"},
      {"HR1", "float64", std::numeric_limits<double>::infinity(),
       "Valor inf inválido para float64"},
      {"HR1", "float32", std::string("-inf"), "Valor '-inf' inválido para float32"},
      {"HR1", "int32", std::string("nan"), "Valor 'nan' inválido para int32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      co_await d.write(d.build_tag("CLP1/X", c.address, c.type), c.value);
      ADD_FAILURE() << "written";
    } catch (const DriverError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_TRUE(s.requests().empty());
  EXPECT_EQ(d.diagnostics()["errors"], 0);

  try {
    co_await d.write(d.build_tag("CLP1/Nivel", "HR11", "uint16"), std::int64_t{1});
    ADD_FAILURE() << "a refused write passed";
  } catch (const DriverError& e) {
    EXPECT_EQ(e.message(), "CLP1/Nivel: Exceção Modbus 2: Endereço ilegal");
  }
  const auto diag = d.diagnostics();
  EXPECT_EQ(diag["last_error"], "escrita CLP1/Nivel: Exceção Modbus 2: Endereço ilegal");
  EXPECT_EQ(diag["timeouts"], 0);
  EXPECT_EQ(diag["status"], "Conectado");
}

CO_TEST_F(ModbusWriteTest, UnreachableDeviceFailsTheWriteAsACommunicationError) {
  ModbusDriver d(tcp_device(test::free_port()));
  try {
    co_await d.write(d.build_tag("CLP1/Nivel", "HR1", "uint16"), std::string("talvez"));
    ADD_FAILURE() << "written";
  } catch (const DriverError& e) {
    // The connection is checked before the value.
    EXPECT_EQ(std::string(e.message()).rfind("CLP1/Nivel: Falha ao conectar: ", 0), 0u)
        << e.message();
  }
  const auto diag = d.diagnostics();
  EXPECT_EQ(diag["status"], "Sem comunicação");
  EXPECT_EQ(diag["errors"], 1);
  EXPECT_EQ(diag["timeouts"], 1);
}

CO_TEST_F(ModbusWriteTest, BitWritesToOneRegisterTakeTurns) {
  auto& s = start_slave({"--delay-ms", "20"});
  ModbusDriver d(tcp_device(s.port));
  const auto ex = co_await asio::this_coro::executor;
  auto write_bit = [](ModbusDriver& drv, std::string address) -> asio::awaitable<void> {
    co_await drv.write(drv.build_tag("B", address, "bool"), true);
  };
  TaskGroup tasks(ex, "test");
  auto a = tasks.spawn("a", write_bit(d, "HR1.0"));
  auto b = tasks.spawn("b", write_bit(d, "HR1.1"));
  co_await a.wait();
  co_await b.wait();
  EXPECT_EQ(a.error(), nullptr);
  EXPECT_EQ(b.error(), nullptr);
  EXPECT_EQ(s.requests(), (Strings{"fc=3 unit=1 addr=0 n=1", "fc=6 unit=1 addr=0 val=0x0001",
                                   "fc=3 unit=1 addr=0 n=1", "fc=6 unit=1 addr=0 val=0x0003"}));
}

}  // namespace
}  // namespace ox::drivers::modbus
