#include "drivers/simulator/simulator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "orvantix/base/text.hpp"
#include "tests/support/co_test.hpp"

namespace ox::drivers::simulator {
namespace {

using nlohmann::ordered_json;

// A clock the test moves by hand.
struct TestClock {
  double now = 1000.0;
  Clock fn() {
    return [this] { return now; };
  }
};

SimulatorDeviceConfig device(bool enabled = true) {
  SimulatorDeviceConfig c;
  c.name = "S";
  c.enabled = enabled;
  return c;
}

Json J(std::string_view text) { return Json::parse(text); }

struct SignalCase {
  const char* sim;
  double t;
  Value expected;
};

TEST(Simulator, SignalsFollowTheirShapeAndAreRoundedToFourPlaces) {
  const SignalCase cases[] = {
      // Defaults: a sine from 0 to 100 over 60 s.
      {"{}", 0, 50.0},
      {"{}", 15, 100.0},
      {"{}", 45, 0.0},
      {"{}", 60, 50.0},
      {R"({"func":"ramp"})", 15, 25.0},
      {R"({"func":"ramp"})", 30, 50.0},
      {R"({"func":"ramp"})", 59.99, 99.9833},
      {R"({"func":"ramp"})", 60, 0.0},
      // A floored modulo: negative times fall inside the period.
      {R"({"func":"ramp"})", -15, 75.0},
      {R"({"func":"square"})", 0, 100.0},
      {R"({"func":"square"})", 29.999, 100.0},
      {R"({"func":"square"})", 30, 0.0},
      {R"({"func":"tank"})", 21, 50.0},
      {R"({"func":"tank"})", 42, 100.0},
      {R"({"func":"tank"})", 51, 50.0},
      {R"({"func":"tank"})", 60, 0.0},
      {R"({"func":"toggle"})", 0, true},
      {R"({"func":"toggle"})", 59.9, true},
      {R"({"func":"toggle"})", 60, false},
      {R"({"func":"toggle"})", 90, false},
      {R"({"func":"toggle"})", 120, true},
      // Bounds may run downwards.
      {R"({"func":"ramp","min":10,"max":-10,"period_s":4})", 1, 5.0},
      {R"({"func":"sine","min":0,"max":1,"period_s":1})", 0.1, 0.7939},
      // Numbers may come as text.
      {R"({"func":"ramp","max":"200","period_s":" 60 "})", 15, 50.0},
  };
  TestClock clock;
  SimulatorDriver drv(device(), clock.fn());
  for (const auto& c : cases) {
    SimTag tag("S/x", J(c.sim));
    const TagValue v = drv.value_at(tag, c.t);
    EXPECT_EQ(v.quality, Quality::GOOD) << c.sim << " t=" << c.t;
    EXPECT_EQ(v.value, c.expected) << c.sim << " t=" << c.t;
    EXPECT_FALSE(v.error) << c.sim;
  }
}

TEST(Simulator, ReadValuesAreTheExactDecimalRoundingOfTheSignal) {
  TestClock clock;
  SimulatorDriver drv(device(), clock.fn());
  for (const char* rec : {R"({"func":"ramp","min":-7.3,"max":1234.56789,"period_s":3.7})",
                          R"({"func":"sine","min":0.00001,"max":0.00123,"period_s":0.9})",
                          R"({"func":"tank","min":1e6,"max":-2.5e6,"period_s":61})"}) {
    const SimTag tag("S/x", J(rec));
    for (int i = 0; i < 20000; ++i) {
      const double t = i * 0.0137;
      const double exact = text::round_half_even(std::get<double>(simulate(tag.sim, t)), 4);
      const Value got = drv.value_at(tag, t).value;
      ASSERT_EQ(got, Value(exact)) << rec << " t=" << t;
    }
  }
}

TEST(Simulator, RecordsThatGiveNoValueBecomeBadValues) {
  const struct {
    Json sim;
    const char* error;
  } cases[] = {
      {J(R"({"func":"ramp","period_s":0})"), "period_s deve ser maior que zero"},
      {J(R"({"func":"random","period_s":-1})"), "period_s deve ser maior que zero"},
      {J(R"({"func":"saw"})"), "função de simulação desconhecida: 'saw'"},
      {J(R"({"func":"ramp","min":"abc"})"), "min não é um número: 'abc'"},
      {J(R"({"func":"ramp","max":"nan"})"), "max deve ser um número finito"},
      {Json{{"func", "sine"}, {"min", std::numeric_limits<double>::infinity()}},
       "min deve ser um número finito"},
      {J(R"({"func":"ramp","period_s":"inf"})"), "period_s deve ser um número finito"},
  };
  TestClock clock;
  SimulatorDriver drv(device(), clock.fn());
  for (const auto& c : cases) {
    const TagValue v = drv.value_at(SimTag("S/x", c.sim), 1.0);
    EXPECT_EQ(v.quality, Quality::BAD) << c.sim.dump();
    EXPECT_EQ(v.value, Value{}) << c.sim.dump();
    EXPECT_EQ(v.error.value_or(""), c.error) << c.sim.dump();
  }
  EXPECT_THROW(simulate(J(R"({"func":"Ramp"})"), 0), SimulationError);
}

TEST(Simulator, RandomStaysWithinItsBoundsInEitherOrder) {
  for (const char* rec :
       {R"({"func":"random","min":-3,"max":7})", R"({"func":"random","min":10,"max":-10})"}) {
    const Json sim = J(rec);
    const double lo = std::min(sim["min"].get<double>(), sim["max"].get<double>());
    const double hi = std::max(sim["min"].get<double>(), sim["max"].get<double>());
    std::set<double> seen;
    for (int i = 0; i < 200; ++i) {
      const double v = std::get<double>(simulate(sim, i));
      EXPECT_GE(v, lo);
      EXPECT_LE(v, hi);
      seen.insert(v);
    }
    EXPECT_GT(seen.size(), 150u) << "values should not repeat";
  }
}

TEST(Simulator, BuildRefusesRecordsThatCannotSimulate) {
  const std::string bad_func =
      "D/x: função de simulação inválida (use ramp, sine, square, tank, random, toggle)";
  const struct {
    Json sim;
    std::string error;
  } cases[] = {
      {J(R"({"func":"Ramp"})"), bad_func},
      {J(R"({"min":1})"), bad_func},
      {J(R"({"func":5})"), bad_func},
      {J(R"("ramp")"), bad_func},
      {J(R"({"func":"ramp","period_s":0})"), "D/x: período deve ser maior que zero"},
      {J(R"({"func":"ramp","period_s":""})"), "D/x: período deve ser maior que zero"},
      {J(R"({"func":"ramp","period_s":null})"), "D/x: período deve ser maior que zero"},
      {J(R"({"func":"ramp","period_s":-2.5})"), "D/x: período deve ser maior que zero"},
      {J(R"({"func":"ramp","period_s":"0.0"})"), "D/x: período deve ser maior que zero"},
      {J(R"({"func":"ramp","period_s":"abc"})"), "D/x: período deve ser um número"},
      {J(R"({"func":"ramp","period_s":"Infinity"})"), "D/x: período deve ser um número finito"},
      {J(R"({"func":"ramp","min":"nan"})"), "D/x: min deve ser um número finito"},
      {Json{{"func", "ramp"}, {"max", -std::numeric_limits<double>::infinity()}},
       "D/x: max deve ser um número finito"},
  };
  for (const auto& c : cases) {
    try {
      SimulatorDriver::build_tag("D/x", c.sim);
      ADD_FAILURE() << "accepted " << c.sim.dump();
    } catch (const DriverError& e) {
      EXPECT_EQ(e.message(), c.error) << c.sim.dump();
    }
  }
  // A bound that is no number at all is left to the read.
  auto tag = SimTag::build("D/x", J(R"({"func":"ramp","min":"abc","period_s":"30"})"));
  EXPECT_EQ(tag->path, "D/x");
  EXPECT_EQ(tag->sim["period_s"], "30");
}

TEST(Simulator, ConfigurationKeepsItsFourFieldsAndReadsTheEnabledWords) {
  const struct {
    Json enabled;
    bool expected;
  } cases[] = {
      {true, true},   {1, true},        {"1", true},    {"ON", true},     {"Sim", true},
      {"true", true}, {false, false},   {"yes", false}, {" true", false}, {0, false},
      {1.0, false},   {nullptr, false}, {"off", false},
  };
  for (const auto& c : cases) {
    const auto cfg = SimulatorDeviceConfig::from_dict(Json{{"name", "S"}, {"enabled", c.enabled}});
    EXPECT_EQ(cfg.enabled, c.expected) << c.enabled.dump();
  }

  const auto cfg = SimulatorDeviceConfig::from_dict(
      J(R"({"name":"  Forno 1 ","enabled":"Sim","host":"10.0.0.1","description":null})"));
  EXPECT_EQ(cfg.to_dict().dump(),
            R"({"name":"Forno 1","driver":"simulator","enabled":true,"description":""})");
}

TEST(Simulator, ConfigurationErrors) {
  const struct {
    Json data;
    const char* error;
  } cases[] = {
      {J(R"({"driver":"simulator"})"), "Dispositivo sem nome"},
      {J(R"({"name":"   "})"), "Dispositivo sem nome"},
      {J(R"({"name":null})"), "Dispositivo sem nome"},
      {J(R"({"name":"S","driver":"modbus_tcp"})"), "S: driver do simulador deve ser 'simulator'"},
      {J(R"({"name":"S","driver":null})"), "S: driver do simulador deve ser 'simulator'"},
      {J(R"({"name":"S","driver":"Simulator"})"), "S: driver do simulador deve ser 'simulator'"},
  };
  for (const auto& c : cases) {
    try {
      SimulatorDeviceConfig::from_dict(c.data);
      ADD_FAILURE() << "accepted " << c.data.dump();
    } catch (const DriverError& e) {
      EXPECT_EQ(e.message(), c.error) << c.data.dump();
    }
  }
  SimulatorDeviceConfig wrong;
  wrong.name = "S";
  wrong.driver = "s7";
  EXPECT_THROW(SimulatorDriver{wrong}, DriverError);
}

CO_TEST(Simulator, ReadsFollowTheEnabledAndStartedStates) {
  TestClock clock;
  const std::vector<DriverTagPtr> tags{SimTag::build("S/a", J(R"({"func":"ramp"})")),
                                       SimTag::build("S/b", J(R"({"func":"toggle"})"))};
  const struct {
    bool enabled;
    bool started;
    const char* status;
    bool connected;
    const char* error;  // nullptr: computed values
  } cases[] = {
      {false, false, "Desabilitado", false, "Dispositivo desabilitado"},
      {false, true, "Desabilitado", false, "Dispositivo desabilitado"},
      {true, false, "Parado", false, "Driver parado"},
      {true, true, "Conectado", true, nullptr},
  };
  for (const auto& c : cases) {
    SimulatorDriver drv(device(c.enabled), clock.fn());
    if (c.started) co_await drv.start();
    EXPECT_EQ(to_string(drv.status()), c.status);
    const Json diag = drv.diagnostics();
    EXPECT_EQ(diag["connected"], c.connected);
    EXPECT_EQ(diag["status"], c.status);
    const TagValues out = co_await drv.read(tags);
    CO_ASSERT_EQ(out.size(), 2u);
    for (const auto& [path, v] : out) {
      if (c.error) {
        EXPECT_EQ(v.quality, Quality::BAD) << path;
        EXPECT_EQ(v.error.value_or(""), c.error) << path;
      } else {
        EXPECT_EQ(v.quality, Quality::GOOD) << path;
      }
    }
    // Only a read that computed values counts as a request.
    EXPECT_EQ(drv.stats.requests, c.error ? 0 : 1) << c.status;
  }
}

CO_TEST(Simulator, SimulatedTimeRunsFromCreationThroughStopsAndStarts) {
  TestClock clock;
  SimulatorDriver drv(device(), clock.fn());
  const auto ramp = SimTag::build("S/r", J(R"({"func":"ramp","period_s":60})"));
  co_await drv.start();
  clock.now += 15;
  auto out = co_await drv.read({ramp});
  EXPECT_EQ(out.at("S/r").value, Value(25.0));
  co_await drv.stop();
  clock.now += 30;
  co_await drv.start();
  out = co_await drv.read({ramp});
  EXPECT_EQ(out.at("S/r").value, Value(75.0));
  // A later tag with the same path replaces the earlier one's result.
  const auto square = SimTag::build("S/r", J(R"({"func":"square","min":1,"max":2})"));
  out = co_await drv.read({ramp, square});
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(out.at("S/r").value, Value(1.0));
  // No tags: no request.
  const auto before = drv.stats.requests;
  out = co_await drv.read({});
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(drv.stats.requests, before);
}

CO_TEST(Simulator, WritesAreAlwaysRefused) {
  SimulatorDriver drv(device());
  const auto tag = SimTag::build("S/w", J(R"({"func":"sine"})"));
  for (bool started : {false, true}) {
    if (started) co_await drv.start();
    std::string error;
    try {
      co_await drv.write(tag, Value(1.0));
    } catch (const DriverError& e) {
      error = e.message();
    }
    EXPECT_EQ(error, "S/w: variável simulada é somente leitura");
  }
  EXPECT_EQ(drv.stats.requests, 0);
}

CO_TEST(Simulator, DiagnosticsOfAStartedDeviceNeverRead) {
  SimulatorDriver drv(device());
  co_await drv.start();
  EXPECT_EQ(drv.diagnostics().dump(),
            R"({"name":"S","driver":"simulator","status":"Conectado","connected":true,)"
            R"("isolated_addresses":0,"requests":0,"errors":0,"timeouts":0,"last_error":null,)"
            R"("last_error_at":null,"last_ok_at":null,"avg_response_ms":0.0})");
}

}  // namespace
}  // namespace ox::drivers::simulator
