#include "drivers/simulator/kinds.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "drivers/simulator/simulator.hpp"
#include "drivers/manager_text.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers::simulator {

namespace {

constexpr std::array<std::string_view, 3> SIM_DATATYPES{"Float", "Int", "Bool"};

// A real number of a simulation field: a text with "," read as ".", a
// number, a boolean as 1 or 0. Values that are not finite are refused:
// they would make the simulation give NaN forever and the devices file
// unreadable to other JSON readers.
std::optional<double> sim_number(const Json& v, const ValueRules& rules) {
  std::optional<double> x;
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    std::replace(s.begin(), s.end(), ',', '.');
    x = rules.parse_number(text::strip(s));
  } else if (v.is_boolean()) {
    x = v.get<bool>() ? 1.0 : 0.0;
  } else if (v.is_number()) {
    x = v.get<double>();
  }
  if (x && !std::isfinite(*x)) return std::nullopt;
  return x;
}

Json clean_sim(const std::string& n, const Json& d, Json out, const ValueRules& rules) {
  auto lit = [&rules](const Json& v) { return rules.quoted(v); };
  std::string func;
  if (const Json* f = field(d, "func"); f && text::truthy(*f))
    func = text::lower(text::strip(json::py_str(*f)));
  if (std::find(FUNCS.begin(), FUNCS.end(), func) == FUNCS.end())
    refuse(n, "função de simulação inválida " + lit(func) + " (use " + joined(FUNCS) + ")");
  out["func"] = func;
  for (const char* key : {"min", "max", "period_s"}) {
    const Json* v = field(d, key);
    if (!v || (v->is_string() && v->get_ref<const std::string&>().empty())) continue;
    auto x = sim_number(*v, rules);
    if (!x) refuse(n, std::string(key) + " inválido " + lit(*v));
    out[key] = *x;
  }
  if (out.contains("period_s") && out["period_s"].get<double>() <= 0)
    refuse(n, "o período deve ser maior que zero");
  const Json* dt = field(d, "datatype");
  Json dtype = dt && text::truthy(*dt) ? *dt : Json(func == "toggle" ? "Bool" : "Float");
  if (!dtype.is_string() || std::find(SIM_DATATYPES.begin(), SIM_DATATYPES.end(),
                                      dtype.get<std::string>()) == SIM_DATATYPES.end())
    refuse(n, "tipo de dado inválido " + lit(dtype) + " (use " + joined(SIM_DATATYPES) + ")");
  out["datatype"] = func == "toggle" ? std::string("Bool") : dtype.get<std::string>();
  return out;
}

}  // namespace

void register_kinds(DriverKinds& kinds, std::function<double()> clock) {
  DriverKind sim;
  sim.config = [](const Json& data) {
    auto rec = SimulatorDeviceConfig::from_dict(data);
    Json dict = rec.to_dict();
    return DeviceConfig(std::move(dict), std::move(rec));
  };
  sim.create = [clock](const DeviceConfig& cfg, const DriverContext&) -> std::shared_ptr<Driver> {
    const auto* rec = cfg.record<SimulatorDeviceConfig>();
    if (!rec) throw DriverError(cfg.name() + ": configuração não é do simulador");
    return std::make_shared<SimulatorDriver>(*rec, clock ? clock : steady_clock_seconds());
  };
  sim.variable_kind = "sim";
  sim.display_name = "Simulador";
  sim.address_keys = {"func", "min", "max", "period_s"};
  // A simulated variable stays one: an edit cannot give it a register
  // address or make it writable.
  sim.fixed_keys = {"address", "data_type", "byte_order", "unit_id", "writable"};
  sim.clean_variable = [](const Device&, const std::string& name, const Json& d, Json out,
                          const ValueRules& rules) { return clean_sim(name, d, std::move(out), rules); };
  sim.build_tag = [](const Device&, std::string path, const Json& address) -> DriverTagPtr {
    return SimulatorDriver::build_tag(std::move(path), address);
  };
  // A simulated value exists from the start: the variable shows the value of
  // the device's clock now instead of waiting for its first scan.
  sim.first_value = [](const Driver& driver, const DriverTag& tag,
                       double uptime_s) -> std::optional<TagValue> {
    const auto* drv = dynamic_cast<const SimulatorDriver*>(&driver);
    const auto* st = dynamic_cast<const SimTag*>(&tag);
    if (!drv || !st) return std::nullopt;
    return drv->value_at(*st, uptime_s);
  };
  kinds.set(std::string(SIM_DRIVER), std::move(sim));
}

}  // namespace ox::drivers::simulator
