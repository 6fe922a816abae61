// Connections, diagnostics, exception answers, time-outs and the sharing of
// a serial line, against the libmodbus slave.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "drivers/modbus/driver.hpp"
#include "drivers/modbus/serial_lines.hpp"
#include "orvantix/async/task.hpp"
#include "orvantix/async/timeout.hpp"
#include "tests/drivers/modbus/peer.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_process.hpp"

namespace ox::drivers::modbus {
namespace {

using namespace ox::test::modbus;
using nlohmann::ordered_json;

std::string text_of(const TagValue& v) {
  return v.quality == Quality::GOOD ? to_json(v.value).dump() : "Bad: " + v.error.value_or("");
}

class ModbusTransportTest : public ModbusPeerTest {};

CO_TEST_F(ModbusTransportTest, StartConnectsAndReportsDiagnostics) {
  auto& s = start_slave({});
  test::LogCapture logs;
  ModbusDriver d(tcp_device(s.port, {{"connections", 3}}));
  EXPECT_EQ(d.diagnostics()["connections_open"], 0);
  co_await d.start();
  EXPECT_EQ(
      d.diagnostics().dump(),
      R"({"name":"CLP1","driver":"modbus_tcp","status":"Conectado","connected":true,"connections":3,)"
      R"("connections_open":1,"isolated_addresses":0,"requests":0,"errors":0,"timeouts":0,"last_error":null,)"
      R"("last_error_at":null,"last_ok_at":null,"avg_response_ms":0.0})");
  EXPECT_EQ(logs.messages(log::INFO, "orvantix.drivers.modbus"),
            std::vector<std::string>{fmt::format("Modbus conectado: 127.0.0.1:{}", s.port)});
  co_await d.stop();
  EXPECT_EQ(d.status(), DriverStatus::STOPPED);
  EXPECT_FALSE(d.transport().connected());
  EXPECT_TRUE(d.transport().has_client());  // kept for the next connection
}

CO_TEST_F(ModbusTransportTest, HostNamesAreResolved) {
  auto& s = start_slave({"--hr", "0=5"});
  ModbusDriver d(device({{"host", "localhost"}, {"port", s.port}}));
  co_await d.start();
  const auto t = tag(d, "HR1");
  EXPECT_EQ(text_of((co_await d.read({t})).at(t->path)), "5");
}

// The serial port name comes from users: a file outside /dev is refused by
// the settings already, and a device node that is not a terminal is refused
// at the connection, without a byte written to it.
CO_TEST_F(ModbusTransportTest, SerialPortThatIsNotATerminalIsRefused) {
  const auto file = dir.write("not_a_port", "conteúdo");
  EXPECT_THROW(device({{"driver", "modbus_rtu"}, {"serial_port", file.string()}}), DriverError);
  EXPECT_EQ(dir.read("not_a_port"), "conteúdo");
  ModbusDriver d(device({{"driver", "modbus_rtu"}, {"serial_port", "/dev/null"}}));
  co_await d.start();
  const std::string error = d.diagnostics()["last_error"];
  EXPECT_EQ(error.rfind("Falha ao conectar: ", 0), 0u) << error;
  EXPECT_EQ(d.status(), DriverStatus::DISCONNECTED);
  EXPECT_FALSE(d.transport().connected());
}

TEST(ModbusDriverShape, ConnectionsFollowTheKindAndTheGivenTransport) {
  ModbusDriver tcp(device({{"host", "h"}, {"connections", 3}}));
  EXPECT_EQ(tcp.diagnostics()["connections"], 3);
  ModbusDriver rtu(device({{"driver", "modbus_rtu"}, {"serial_port", "/dev/ttyS3"}, {"connections", 4}}));
  EXPECT_EQ(rtu.diagnostics()["connections"], 1);
  auto shared = std::make_shared<ModbusTransport>(device({{"host", "h"}}));
  ModbusDriver given(device({{"host", "h"}, {"connections", 8}}), shared);
  EXPECT_EQ(given.diagnostics()["connections"], 1);
  EXPECT_EQ(&given.transport(), shared.get());

  ModbusDeviceConfig nameless;
  nameless.host = "h";
  try {
    ModbusDriver bad(nameless);
    ADD_FAILURE() << "a device without a name was built";
  } catch (const DriverError& e) {
    EXPECT_EQ(e.message(), "Dispositivo sem nome");
  }

  ModbusDriver zero(device({{"host", "h"}, {"zero_based", true}}));
  EXPECT_EQ(zero.build_tag("P", "HR0")->address.offset, 0);
  EXPECT_THROW(tcp.build_tag("P", "HR0"), DriverError);

  EXPECT_EQ(tcp.iso_ver(), 0);
  tcp.reset_isolation();
  tcp.reset_isolation();
  EXPECT_EQ(tcp.iso_ver(), 2);
  EXPECT_EQ(tcp.diagnostics()["isolated_addresses"], 0);
}

CO_TEST_F(ModbusTransportTest, UnreachableDeviceIsAStateAndReconnectsOnlyAfterTheDelay) {
  const int port = test::free_port();
  ModbusDriver d(tcp_device(port, {{"reconnect_delay", 5.0}}));
  double now = 1000.0;
  d.transport().set_clock([&now] { return now; });
  co_await d.start();
  auto diag = d.diagnostics();
  EXPECT_EQ(diag["status"], "Sem comunicação");
  EXPECT_EQ(diag["connected"], false);
  EXPECT_EQ(diag["requests"], 1);
  EXPECT_EQ(diag["errors"], 1);
  EXPECT_EQ(diag["timeouts"], 0);
  const std::string first = diag["last_error"];
  EXPECT_EQ(first.rfind("Falha ao conectar: ", 0), 0u) << first;

  auto& s = start_slave({"--hr", "0=42"}, port);
  const auto hr1 = tag(d, "HR1");
  now += 2;  // within the delay: no attempt, the first failure's words
  auto r = co_await d.read({hr1});
  EXPECT_EQ(text_of(r.at(hr1->path)), "Bad: " + first);
  EXPECT_TRUE(s.requests().empty());
  now += 3;  // five seconds after the failed attempt began
  r = co_await d.read({hr1});
  EXPECT_EQ(text_of(r.at(hr1->path)), "42");
  EXPECT_EQ(d.status(), DriverStatus::CONNECTED);
  EXPECT_EQ(d.transport().last_connect_error, std::nullopt);
}

CO_TEST_F(ModbusTransportTest, RecoversAfterTheSlaveRestarts) {
  auto& s = start_slave({"--hr", "0=42"});
  const int port = s.port;
  ModbusDriver d(tcp_device(port, {{"reconnect_delay", 5.0}}));
  double now = 1000.0;
  d.transport().set_clock([&now] { return now; });
  co_await d.start();
  const auto hr1 = tag(d, "HR1");
  EXPECT_EQ(text_of((co_await d.read({hr1})).at(hr1->path)), "42");

  s.stop();
  auto r = co_await d.read({hr1});
  EXPECT_EQ(text_of(r.at(hr1->path)).rfind("Bad: Sem resposta (OSError): ", 0), 0u)
      << text_of(r.at(hr1->path));
  EXPECT_EQ(d.status(), DriverStatus::DISCONNECTED);
  EXPECT_FALSE(d.transport().connected());

  start_slave({"--hr", "0=43"}, port);
  now += 1;  // the last attempt was the connection at start, 1 s ago
  r = co_await d.read({hr1});
  EXPECT_EQ(text_of(r.at(hr1->path)), "Bad: Sem comunicação");
  now += 4;
  r = co_await d.read({hr1});
  EXPECT_EQ(text_of(r.at(hr1->path)), "43");
  EXPECT_EQ(d.status(), DriverStatus::CONNECTED);
}

CO_TEST_F(ModbusTransportTest, ExceptionAnswersKeepTheConnection) {
  start_slave({"--refuse", "0:2", "--refuse", "1:7", "--refuse", "2:11", "--refuse", "3:0"});
  ModbusDriver d(tcp_device(slave_->port));
  co_await d.start();
  struct Case {
    const char* address;
    const char* text;
  };
  const Case cases[] = {
      {"HR1", "Exceção Modbus 2: Endereço ilegal"},
      {"HR2", "Exceção Modbus 7: desconhecida"},
      {"HR3", "Exceção Modbus 11: Gateway: equipamento não respondeu"},
  };
  for (const auto& c : cases) {
    const auto t = tag(d, c.address);
    const auto r = co_await d.read({t});
    EXPECT_EQ(text_of(r.at(t->path)), std::string("Bad: ") + c.text);
    EXPECT_TRUE(d.diagnostics()["connected"]);
    EXPECT_EQ(d.status(), DriverStatus::CONNECTED);
  }
  EXPECT_EQ(d.diagnostics()["timeouts"], 0);
  EXPECT_EQ(exception_message(0), "Exceção Modbus 0: desconhecida");
  EXPECT_EQ(exception_message(9), "Exceção Modbus 9: desconhecida");
}

CO_TEST_F(ModbusTransportTest, SilentSlaveTimesOutAfterEveryResend) {
  auto& s = start_slave({"--silent"});
  ModbusDriver d(tcp_device(s.port, {{"timeout", 0.3}, {"retries", 1}}));
  co_await d.start();
  const auto t = tag(d, "HR1");
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = co_await d.read({t});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(590));
  const std::string text = text_of(r.at(t->path));
  EXPECT_EQ(text.rfind("Bad: Sem resposta (TimeoutError): ", 0), 0u) << text;
  const auto diag = d.diagnostics();
  EXPECT_EQ(diag["connected"], false);
  EXPECT_EQ(diag["timeouts"], 1);
  EXPECT_EQ(diag["status"], "Sem comunicação");
  // The request and its resend reached the slave.
  EXPECT_EQ(s.requests(),
            (std::vector<std::string>{"fc=3 unit=1 addr=0 n=1", "fc=3 unit=1 addr=0 n=1"}));
}

CO_TEST_F(ModbusTransportTest, DisabledDeviceNeitherConnectsNorReadsNorWrites) {
  auto& s = start_slave({});
  ModbusDriver d(tcp_device(s.port, {{"enabled", false}}));
  const auto t = tag(d, "HR1");
  auto r = co_await d.read({t});
  EXPECT_EQ(text_of(r.at(t->path)), "Bad: Dispositivo desabilitado");  // even before start
  co_await d.start();
  EXPECT_TRUE(d.running());
  EXPECT_EQ(d.status(), DriverStatus::DISABLED);
  EXPECT_EQ(d.diagnostics()["status"], "Desabilitado");
  EXPECT_FALSE(d.transport().has_client());
  r = co_await d.read({t});
  EXPECT_EQ(text_of(r.at(t->path)), "Bad: Dispositivo desabilitado");
  try {
    co_await d.write(tag(d, "IR1"), Value{std::int64_t{1}});
    ADD_FAILURE() << "a disabled device wrote";
  } catch (const DriverError& e) {
    EXPECT_EQ(e.message(), "Dispositivo desabilitado");
  }
  co_await d.stop();
  EXPECT_EQ(d.status(), DriverStatus::DISABLED);
  EXPECT_TRUE(s.requests().empty());
}

CO_TEST_F(ModbusTransportTest, StopAndStartKeepStatisticsAndIsolation) {
  auto& s = start_slave({"--refuse", "0"});
  ModbusDriver d(tcp_device(s.port, {{"reconnect_delay", 0}}));
  co_await d.start();
  const auto t = tag(d, "HR1");
  co_await d.read({t});
  co_await d.stop();
  auto r = co_await d.read({t});
  EXPECT_EQ(text_of(r.at(t->path)), "Bad: Driver parado");
  co_await d.start();
  const auto diag = d.diagnostics();
  EXPECT_EQ(diag["status"], "Conectado");
  EXPECT_EQ(diag["isolated_addresses"], 1);
  EXPECT_EQ(diag["errors"], 1);
}

// --- serial lines ---------------------------------------------------------------

class ModbusSerialTest : public ModbusPeerTest {
 protected:
  void SetUp() override {
    ModbusPeerTest::SetUp();
    if (IsSkipped()) return;
    if (!have_program("socat")) GTEST_SKIP() << "socat is not installed";
  }
  ModbusDeviceConfig rtu(const std::string& name, const std::string& port,
                         ordered_json extra = ordered_json::object()) {
    extra["name"] = name;
    extra["driver"] = "modbus_rtu";
    // The line is named by its device node: the pty behind socat's link.
    std::error_code ec;
    const fs::path node = fs::canonical(port, ec);
    extra["serial_port"] = ec ? port : node.string();
    return device(std::move(extra));
  }
};

TEST_F(ModbusSerialTest, DevicesOnOnePortMustAgreeOnTheLine) {
  SerialLines lines;
  const auto a = rtu("A", "/dev/ttyOX0");
  const auto b = rtu("B", "/dev/ttyox0", {{"baudrate", 9600}});
  const auto c = rtu("C", "/dev/ttyOX0", {{"unit_id", 3}, {"timeout", 3.0}});
  const auto ta = lines.transport_for(a, {});
  const ModbusDeviceConfig* with_a[] = {&a};
  try {
    lines.transport_for(b, with_a);
    ADD_FAILURE() << "a second device with another baud rate shared the port";
  } catch (const DriverError& e) {
    EXPECT_EQ(e.message(),
              "B: /dev/ttyox0 já é usada por 'A' com baudrate = 19200. Dispositivos na mesma porta "
              "serial "
              "precisam da mesma configuração.");
  }
  // The same line settings share the transport, with the first device's timing.
  const auto tc = lines.transport_for(c, with_a);
  EXPECT_EQ(tc, ta);
  EXPECT_EQ(tc->cfg.timeout, 1.0);
  // With nobody else on the port any more, a new device takes it afresh.
  const auto tb = lines.transport_for(b, {});
  EXPECT_NE(tb, ta);
  EXPECT_EQ(lines.find("/DEV/TTYOX0 "), tb);

  ModbusDriver db(b, tb);
  lines.release(db, true);
  EXPECT_FALSE(db.running());
  EXPECT_EQ(lines.size(), 1u);
  lines.release(db, false);
  EXPECT_EQ(lines.size(), 0u);
}

CO_TEST_F(ModbusSerialTest, DevicesOnOneSerialLineTakeTurnsWithThePause) {
  PtyPair pty(dir.path());
  Slave s(dir / "slave.log", {"--rtu", pty.a.string(), "--units", "1,2", "--hr", "0=11,1=12"});
  SerialLines lines;
  const auto ca = rtu("A", pty.b.string(), {{"request_delay_ms", 50}, {"unit_id", 1}});
  const auto cb = rtu("B", pty.b.string(), {{"unit_id", 2}, {"timeout", 3.0}});
  const ModbusDeviceConfig* with_a[] = {&ca};
  ModbusDriver a(ca, lines.transport_for(ca, {}));
  ModbusDriver b(cb, lines.transport_for(cb, with_a));
  EXPECT_EQ(&a.transport(), &b.transport());
  co_await a.start();
  co_await b.start();
  EXPECT_EQ(a.status(), DriverStatus::CONNECTED);
  const auto ta = tag(a, "HR1");
  const auto tb = tag(b, "HR2");
  // Both devices read at once, three times over; the line carries one
  // request at a time, each at least 50 ms after the previous answer.
  TaskGroup tasks(co_await asio::this_coro::executor, "test");
  int good = 0;
  for (int round = 0; round < 3; ++round) {
    auto ra = std::make_shared<TagValues>();
    auto rb = std::make_shared<TagValues>();
    auto task_a = tasks.spawn("a",
                              [](ModbusDriver& d, DriverTagPtr t,
                                 std::shared_ptr<TagValues> out) -> asio::awaitable<void> {
                                *out = co_await d.read({t});
                              }(a, ta, ra));
    auto task_b = tasks.spawn("b",
                              [](ModbusDriver& d, DriverTagPtr t,
                                 std::shared_ptr<TagValues> out) -> asio::awaitable<void> {
                                *out = co_await d.read({t});
                              }(b, tb, rb));
    co_await task_a.wait();
    co_await task_b.wait();
    good += text_of(ra->at(ta->path)) == "11";
    good += text_of(rb->at(tb->path)) == "12";
  }
  EXPECT_EQ(good, 6);
  const auto log = s.logged();
  CO_ASSERT_EQ(log.size(), 6u);
  int unit1 = 0, unit2 = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    unit1 += log[i].request == "fc=3 unit=1 addr=0 n=1";
    unit2 += log[i].request == "fc=3 unit=2 addr=1 n=1";
    if (i > 0) EXPECT_GE(log[i].t - log[i - 1].done, 50'000) << "request " << i;
  }
  EXPECT_EQ(unit1, 3);
  EXPECT_EQ(unit2, 3);

  // Writes go over the same line.
  co_await b.write(tag(b, "HR3"), Value{std::int64_t{7}});
  EXPECT_EQ(s.requests().back(), "fc=6 unit=2 addr=2 val=0x0007");
}

// On a serial line a frame starts only after 3.5 characters of silence
// (1.75 ms above 19200 baud); a broadcast (unit 0) gets no answer.
CO_TEST_F(ModbusSerialTest, FramesAreSeparatedBySilenceAndBroadcastsAreNotAnswered) {
  struct Case {
    int baudrate;
    long long silence_us;
  };
  const Case cases[] = {{9600, 3645}, {115200, 1750}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baudrate);
    PtyPair pty(dir.path() / std::to_string(c.baudrate));
    Slave s(dir / (std::to_string(c.baudrate) + ".log"), {"--rtu", pty.a.string(), "--hr", "0=9"});
    // A long time-out: a broadcast that waited for an answer would show.
    ModbusDriver d(rtu("A", pty.b.string(), {{"baudrate", c.baudrate}, {"timeout", 3.0}}));
    co_await d.start();
    const auto t = tag(d, "HR1");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(text_of((co_await d.read({t})).at(t->path)), "9");
    const auto started = std::chrono::steady_clock::now();
    co_await d.write(tag(d, "HR2", "uint16", "ABCD", 0), Value{std::int64_t{3}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
    EXPECT_EQ(text_of((co_await d.read({t})).at(t->path)), "9");
    const auto log = s.logged();
    CO_ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[3].request, "fc=6 unit=0 addr=1 val=0x0003");
    // Measured after answered requests only: the driver starts the silence
    // when the answer has arrived, after the slave sent it. A broadcast has
    // no answer, and when the slave got it depends on the machine's load.
    for (std::size_t i = 1; i < log.size(); ++i) {
      if (i - 1 == 3) continue;
      EXPECT_GE(log[i].t - log[i - 1].done, c.silence_us) << i;
    }
  }
}

CO_TEST_F(ModbusSerialTest, RtuFramesOverTcpReachASerialSlave) {
  TcpSerialBridge bridge(test::free_port(), dir / "ttyBridge");
  Slave s(dir / "slave.log", {"--rtu", bridge.device.string(), "--hr", "0=0x3fc0,1=0"});
  ModbusDriver d(
      device({{"driver", "modbus_rtu_over_tcp"}, {"host", "127.0.0.1"}, {"port", bridge.port}}));
  co_await d.start();
  const auto f = tag(d, "HR1", "float32");
  auto r = co_await d.read({f});
  EXPECT_EQ(text_of(r.at(f->path)), "1.5");
  co_await d.write(f, Value{2.5});
  r = co_await d.read({f});
  EXPECT_EQ(text_of(r.at(f->path)), "2.5");
  EXPECT_EQ(s.requests(), (std::vector<std::string>{"fc=3 unit=1 addr=0 n=2",
                                                    "fc=16 unit=1 addr=0 regs=0x4020,0x0000",
                                                    "fc=3 unit=1 addr=0 n=2"}));
}

}  // namespace
}  // namespace ox::drivers::modbus
