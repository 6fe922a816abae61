#include "drivers/simulator/simulator.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>

#include "drivers/manager_text.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers::simulator {

namespace {

constexpr double DEFAULT_MIN = 0.0;
constexpr double DEFAULT_MAX = 100.0;
constexpr double DEFAULT_PERIOD = 60.0;

std::string funcs_text() {
  std::string out;
  for (const auto f : FUNCS) {
    if (!out.empty()) out += ", ";
    out += f;
  }
  return out;
}

bool is_func(const Json& f) {
  if (!f.is_string()) return false;
  const auto& s = f.get_ref<const std::string&>();
  for (const auto name : FUNCS) {
    if (s == name) return true;
  }
  return false;
}

// A number, a boolean (as 1 or 0) or a text holding a number; nullopt for
// anything else.
std::optional<double> as_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return text::parse_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

// A bound of the record for simulate(). Non-finite bounds are refused: a
// NaN value breaks every JSON answer that carries it and never compares
// equal, so the variable would be re-applied on every scan.
double read_param(const Json& sim, const char* key, double fallback) {
  auto it = sim.find(key);
  if (it == sim.end()) return fallback;
  const auto v = as_number(*it);
  if (!v) throw SimulationError(fmt::format("{} não é um número: {}", key, value_repr(*it)));
  if (!std::isfinite(*v)) throw SimulationError(fmt::format("{} deve ser um número finito", key));
  return *v;
}

// Floored modulo: the result lies in [0, m) for m > 0, also for negative x.
double floor_mod(double x, double m) {
  double r = std::fmod(x, m);
  if (r != 0.0 && ((r < 0.0) != (m < 0.0))) r += m;
  return r;
}

double uniform01() {
  // One generator per thread, seeded afresh every run; the loop thread is
  // the only reader in the server.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// The reference runtime's str().strip() and str().lower() of a setting.
std::string plain(const Json& v) {
  return v.is_null() ? std::string() : text::strip(value_text(v));
}

// round(v, 4) of the reference runtime. The exact decimal rounding is slow;
// when v * 10^4 lies clearly away from a halfway point the nearest integer
// k is certain, and k / 10^4 (both exact doubles) is the double nearest to
// the rounded decimal, which is what the exact rounding reads back.
double round4(double v) {
  const double scaled = v * 1e4;
  const double a = std::fabs(scaled);
  if (std::isfinite(a) && a < 0x1p52) {
    const double dist = std::fabs(a - std::floor(a) - 0.5);
    if (dist > a * 0x1p-50 + 0x1p-60) return std::nearbyint(scaled) / 1e4;
  }
  return text::round_half_even(v, 4);
}

}  // namespace

SimPlan SimPlan::of(const Json& sim) {
  SimPlan p;
  try {
    if (!sim.is_object()) throw SimulationError("registro de simulação deve ser um objeto");
    Json func = "sine";
    if (auto it = sim.find("func"); it != sim.end()) func = *it;
    p.lo = read_param(sim, "min", DEFAULT_MIN);
    p.hi = read_param(sim, "max", DEFAULT_MAX);
    p.period = read_param(sim, "period_s", DEFAULT_PERIOD);
    if (!(p.period > 0.0)) throw SimulationError("period_s deve ser maior que zero");
    static constexpr Func kFuncs[] = {Func::RAMP, Func::SINE,   Func::SQUARE,
                                      Func::TANK, Func::RANDOM, Func::TOGGLE};
    bool known = false;
    if (func.is_string()) {
      for (std::size_t i = 0; i < FUNCS.size(); ++i) {
        if (func.get_ref<const std::string&>() == FUNCS[i]) {
          p.func = kFuncs[i];
          known = true;
        }
      }
    }
    if (!known) throw SimulationError("função de simulação desconhecida: " + value_repr(func));
  } catch (const SimulationError& e) {
    p.error = e.what();
  }
  return p;
}

Value SimPlan::at(double t) const {
  if (!error.empty()) throw SimulationError(error);
  const double span = hi - lo;
  const double phase = floor_mod(t, period) / period;
  switch (func) {
    case Func::RAMP:
      return lo + span * phase;
    case Func::SINE:
      return lo + span * (0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * phase));
    case Func::SQUARE:
      return phase < 0.5 ? hi : lo;
    case Func::TANK: {
      const double level = phase < 0.7 ? phase / 0.7 : (1.0 - phase) / 0.3;
      return lo + span * level;
    }
    case Func::RANDOM:
      return lo + span * uniform01();
    case Func::TOGGLE:
      return std::fmod(std::floor(t / period), 2.0) == 0.0;
  }
  throw SimulationError("função de simulação desconhecida");
}

Value simulate(const Json& sim, double t) { return SimPlan::of(sim).at(t); }

Clock steady_clock_seconds() {
  return [] {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  };
}

SimulatorDeviceConfig SimulatorDeviceConfig::from_dict(const Json& data) {
  if (!data.is_object()) throw DriverError("dispositivo deve ser um objeto");
  // A record without a name has nothing to default to.
  if (!data.contains("name")) throw DriverError("Dispositivo sem nome");
  SimulatorDeviceConfig c;
  c.name = plain(data["name"]);
  if (auto it = data.find("driver"); it != data.end()) c.driver = plain(*it);
  if (auto it = data.find("enabled"); it != data.end()) {
    if (it->is_boolean()) {
      c.enabled = it->get<bool>();
    } else {
      // Not trimmed, and 1.0 reads "1.0": only these exact words switch on.
      const std::string w = text::lower(value_text(*it));
      c.enabled = w == "1" || w == "true" || w == "on" || w == "sim";
    }
  }
  if (auto it = data.find("description"); it != data.end()) c.description = plain(*it);
  c.validate();
  return c;
}

