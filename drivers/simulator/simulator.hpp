#pragma once
// The simulator: a device that needs no controller. Each of its variables
// carries a simulation record (a function and its parameters) instead of an
// address, and the driver computes the value at the moment of each read from
// the time elapsed since the driver was created. Nothing runs between reads.
#include <array>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "drivers/base.hpp"

namespace ox::drivers::simulator {

inline constexpr std::string_view SIM_DRIVER = "simulator";

// The simulation functions; the order shows in the error text of build_tag.
inline constexpr std::array<std::string_view, 6> FUNCS{"ramp", "sine",   "square",
                                                       "tank", "random", "toggle"};

// A simulation record that cannot give a value (bad period, unknown
// function, a bound that is not a finite number). Not a DriverError: it
// becomes the error text of a bad value.
class SimulationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The value of the record `sim` at `t` seconds: a double, or a boolean for
// "toggle". Absent keys take func "sine", min 0.0, max 100.0, period_s 60.0;
// numbers may be given as numeric text. Throws SimulationError.
Value simulate(const Json& sim, double t);

// A simulation record read once: the function and its parameters, or the
// error simulate() gives for it. Tags keep one so that a scan does not read
// the record again for every value.
struct SimPlan {
  enum class Func { RAMP, SINE, SQUARE, TANK, RANDOM, TOGGLE };
  Func func = Func::SINE;
  double lo = 0.0;
  double hi = 100.0;
  double period = 60.0;
  std::string error;  // not empty: the record gives no value

  static SimPlan of(const Json& sim);
  // simulate() of the record the plan was made from.
  Value at(double t) const;
};

// Monotonic seconds; the origin is arbitrary. Tests pass a clock they drive.
using Clock = std::function<double()>;
Clock steady_clock_seconds();

struct SimulatorDeviceConfig {
  std::string name;
  std::string driver = std::string(SIM_DRIVER);
  bool enabled = true;
  std::string description;

  // Keeps "name", "driver", "enabled" and "description" of a device map and
  // drops every other key. Throws DriverError (a missing name as a blank one).
  static SimulatorDeviceConfig from_dict(const Json& data);
  // The four fields in order.
  Json to_dict() const;
  // Throws DriverError "Dispositivo sem nome" or "<name>: driver do simulador
  // deve ser 'simulator'".
  void validate() const;
};

// A simulated variable as the driver sees it: the path its results are keyed
// by and a copy of its simulation record taken when the tag was built.
struct SimTag : DriverTag {
  Json sim;
  SimPlan plan;

  SimTag(std::string path, Json sim);
  // Throws DriverError for a record that is not a map, a "func" outside
  // FUNCS (compared exactly), a period that is empty or not above zero, and
  // bounds or period that are not finite.
  static std::shared_ptr<const SimTag> build(std::string path, const Json& sim);
};

class SimulatorDriver : public Driver {
 public:
  // Validates cfg (throws DriverError); the simulated time starts now.
  explicit SimulatorDriver(SimulatorDeviceConfig cfg, Clock clock = steady_clock_seconds());

  // DISABLED while the configuration is disabled, else CONNECTED when
  // started and STOPPED otherwise.
  DriverStatus status() const override;
  asio::awaitable<void> start() override;
  asio::awaitable<void> stop() override;
  // Disabled: every tag bad "Dispositivo desabilitado"; stopped: "Driver
  // parado"; else the values now, and one successful request in the stats
  // when the list is not empty.
  asio::awaitable<TagValues> read(std::vector<DriverTagPtr> tags) override;
  // Always throws DriverError "<path>: variável simulada é somente leitura".
  asio::awaitable<void> write(DriverTagPtr tag, Value value) override;
  // "name", "driver", "status", "connected", "isolated_addresses", then the
  // statistics keys.
  Json diagnostics() const override;

  static std::shared_ptr<const SimTag> build_tag(std::string path, const Json& sim);
  // The value of `tag` at `t` seconds of simulated time (now when absent),
  // doubles rounded to 4 places. Never throws: a failure is a bad value.
  // Checks neither the enabled nor the started flag.
  TagValue value_at(const SimTag& tag, std::optional<double> t = std::nullopt) const;

  const SimulatorDeviceConfig& cfg() const { return cfg_; }
  bool running() const { return running_; }
  DriverStats stats;

 private:
  SimulatorDeviceConfig cfg_;
  Clock clock_;
  bool running_ = false;
  double t0_;
};

}  // namespace ox::drivers::simulator
