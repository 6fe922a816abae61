// Planned reads, decoding and the isolation of refused addresses, against
// the libmodbus slave.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drivers/modbus/driver.hpp"
#include "orvantix/async/task.hpp"
#include "orvantix/async/timeout.hpp"
#include "tests/drivers/modbus/peer.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::drivers::modbus {
namespace {

using namespace ox::test::modbus;
using Strings = std::vector<std::string>;

std::string text_of(const TagValue& v) {
  return v.quality == Quality::GOOD ? to_json(v.value).dump() : "Bad: " + v.error.value_or("");
}

class ModbusReadTest : public ModbusPeerTest {
 protected:
  // Ends the driver with the coroutine that opened it, while its event
  // loop still exists.
  struct Opened {
    explicit Opened(ModbusReadTest* t) : test(t) {}
    Opened(Opened&& o) noexcept : test(std::exchange(o.test, nullptr)) {}
    ~Opened() {
      if (test) test->driver.reset();
    }
    ModbusReadTest* test;
  };

  // Starts the slave and a started driver on it.
  asio::awaitable<Opened> open(std::vector<std::string> slave_args,
                               nlohmann::ordered_json settings = {}) {
    start_slave(std::move(slave_args));
    if (settings.is_null()) settings = nlohmann::ordered_json::object();
    driver = std::make_unique<ModbusDriver>(tcp_device(slave_->port, settings));
    Opened opened(this);
    co_await driver->start();
    co_return opened;
  }
  std::vector<DriverTagPtr> tags(const std::vector<std::array<const char*, 3>>& rows) {
    std::vector<DriverTagPtr> out;
    for (const auto& [address, type, order] : rows)
      out.push_back(tag(*driver, address, type, order));
    return out;
  }
  static Strings texts(const std::vector<DriverTagPtr>& tags, const TagValues& r) {
    Strings out;
    for (const auto& t : tags) out.push_back(r.count(t->path) ? text_of(r.at(t->path)) : "missing");
    return out;
  }
  std::unique_ptr<ModbusDriver> driver;
};

CO_TEST_F(ModbusReadTest, VariablesAreReadInPlannedBlocks) {
  const auto opened = co_await open({"--hr", "0=1,1=65535,4=0x0000,5=0x3FC0,39=7"});
  const auto t = tags({{{"HR1", "uint16", "ABCD"}},
                       {{"HR2", "int16", "ABCD"}},
                       {{"HR5", "float32", "CDAB"}},
                       {{"HR40", "uint16", "ABCD"}}});
  const auto r = co_await driver->read(t);
  EXPECT_EQ(texts(t, r), (Strings{"1", "-1", "1.5", "7"}));
  EXPECT_EQ(r.at(t[0]->path).timestamp, r.at(t[2]->path).timestamp);  // one clock reading per block
  EXPECT_EQ(slave_->requests(), (Strings{"fc=3 unit=1 addr=0 n=6", "fc=3 unit=1 addr=39 n=1"}));
  const auto diag = driver->diagnostics();
  EXPECT_EQ(diag["requests"], 2);
  EXPECT_EQ(diag["status"], "Conectado");
  EXPECT_NE(diag["last_ok_at"], nullptr);
}

CO_TEST_F(ModbusReadTest, EveryAreaAndTheRegisterPathsDecode) {
  const auto opened =
      co_await open({"--coils", "0=1,2=1", "--di", "4=1", "--ir", "0=0x8001,1=0x0180", "--hr",
                     "9=0x0008,19=0x0001,20=0x0002,29=0xFFFF,30=0xFFFF,31=0xFFFF,32=0xFFFE"});
  const auto t = tags({
      {{"C1", "bool", "ABCD"}},
      {{"C2", "bool", "ABCD"}},
      {{"C3", "bool", "ABCD"}},
      {{"DI5", "bool", "ABCD"}},
      {{"IR1", "int16", "ABCD"}},   // 0x8001: the sign rule
      {{"IR2", "int16", "BADC"}},   // bytes exchanged before the sign rule: 0x8001
      {{"IR2", "uint16", "BADC"}},  // same path: the later record wins
      {{"HR10.3", "bool", "ABCD"}},
      {{"HR10.2", "bool", "ABCD"}},
      {{"HR20", "uint32", "ABCD"}},
      {{"HR30", "int64", "ABCD"}},
  });
  const auto r = co_await driver->read(t);
  EXPECT_EQ(texts(t, r), (Strings{"true", "false", "true", "true", "-32767", "32769", "32769",
                                  "true", "false", "65538", "-2"}));
  EXPECT_EQ(slave_->requests(), (Strings{"fc=1 unit=1 addr=0 n=3", "fc=2 unit=1 addr=4 n=1",
                                         "fc=3 unit=1 addr=9 n=24", "fc=4 unit=1 addr=0 n=2"}));
}

CO_TEST_F(ModbusReadTest, ShortAnswerFailsOnlyTheVariablesPastItsEnd) {
  const auto opened = co_await open({"--short", "1", "--hr", "0=0x3FC0,1=0,2=5"});
  const auto t = tags({{{"HR1", "float32", "ABCD"}}, {{"HR3", "uint16", "ABCD"}}});
  const auto r = co_await driver->read(t);
  EXPECT_EQ(texts(t, r), (Strings{"1.5", "Bad: Resposta com menos registradores que o esperado"}));
  const auto f = tags({{{"HR1", "float32", "ABCD"}}});
  EXPECT_EQ(texts(f, co_await driver->read(f)),
            (Strings{"Bad: Resposta com menos registradores que o esperado"}));
}

CO_TEST_F(ModbusReadTest, RefusedAddressIsIsolatedUntilReset) {
  const auto opened = co_await open({"--refuse", "1", "--hr", "0=10,2=30"});
  test::LogCapture logs;
  const auto t =
      tags({{{"HR1", "uint16", "ABCD"}}, {{"HR2", "uint16", "ABCD"}}, {{"HR3", "uint16", "ABCD"}}});
  auto r = co_await driver->read(t);
  EXPECT_EQ(texts(t, r), (Strings{"10", "Bad: Exceção Modbus 2: Endereço ilegal", "30"}));
  EXPECT_EQ(slave_->requests(), (Strings{"fc=3 unit=1 addr=0 n=3", "fc=3 unit=1 addr=0 n=1",
                                         "fc=3 unit=1 addr=1 n=1", "fc=3 unit=1 addr=2 n=1"}));
  auto diag = driver->diagnostics();
  EXPECT_EQ(diag["isolated_addresses"], 1);
  EXPECT_EQ(diag["requests"], 3);
  EXPECT_EQ(diag["errors"], 1);
  EXPECT_EQ(diag["last_error"], "holding_register@0: Exceção Modbus 2: Endereço ilegal");
  EXPECT_TRUE(logs.messages(log::WARNING).empty());  // a real hole, no warning

  slave_->forget();
  r = co_await driver->read(t);
  EXPECT_EQ(texts(t, r), (Strings{"10", "Bad: Exceção Modbus 2: Endereço ilegal", "30"}));
  EXPECT_EQ(slave_->requests(), (Strings{"fc=3 unit=1 addr=0 n=1", "fc=3 unit=1 addr=1 n=1",
                                         "fc=3 unit=1 addr=2 n=1"}));
  EXPECT_EQ(driver->diagnostics()["errors"], 2);  // one per scan for the refused address

  driver->reset_isolation();
  EXPECT_EQ(driver->diagnostics()["isolated_addresses"], 0);
  slave_->forget();
  co_await driver->read(t);
  EXPECT_EQ(slave_->requests().front(), "fc=3 unit=1 addr=0 n=3");  // back in one block
}

CO_TEST_F(ModbusReadTest, BlockRefusedWholeButReadableAloneIsolatesAllWithOneWarning) {
  const auto opened = co_await open({"--refuse-multi", "0", "--hr", "0=1,1=2,2=3"});
  test::LogCapture logs;
  const auto t =
      tags({{{"HR1", "uint16", "ABCD"}}, {{"HR2", "uint16", "ABCD"}}, {{"HR3", "uint16", "ABCD"}}});
  const auto r = co_await driver->read(t);
  EXPECT_EQ(texts(t, r), (Strings{"1", "2", "3"}));
  EXPECT_EQ(driver->diagnostics()["isolated_addresses"], 3);
  EXPECT_EQ(logs.messages(log::WARNING, "orvantix.drivers.modbus"),
            Strings{"CLP1: bloco holding_register@0 com buraco; tags passam a ser lidos isolados"});
}

// Only the answers that refuse the address itself isolate it; a busy,
// failing or unreachable device behind a gateway fails the block this scan
// and gets the same block again at the next.
TEST_F(ModbusReadTest, OnlyAddressRefusalsIsolate) {
  struct Case {
    int code;
    bool isolates;
  };
  const Case cases[] = {{1, true},  {2, true},  {3, true},   {4, false},
                        {5, false}, {6, false}, {10, false}, {11, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    test::run_co([&]() -> asio::awaitable<void> {
      const auto opened =
          co_await open({"--refuse", "1:" + std::to_string(c.code), "--hr", "0=1,2=3"});
      const auto t = tags(
          {{{"HR1", "uint16", "ABCD"}}, {{"HR2", "uint16", "ABCD"}}, {{"HR3", "uint16", "ABCD"}}});
      const auto r = co_await driver->read(t);
      const std::string refused = "Bad: " + exception_message(c.code);
      if (c.isolates) {
        EXPECT_EQ(texts(t, r), (Strings{"1", refused, "3"}));
        EXPECT_EQ(driver->diagnostics()["isolated_addresses"], 1);
        EXPECT_EQ(slave_->requests().size(), 4u);
      } else {
        EXPECT_EQ(texts(t, r), (Strings{refused, refused, refused}));
        EXPECT_EQ(driver->diagnostics()["isolated_addresses"], 0);
        EXPECT_EQ(slave_->requests(), Strings{"fc=3 unit=1 addr=0 n=3"});
        EXPECT_EQ(driver->diagnostics()["errors"], 1);
        EXPECT_EQ(driver->diagnostics()["timeouts"], 0);
        EXPECT_EQ(driver->status(), DriverStatus::CONNECTED);
        slave_->forget();
        co_await driver->read(t);
        EXPECT_EQ(slave_->requests(), Strings{"fc=3 unit=1 addr=0 n=3"});
      }
    }());
  }
}

CO_TEST_F(ModbusReadTest, PassingRefusalOfOneVariableIsolatesNothing) {
  // The block is refused as a hole at HR1; alone, HR2 answers "busy".
  const auto opened = co_await open({"--refuse-multi", "0", "--refuse", "1:6", "--hr", "0=1,2=3"});
  test::LogCapture logs;
  const auto t =
      tags({{{"HR1", "uint16", "ABCD"}}, {{"HR2", "uint16", "ABCD"}}, {{"HR3", "uint16", "ABCD"}}});
  const auto r = co_await driver->read(t);
  EXPECT_EQ(texts(t, r), (Strings{"1", "Bad: Exceção Modbus 6: Escravo ocupado", "3"}));
  EXPECT_EQ(driver->diagnostics()["isolated_addresses"], 0);
  EXPECT_TRUE(logs.messages(log::WARNING).empty());
}

CO_TEST_F(ModbusReadTest, BlocksAreDealtOverTheConnections) {
  const auto opened = co_await open({"--hr", "0=1,100=2,200=3,300=4,400=5"}, {{"connections", 2}});
  const auto t = tags({{{"HR1", "uint16", "ABCD"}},
                       {{"HR101", "uint16", "ABCD"}},
                       {{"HR201", "uint16", "ABCD"}},
                       {{"HR301", "uint16", "ABCD"}},
                       {{"HR401", "uint16", "ABCD"}}});
  const auto r = co_await driver->read(t);
  EXPECT_EQ(texts(t, r), (Strings{"1", "2", "3", "4", "5"}));
  std::map<int, Strings> by_connection;
  for (const auto& l : slave_->logged()) by_connection[l.conn].push_back(l.request);
  // The primary connection was made by start(), the extra one by this read.
  EXPECT_EQ(by_connection[1], (Strings{"fc=3 unit=1 addr=0 n=1", "fc=3 unit=1 addr=200 n=1",
                                       "fc=3 unit=1 addr=400 n=1"}));
  EXPECT_EQ(by_connection[2], (Strings{"fc=3 unit=1 addr=100 n=1", "fc=3 unit=1 addr=300 n=1"}));
  EXPECT_EQ(driver->diagnostics()["connections_open"], 2);
}

// Two scan classes reading one device at once: each read keeps the plan it
// made while the other replaces the cached one.
CO_TEST_F(ModbusReadTest, ConcurrentReadsOfOtherRecordsEachGetTheirOwnValues) {
  const auto opened = co_await open({"--delay-ms", "10", "--hr", "0=1,1=2,50=3,51=4"});
  const auto fast = tags({{{"HR1", "uint16", "ABCD"}}, {{"HR2", "uint16", "ABCD"}}});
  const auto slow = tags({{{"HR51", "uint16", "ABCD"}}, {{"HR52", "uint16", "ABCD"}}});
  const auto ex = co_await asio::this_coro::executor;
  auto reader = [](ModbusDriver& d, std::vector<DriverTagPtr> t, int rounds,
                   std::shared_ptr<Strings> out) -> asio::awaitable<void> {
    for (int i = 0; i < rounds; ++i) out->push_back(texts(t, co_await d.read(t)).back());
  };
  auto a = std::make_shared<Strings>();
  auto b = std::make_shared<Strings>();
  TaskGroup tasks(ex, "test");
  auto ta = tasks.spawn("a", reader(*driver, fast, 4, a));
  auto tb = tasks.spawn("b", reader(*driver, slow, 4, b));
  co_await ta.wait();
  co_await tb.wait();
  EXPECT_EQ(*a, (Strings{"2", "2", "2", "2"}));
  EXPECT_EQ(*b, (Strings{"4", "4", "4", "4"}));
}

// A scan cancelled while its passes wait on two connections leaves no lock
// held, and the late answers are not taken by the next read.
CO_TEST_F(ModbusReadTest, CancelledReadOverSeveralConnectionsLeavesThemUsable) {
  const auto opened =
      co_await open({"--delay-ms", "60", "--hr", "0=1,100=2,200=3"}, {{"connections", 2}});
  const auto t = tags(
      {{{"HR1", "uint16", "ABCD"}}, {{"HR101", "uint16", "ABCD"}}, {{"HR201", "uint16", "ABCD"}}});
  bool cancelled = false;
  try {
    co_await with_timeout(driver->read(t), std::chrono::milliseconds(20));
  } catch (const TimeoutError&) {
    cancelled = true;
  }
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(driver->transport().lock.locked());
  EXPECT_EQ(texts(t, co_await driver->read(t)), (Strings{"1", "2", "3"}));
}

CO_TEST_F(ModbusReadTest, PlanIsKeptForTheSameRecordsInTheSameOrder) {
  const auto opened = co_await open({});
  const auto t = tags({{{"HR1", "uint16", "ABCD"}}, {{"HR5", "uint16", "ABCD"}}});
  co_await driver->read(t);
  co_await driver->read(std::vector<DriverTagPtr>(t));  // another list, same records
  EXPECT_EQ(driver->plans_made(), 1u);
  co_await driver->read({t[1], t[0]});
  EXPECT_EQ(driver->plans_made(), 2u);
  co_await driver->read(
      tags({{{"HR1", "uint16", "ABCD"}}, {{"HR5", "uint16", "ABCD"}}}));  // new records
  EXPECT_EQ(driver->plans_made(), 3u);
  driver->reset_isolation();
  co_await driver->read(t);
  EXPECT_EQ(driver->plans_made(), 4u);
}

CO_TEST_F(ModbusReadTest, NothingIsSentForAnEmptyListOrAStoppedDriver) {
  const auto opened = co_await open({});
  EXPECT_TRUE((co_await driver->read({})).empty());
  co_await driver->stop();
  EXPECT_TRUE((co_await driver->read({})).empty());
  const auto t = tags({{{"HR1", "uint16", "ABCD"}}});
  EXPECT_EQ(texts(t, co_await driver->read(t)), Strings{"Bad: Driver parado"});
  EXPECT_TRUE(slave_->requests().empty());
}

}  // namespace
}  // namespace ox::drivers::modbus