Json SimulatorDeviceConfig::to_dict() const {
  Json j = Json::object();
  j["name"] = name;
  j["driver"] = driver;
  j["enabled"] = enabled;
  j["description"] = description;
  return j;
}

void SimulatorDeviceConfig::validate() const {
  if (text::strip(name).empty()) throw DriverError("Dispositivo sem nome");
  if (driver != SIM_DRIVER) {
    throw DriverError(fmt::format("{}: driver do simulador deve ser '{}'", name, SIM_DRIVER));
  }
}

SimTag::SimTag(std::string p, Json s) : sim(std::move(s)), plan(SimPlan::of(sim)) {
  path = std::move(p);
}

std::shared_ptr<const SimTag> SimTag::build(std::string path, const Json& sim) {
  if (!sim.is_object() || !is_func(sim.value("func", Json()))) {
    throw DriverError(fmt::format("{}: função de simulação inválida (use {})", path, funcs_text()));
  }
  double period = DEFAULT_PERIOD;
  if (auto it = sim.find("period_s"); it != sim.end()) {
    if (!text::truthy(*it)) {
      period = 0.0;
    } else {
      const auto v = as_number(*it);
      if (!v) throw DriverError(fmt::format("{}: período deve ser um número", path));
      period = *v;
    }
  }
  if (std::isnan(period) || std::isinf(period)) {
    throw DriverError(fmt::format("{}: período deve ser um número finito", path));
  }
  if (!(period > 0.0)) throw DriverError(fmt::format("{}: período deve ser maior que zero", path));
  // A bound that is no number at all shows up as a bad value at the read;
  // one that reads as NaN or infinity is refused here.
  for (const char* key : {"min", "max"}) {
    auto it = sim.find(key);
    if (it == sim.end()) continue;
    const auto v = as_number(*it);
    if (v && !std::isfinite(*v)) {
      throw DriverError(fmt::format("{}: {} deve ser um número finito", path, key));
    }
  }
  return std::make_shared<const SimTag>(std::move(path), sim);
}

SimulatorDriver::SimulatorDriver(SimulatorDeviceConfig cfg, Clock clock)
    : cfg_(std::move(cfg)), clock_(std::move(clock)) {
  cfg_.validate();
  name = cfg_.name;
  t0_ = clock_();
}

DriverStatus SimulatorDriver::status() const {
  if (!cfg_.enabled) return DriverStatus::DISABLED;
  return running_ ? DriverStatus::CONNECTED : DriverStatus::STOPPED;
}

asio::awaitable<void> SimulatorDriver::start() {
  running_ = true;
  co_return;
}

asio::awaitable<void> SimulatorDriver::stop() {
  running_ = false;
  co_return;
}

std::shared_ptr<const SimTag> SimulatorDriver::build_tag(std::string path, const Json& sim) {
  return SimTag::build(std::move(path), sim);
}

TagValue SimulatorDriver::value_at(const SimTag& tag, std::optional<double> t) const {
  try {
    const double when = t ? *t : clock_() - t0_;
    Value v = tag.plan.at(when);
    if (auto* d = std::get_if<double>(&v)) *d = round4(*d);
    return TagValue{std::move(v), Quality::GOOD, wall_time(), std::nullopt};
  } catch (const std::exception& e) {
    return TagValue::bad(e.what());
  }
}

asio::awaitable<TagValues> SimulatorDriver::read(std::vector<DriverTagPtr> tags) {
  TagValues out;
  if (!cfg_.enabled || !running_) {
    const char* why = !cfg_.enabled ? "Dispositivo desabilitado" : "Driver parado";
    for (const auto& tag : tags) {
      if (tag) out.insert_or_assign(tag->path, TagValue::bad(why));
    }
    co_return out;
  }
  const auto began = std::chrono::steady_clock::now();
  out.reserve(tags.size());
  for (const auto& tag : tags) {
    if (!tag) continue;
    if (const auto* sim = dynamic_cast<const SimTag*>(tag.get())) {
      out.insert_or_assign(sim->path, value_at(*sim));
    } else {
      out.insert_or_assign(
          tag->path, TagValue::bad(fmt::format("{}: variável não é do simulador", tag->path)));
    }
  }
  if (!tags.empty()) {
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - began;
    stats.record_ok(elapsed.count());
  }
  co_return out;
}

asio::awaitable<void> SimulatorDriver::write(DriverTagPtr tag, Value) {
  throw DriverError(fmt::format("{}: variável simulada é somente leitura", tag ? tag->path : ""));
  co_return;
}

Json SimulatorDriver::diagnostics() const {
  Json j = Json::object();
  j["name"] = name;
  j["driver"] = cfg_.driver;
  j["status"] = std::string(to_string(status()));
  j["connected"] = running_ && cfg_.enabled;
  j["isolated_addresses"] = 0;
  const Json counts = stats.to_dict();
  for (const auto& [k, v] : counts.items()) j[k] = v;
  return j;
}

}  // namespace ox::drivers::simulator
