#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "orvantix/async/sync.hpp"
#include "orvantix/config/config.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "tests/tags/fake_ports.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::tags {
namespace {

using json::parse;

// Virtual time: a sleeping loop waits until the test moves the time to its
// wake-up, so every loop of the engine sleeps on one timeline without real
// waiting, and cycle starts can be compared exactly.
struct VirtualClock {
  struct Sleeper {
    double wake;
    std::shared_ptr<AsyncEvent> event;
  };
  double t = 100.0;
  std::vector<Sleeper> sleepers;
};

asio::awaitable<void> virtual_sleep(VirtualClock* c, double s) {
  auto event = std::make_shared<AsyncEvent>();
  c->sleepers.push_back({c->t + s, event});
  co_await event->wait();
}

// Lets every ready coroutine run until it sleeps, then wakes the earliest
// sleeper at its time.
asio::awaitable<void> step(VirtualClock& c) {
  for (int i = 0; i < 10; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (c.sleepers.empty()) co_return;
  auto next = std::min_element(c.sleepers.begin(), c.sleepers.end(),
                               [](const auto& a, const auto& b) { return a.wake < b.wake; });
  c.t = std::max(c.t, next->wake);
  auto event = next->event;
  c.sleepers.erase(next);
  event->set();
}

asio::awaitable<void> run_until(VirtualClock& c, const std::function<bool()>& done) {
  for (int i = 0; i < 10000 && !done(); ++i) co_await step(c);
}

// A device read that takes `seconds` of the virtual clock.
asio::awaitable<void> fake_read(VirtualClock* c, double seconds) {
  c->t += seconds;
  co_return;
}

asio::awaitable<void> failing_read() {
  throw std::runtime_error("CLP fora do ar");
  co_return;
}

VariablePtr variable(const char* device, const char* name, const char* scan_class,
                     const char* block) {
  auto v = std::make_shared<Variable>();
  v->device = device;
  v->name = name;
  v->scan_class = scan_class;
  v->value = 20.5;
  v->quality = Quality::GOOD;
  if (std::string_view(block) == "mqtt")
    v->mqtt = parse(R"({"topic": "t"})");
  else
    v->modbus = parse(R"({"address": 1})");
  return v;
}

std::vector<double> gaps(const std::vector<double>& starts) {
  std::vector<double> out;
  for (std::size_t i = 1; i < starts.size(); ++i) out.push_back(starts[i] - starts[i - 1]);
  return out;
}

class ScanTest : public ::testing::Test {
 protected:
  ScanTest() {
    engine.clock.now = [this] { return clock.t; };
    engine.clock.sleep = [this](double s) { return virtual_sleep(&clock, s); };
  }
  void add_var(const VariablePtr& v) { engine.variables().put(v); }
  // Reads that record their class and start time and take `durations`
  // (in turn, then none).
  void record_reads(std::vector<double> durations = {}) {
    io.read = [this, durations](const std::string& name) {
      reads.push_back(name);
      starts.push_back(clock.t);
      const double d = reads.size() <= durations.size() ? durations[reads.size() - 1] : 0.0;
      return fake_read(&clock, d);
    };
  }

  VirtualClock clock;
  TagEngine engine{parse(R"({"Normal": 1000})")};
  fakes::FakeDeviceIo& io = fakes::install_fake_io(engine);
  std::vector<std::string> reads;
  std::vector<double> starts;
};

CO_TEST_F(ScanTest, CyclesStartOnePeriodApartWhateverTheReadsTake) {
  record_reads({0.3, 1.5});
  co_await engine.start();
  co_await run_until(clock, [&] { return starts.size() >= 3; });
  // A changed period applies from the next pause computed.
  engine.set_scan_class(Json("Normal"), 500);
  co_await run_until(clock, [&] { return starts.size() >= 5; });
  co_await engine.stop();
  const auto g = gaps(starts);
  CO_ASSERT_TRUE(g.size() >= 4u);
  EXPECT_NEAR(g[0], 1.0, 1e-9);   // read 300 ms, slept 700 ms
  EXPECT_NEAR(g[1], 1.51, 1e-9);  // read 1500 ms, slept 10 ms, nothing made up
  EXPECT_NEAR(g[2], 1.0, 1e-9);
  EXPECT_NEAR(g[3], 0.5, 1e-9);
  EXPECT_TRUE(engine.tasks().empty());
}

CO_TEST_F(ScanTest, AFailedReadIsLoggedAndTheRhythmKept) {
  test::LogCapture logs;
  io.read = [this](const std::string&) {
    starts.push_back(clock.t);
    return failing_read();
  };
  co_await engine.start();
  co_await run_until(clock, [&] { return starts.size() >= 3; });
  co_await engine.stop();
  const auto errors = logs.messages(log::ERROR, "orvantix.tags");
  CO_ASSERT_TRUE(errors.size() >= 2u);
  EXPECT_EQ(errors[0], "scan class Normal: erro na leitura dos dispositivos");
  EXPECT_EQ(gaps(starts), (std::vector<double>{1.0, 1.0}));
}

CO_TEST_F(ScanTest, ColdStandbyMarksVariablesBadOnceAndReadsNothing) {
  const VariablePtr temp = variable("CLP1", "Temp", "Normal", "modbus");
  const VariablePtr pushed = variable("Broker", "Nivel", "Normal", "mqtt");
  const VariablePtr other = variable("CLP1", "Outra", "Lenta", "modbus");
  add_var(temp);
  add_var(pushed);
  add_var(other);
  TagPtr tag = engine.add_tag(parse(R"({"path": "T", "kind": "device", "source": "CLP1::Temp"})"));
  std::vector<std::string> var_events;
  std::vector<std::string> tag_events;
  engine.add_var_listener([&](const VariablePtr& v) { var_events.push_back(v->name); });
  engine.add_listener([&](const TagPtr& t) { tag_events.push_back(t->path); });
  record_reads();
  engine.standby = "Server parado";
  engine.standby_cold = true;
  co_await engine.start();
  co_await run_until(clock, [&] { return clock.t >= 103.5; });
  EXPECT_TRUE(reads.empty());
  EXPECT_EQ(temp->quality, Quality::BAD);
  EXPECT_EQ(temp->error, "Server parado");
  EXPECT_EQ(temp->value, 20.5);  // the last value stays
  EXPECT_EQ(tag->quality, Quality::BAD);
  EXPECT_EQ(tag->error, "Server parado");
  EXPECT_EQ(tag->value, 20.5);
  EXPECT_EQ(var_events, std::vector<std::string>{"Temp"});  // once, not every cycle
  EXPECT_EQ(tag_events, std::vector<std::string>{"[default]T"});
  EXPECT_EQ(pushed->quality, Quality::GOOD);  // left to the push path
  EXPECT_EQ(other->quality, Quality::GOOD);   // another scan class

  // Warm standby reads as usual; so does the end of the standby.
  engine.standby_cold = false;
  co_await run_until(clock, [&] { return reads.size() >= 2; });
  EXPECT_EQ(reads.size(), 2u);
  engine.standby.reset();
  co_await run_until(clock, [&] { return reads.size() >= 3; });
  co_await engine.stop();
  EXPECT_GE(reads.size(), 3u);
}

CO_TEST_F(ScanTest, StartRunsItsTasksAndStopEndsThemAll) {
  auto two = std::make_unique<TagEngine>(parse(R"({"normal": 1000, "rapido": 250})"));
  std::vector<std::string> steps;
  fakes::FakeDerived dx(*two);
  dx.started = [&] { steps.push_back("dx_start"); };
  two->add_listener([&](const TagPtr&) { steps.push_back("value"); });
  test::LogCapture logs;
  co_await two->start();
  EXPECT_TRUE(two->running());
  EXPECT_EQ(two->tasks(),
            (std::vector<std::pair<std::string, std::string>>{{"normal", "scan:normal"},
                                                              {"rapido", "scan:rapido"},
                                                              {" mqtt", "mqtt:push"},
                                                              {" memory", "memory:save"}}));
  EXPECT_EQ(steps, std::vector<std::string>{"dx_start"});
  EXPECT_TRUE(logs.contains("scan classes iniciadas: normal=1000ms, rapido=250ms"));
  co_await two->start();  // already running: no second set of loops
  EXPECT_EQ(two->tasks().size(), 4u);
  EXPECT_EQ(steps.size(), 1u);
  // Stopped right after the start, on the real clock: every task is
  // cancelled before its first pause ends, and nothing is raised.
  bool dx_stopped = false;
  dx.stopped = [&]() -> asio::awaitable<void> {
    dx_stopped = true;
    return fake_read(&clock, 0);
  };
  co_await two->stop();
  EXPECT_TRUE(dx_stopped);
  EXPECT_FALSE(two->running());
  EXPECT_TRUE(two->tasks().empty());
  co_await two->stop();  // again: nothing left to do
}

CO_TEST_F(ScanTest, ScanClassesChangeWhileTheEngineRuns) {
  co_await engine.start();
  test::LogCapture logs;
  const VariablePtr v = variable("CLP1", "Temp", "Normal", "modbus");
  v->_drv = std::make_shared<int>(1);
  add_var(v);
  const auto version = engine.variables().version();
  engine.set_scan_class(Json("Rapida2"), 100);
  engine.set_scan_class(Json("Normal"), "500");
  EXPECT_EQ(engine.scan_classes, (ScanClasses{{"Normal", 500}, {"Rapida2", 100}}));
  EXPECT_EQ(v->_drv, nullptr);  // its driver handle is built again with the new period
  EXPECT_GT(engine.variables().version(), version);
  auto names = engine.tasks();
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(names.back(), (std::pair<std::string, std::string>{"Rapida2", "scan:Rapida2"}));
  EXPECT_EQ(
      logs.messages(log::INFO, "orvantix.tags"),
      (std::vector<std::string>{"scan class Rapida2 = 100 ms", "scan class Normal = 500 ms"}));

  engine.delete_scan_class("Rapida2");
  EXPECT_EQ(engine.tasks().size(), 3u);
  EXPECT_TRUE(logs.contains("scan class excluída: Rapida2"));
  co_await engine.stop();
}

CO_TEST_F(ScanTest, ARemovedScanClassEndsItsLoopAtTheNextCycle) {
  engine.set_scan_class(Json("Lenta"), 10000);
  record_reads();
  co_await engine.start();
  co_await run_until(clock, [&] { return std::count(reads.begin(), reads.end(), "Lenta") >= 1; });
  engine.scan_classes.pop_back();  // gone without delete_scan_class
  const auto lenta_reads = std::count(reads.begin(), reads.end(), "Lenta");
  co_await run_until(clock, [&] { return std::count(reads.begin(), reads.end(), "Normal") >= 5; });
  EXPECT_EQ(std::count(reads.begin(), reads.end(), "Lenta"), lenta_reads);
  co_await engine.stop();
}

TEST(ScanClassTest, SetRefusesBadNamesAndPeriodsAndStoresTheInteger) {
  TagEngine engine(parse(R"({"Normal": 1000})"));
  struct Case {
    Json name;
    Json ms;
    const char* message;
  };
  const Case refused[] = {
      {"Linha 1", 100, "nome de Device Update Rate inválido (letras, números, _ e -)"},
      {"Normal\n", 100, "nome de Device Update Rate inválido (letras, números, _ e -)"},
      {"X", 49, "taxa deve estar entre 50 ms e 3.600.000 ms"},
      {"X", "500.5", "taxa deve ser um número inteiro em ms"},
      {"X", nullptr, "taxa deve ser um número inteiro em ms"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name.dump() + " " + c.ms.dump());
    try {
      engine.set_scan_class(c.name, c.ms);
      ADD_FAILURE();
    } catch (const TagError& e) {
      EXPECT_EQ(e.code(), "bad_value");
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_EQ(engine.scan_classes.size(), 1u);
  engine.set_scan_class(Json("A"), "500");
  engine.set_scan_class(Json("B"), 99.9);
  engine.set_scan_class(Json(123), 50);  // a name given as a number is kept as its text
  EXPECT_EQ(engine.scan_classes,
            (ScanClasses{{"Normal", 1000}, {"A", 500}, {"B", 99}, {"123", 50}}));
  EXPECT_TRUE(engine.tasks().empty());  // not running: no loop is started
}

TEST(ScanClassTest, TheConfigurationFollowsTheEnginesScanClasses) {
  test::TempDir dir;
  Json cfg = parse(R"({"scan_classes": {"Rapida": 250, "Normal": 1000}})");
  cfg["_path"] = (dir / "config/server.json").string();
  TagEngine engine(cfg["scan_classes"]);
  engine.set_scan_class(Json("Rapida"), 300);   // keeps its place
  engine.set_scan_class(Json("Lenta"), 10000);  // goes last
  engine.delete_scan_class("Normal");
  config::save_config(cfg, engine.scan_classes);
  const Json saved = json::parse(test::read_file(dir / "config/server.json"));
  EXPECT_EQ(saved["scan_classes"].dump(), R"({"Rapida":300,"Lenta":10000})");
  EXPECT_EQ(TagEngine(saved["scan_classes"]).scan_classes, engine.scan_classes);
}

TEST(ScanClassTest, DeleteRefusesInThePartsOrder) {
  TagEngine engine(parse(R"({"Rapida": 250, "Normal": 1000, "SoMqtt": 5000})"));
  for (const char* name : {"Temp", "Pressao", "Nivel"})
    engine.variables().put(variable("CLP1", name, "Normal", "modbus"));
  engine.variables().put(variable("Broker", "x", "Normal", "mqtt"));
  engine.variables().put(variable("Broker", "y", "SoMqtt", "mqtt"));
  engine.variables().put(variable("CLP2", "z", "Apagada", "modbus"));
  EXPECT_EQ(engine.scan_class_usage(), (ScanClasses{{"Rapida", 0}, {"Normal", 3}, {"SoMqtt", 0}}));

  struct Case {
    const char* name;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"Nada", "not_found", "Device Update Rate não encontrado: Nada"},
      {"normal", "not_found", "Device Update Rate não encontrado: normal"},
      {"Normal", "conflict", "Device Update Rate em uso por 3 variável(is), ex.: CLP1/Temp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      engine.delete_scan_class(c.name);
      ADD_FAILURE();
    } catch (const TagError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  engine.delete_scan_class("SoMqtt");  // MQTT variables do not hold it
  engine.delete_scan_class("Rapida");
  EXPECT_EQ(engine.variables().find({"Broker", "y"})->get()->scan_class, "SoMqtt");
  // The last one stays, even unused; a missing name is still not_found.
  TagEngine single(parse(R"({"Normal": 1000})"));
  for (const char* name : {"Normal", "X"}) {
    try {
      single.delete_scan_class(name);
      ADD_FAILURE();
    } catch (const TagError& e) {
      EXPECT_EQ(e.message(), std::string(name) == "X"
                                 ? "Device Update Rate não encontrado: X"
                                 : "é preciso manter ao menos um Device Update Rate");
    }
  }
}

}  // namespace
}  // namespace ox::tags
