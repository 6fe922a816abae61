#include "orvantix/devices/variables.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "drivers/modbus/address.hpp"
#include "drivers/modbus/codec.hpp"
#include "drivers/modbus/config.hpp"
#include "drivers/modbus/driver.hpp"
#include "drivers/simulator/simulator.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/model.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers {

using tags::InvalidValue;

namespace {

log::Logger& logger() { return log::get("orvantix.tags"); }

// Rejected values in messages: 'text', numbers as written.
std::string lit(const Json& v) { return tags::quoted(v); }

constexpr std::array<std::string_view, 3> SIM_DATATYPES{"Float", "Int", "Bool"};

template <class List>
std::string joined(const List& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// The text of a field: absent or false values give `fallback`, anything
// else its printed form, trimmed.
std::string field_text(const Json& d, const char* key, std::string_view fallback = "") {
  auto it = d.find(key);
  if (it == d.end() || !text::truthy(*it)) return std::string(fallback);
  return text::strip(json::py_str(*it));
}

const Json* field(const Json& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() || it->is_null() ? nullptr : &*it;
}

[[noreturn]] void refuse(const std::string& name, const std::string& what) {
  throw InvalidValue(name + ": " + what);
}

// A real number of a simulation field: a text with "," read as ".", a
// number, a boolean as 1 or 0. Values that are not finite are refused:
// they would make the simulation give NaN forever and the devices file
// unreadable to other JSON readers.
std::optional<double> sim_number(const Json& v) {
  std::optional<double> x;
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    std::replace(s.begin(), s.end(), ',', '.');
    x = tags::parse_number(text::strip(s));
  } else if (v.is_boolean()) {
    x = v.get<bool>() ? 1.0 : 0.0;
  } else if (v.is_number()) {
    x = v.get<double>();
  }
  if (x && !std::isfinite(*x)) return std::nullopt;
  return x;
}

// A whole number of `unit_id`: whole-number text (blanks around allowed), a
// real cut toward zero, a boolean as 1 or 0.
std::optional<std::int64_t> whole_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double x = v.get<double>();
    if (!std::isfinite(x) || std::fabs(x) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(x));
  }
  if (!v.is_string()) return std::nullopt;
  std::string s = text::strip(v.get<std::string>());
  if (s.empty()) return std::nullopt;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size() || s.size() > 19) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  return std::stoll(s);
}

bool zero_based(const Device& dev) {
  const auto* rec = dev.cfg.record<modbus::ModbusDeviceConfig>();
  return rec && rec->zero_based;
}

// The Modbus tag of a variable as the device's driver builds it.
modbus::ModbusTag modbus_tag(const Device& dev, std::string path, std::string_view address,
                             std::string_view data_type, std::string_view byte_order,
                             std::optional<std::int64_t> unit_id) {
  if (const auto* drv = dynamic_cast<const modbus::ModbusDriver*>(dev.driver.get()))
    return *drv->build_tag(std::move(path), address, data_type, byte_order, unit_id);
  return modbus::ModbusTag::build(std::move(path), address, data_type, byte_order, unit_id,
                                  zero_based(dev));
}

Json clean_sim(const std::string& n, const Json& d, Json out) {
  const std::string func = text::lower(field_text(d, "func"));
  if (std::find(simulator::FUNCS.begin(), simulator::FUNCS.end(), func) == simulator::FUNCS.end())
    refuse(n, "função de simulação inválida " + lit(func) + " (use " + joined(simulator::FUNCS) +
                  ")");
  out["func"] = func;
  for (const char* key : {"min", "max", "period_s"}) {
    const Json* v = field(d, key);
    if (!v || (v->is_string() && v->get_ref<const std::string&>().empty())) continue;
    auto x = sim_number(*v);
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

Json clean_modbus(const std::string& n, const Json& d, const Device& dev, Json out) {
  const std::string a = text::upper(field_text(d, "address"));
  if (a.empty()) refuse(n, "informe o endereço Modbus (ex.: HR1, 40001, IR5, C1, DI1, HR10.3)");
  const std::string ty = text::lower(field_text(d, "data_type", "uint16"));
  std::vector<std::string> types;
  for (auto t : modbus::DATA_TYPES) types.emplace_back(modbus::to_string(t));
  if (std::find(types.begin(), types.end(), ty) == types.end())
    refuse(n, "tipo Modbus inválido " + lit(ty) + " (" + joined(types) + ")");
  const std::string o = text::upper(field_text(d, "byte_order", "ABCD"));
  std::vector<std::string> orders;
  for (auto b : modbus::BYTE_ORDERS) orders.emplace_back(modbus::to_string(b));
  if (std::find(orders.begin(), orders.end(), o) == orders.end())
    refuse(n, "ordem dos bytes inválida " + lit(o) + " (" + joined(orders) + ")");
  out["address"] = a;
  out["data_type"] = ty;
  out["byte_order"] = o;
  std::optional<std::int64_t> unit;
  if (const Json* u = field(d, "unit_id");
      u && !(u->is_string() && u->get_ref<const std::string&>().empty())) {
    unit = whole_number(*u);
    if (!unit) refuse(n, "Unit ID inválido " + lit(*u));
    out["unit_id"] = *unit;
  }
  std::optional<modbus::ModbusTag> tag;
  try {
    tag.emplace(modbus_tag(dev, n, a, ty, o, unit));
  } catch (const DriverError& e) {
    throw InvalidValue(e.message());
  }
  out["address"] = zero_based(dev) ? tag->address.prefixed(true) : tag->address.modicon();
  out["writable"] = tags::read_bool(d.contains("writable") ? d["writable"] : Json(), false);
  out["datatype"] = modbus_datatype(ty);
  return out;
}

}  // namespace

VariableContext VariableContext::of(const tags::TagEngine& engine) {
  VariableContext ctx;
  if (DeviceManager* devices = engine.devices)
    ctx.device = [devices](std::string_view name) { return devices->drivers().find(name); };
  else
    ctx.device = [](std::string_view) -> const Device* { return nullptr; };
  for (const auto& [name, ms] : engine.scan_classes) ctx.scan_classes.push_back(name);
  ctx.default_scan_class = engine.default_scan_class();
  return ctx;
}

std::string_view variable_kind(std::string_view driver_name) {
  if (driver_name == SIM_DRIVER) return "sim";
  if (driver_name == OPCUA_DRIVER) return "opcua";
  if (driver_name == S7_DRIVER) return "s7";
  if (driver_name == EIP_DRIVER) return "eip";
  if (driver_name == MQTT_DRIVER) return "mqtt";
  if (driver_name == MELSEC_DRIVER) return "melsec";
  return "modbus";
}

std::string_view kind_display_name(std::string_view kind) {
  if (kind == "sim") return "Simulador";
  if (kind == "opcua") return "OPC-UA";
  if (kind == "s7") return "Siemens S7";
  if (kind == "eip") return "EtherNet/IP";
  if (kind == "mqtt") return "MQTT";
  if (kind == "melsec") return "Mitsubishi";
  return "Modbus";
}

std::string modbus_datatype(std::string_view data_type) {
  if (data_type == "bool") return "Bool";
  if (data_type.starts_with("float")) return "Float";
  return "Int";
}

bool is_sim(const VariableContext& ctx, std::string_view device) {
  const Device* dev = ctx.device ? ctx.device(device) : nullptr;
  return dev && dev->driver && dev->cfg.driver() == SIM_DRIVER;
}

Json clean_variable(const VariableContext& ctx, std::string_view device, const Json& d) {
  const Device* dev = ctx.device ? ctx.device(device) : nullptr;
  if (!dev || !dev->driver)
    throw tags::TagError("not_found", "dispositivo não encontrado: " + std::string(device));
  if (!d.is_object()) throw InvalidValue("variável deve ser um objeto");
  const Json* name_v = field(d, "name");
  const std::string n =
      name_v && text::truthy(*name_v) ? tags::normalize_rel(json::py_str(*name_v)) : std::string();
  if (n.empty()) throw InvalidValue("variável sem nome");
  if (!tags::path_re_match(n))
    throw InvalidValue("nome de variável inválido: " + lit(n) +
                       " (letras, números, _ - . espaço e / para pastas)");
  std::string scan = field_text(d, "scan_class");
  if (scan.empty()) scan = ctx.default_scan_class;
  if (std::find(ctx.scan_classes.begin(), ctx.scan_classes.end(), scan) == ctx.scan_classes.end())
    refuse(n, "Device Update Rate " + lit(scan) + " não existe");
  Json out = Json::object();
  out["name"] = n;
  out["scan_class"] = scan;
  if (std::string desc = field_text(d, "description"); !desc.empty()) out["description"] = desc;

  const std::string kind = dev->cfg.driver();
  if (kind == SIM_DRIVER) return clean_sim(n, d, std::move(out));
  if (variable_kind(kind) == "modbus") return clean_modbus(n, d, *dev, std::move(out));
  // The other families have no driver in this build, so the registry holds
  // no such device; refuse rather than store a row nobody checked.
  refuse(n, "variáveis de dispositivos " + std::string(kind_display_name(variable_kind(kind))) +
                " não são suportadas nesta versão");
}

tags::VariablePtr build_variable(const VariableContext& ctx, std::string_view device,
                                 const Json& d) {
  const Json c = clean_variable(ctx, device, d);
  auto var = std::make_shared<tags::Variable>();
  var->device = std::string(device);
  var->name = c["name"].get<std::string>();
  var->datatype = c["datatype"].get<std::string>();
  var->scan_class = c["scan_class"].get<std::string>();
  var->description = c.value("description", std::string());
  auto block = [&c](std::initializer_list<const char*> keys) {
    Json b = Json::object();
    for (const char* k : keys)
      if (auto it = c.find(k); it != c.end() && !it->is_null()) b[k] = *it;
    return b;
  };
  const bool writable = c.value("writable", false);
  if (c.contains("func")) {
    var->sim = block({"func", "min", "max", "period_s"});
    return var;
  }
  var->writable = writable;
  if (c.contains("node_id")) {
    var->opcua = block({"node_id", "index"});
  } else if (c.contains("s7_type")) {
    var->s7 = block({"address", "s7_type"});
  } else if (c.contains("tag")) {
    var->eip = block({"tag"});
  } else if (c.contains("mc_type")) {
    var->melsec = block({"address", "mc_type", "length"});
  } else if (c.contains("topic") || c.contains("metric")) {
    var->mqtt = block({"topic", "json_path", "write_topic", "sp_node", "metric"});
  } else {
    var->modbus = block({"address", "data_type", "byte_order", "unit_id"});
    // Inputs and input registers cannot be written, whatever the row says.
    if (const Device* dev = ctx.device(device)) {
      try {
        std::optional<std::int64_t> unit;
        if (var->modbus.contains("unit_id")) unit = var->modbus["unit_id"].get<std::int64_t>();
        auto tag = modbus_tag(*dev, var->default_path(), c["address"].get<std::string>(),
                              c["data_type"].get<std::string>(), c["byte_order"].get<std::string>(),
                              unit);
        if (!modbus::writable(tag.address.area)) var->writable = false;
      } catch (const DriverError&) {
        // The row passed the same build in clean_variable; nothing to add.
      }
    }
  }
  return var;
}

const DriverBinding& resolve_var(const VariableContext& ctx, tags::Variable& var) {
  const Device* dev = ctx.device ? ctx.device(var.device) : nullptr;
  if (!dev || !dev->driver) {
    var._drv.reset();
    throw DriverError("dispositivo '" + var.device + "' não existe");
  }
  if (auto* cached = static_cast<DriverBinding*>(var._drv.get());
      cached && cached->driver.get() == dev->driver.get())
    return *cached;
  const std::string_view dev_kind = variable_kind(dev->cfg.driver());
  const std::string var_kind = var.type();
  if (var_kind != dev_kind)
    throw DriverError(var.name + ": variável " + std::string(kind_display_name(var_kind)) +
                      " num dispositivo " + std::string(kind_display_name(dev_kind)));
  auto binding = std::make_shared<DriverBinding>();
  binding->driver = dev->driver;
  const std::string path = var.default_path();
  if (var_kind == "sim") {
    binding->tag = simulator::SimulatorDriver::build_tag(path, var.sim);
  } else if (var_kind == "modbus") {
    const Json& m = var.modbus;
    std::optional<std::int64_t> unit;
    if (auto it = m.find("unit_id"); it != m.end() && it->is_number_integer())
      unit = it->get<std::int64_t>();
    binding->tag = std::make_shared<const modbus::ModbusTag>(
        modbus_tag(*dev, path, m.value("address", std::string()),
                   m.value("data_type", std::string("uint16")),
                   m.value("byte_order", std::string("ABCD")), unit));
  } else {
    throw DriverError(path + ": driver " + std::string(kind_display_name(var_kind)) +
                      " indisponível nesta versão");
  }
  var._drv = binding;
  return *binding;
}

tags::ReadResult to_read_result(const TagValue& v) {
  tags::ReadResult r;
  r.value = to_json(v.value);
  r.quality = v.quality == Quality::GOOD  ? tags::Quality::GOOD
              : v.quality == Quality::BAD ? tags::Quality::BAD
                                          : tags::Quality::UNCERTAIN;
  r.timestamp = v.timestamp;
  r.error = v.error;
  return r;
}

void initial_read(tags::TagEngine& engine, const VariableContext& ctx,
                  const tags::VariablePtr& var) {
  const Device* dev = ctx.device ? ctx.device(var->device) : nullptr;
  if (!dev || !dev->driver || var->sim.is_null() || !dev->cfg.enabled()) return;
  const auto* sim = dynamic_cast<const simulator::SimulatorDriver*>(dev->driver.get());
  if (!sim) return;
  const DriverBinding* binding = nullptr;
  try {
    binding = &resolve_var(ctx, *var);
  } catch (const DriverError&) {
    return;
  }
  const auto* tag = dynamic_cast<const simulator::SimTag*>(binding->tag.get());
  if (!tag) return;
  engine.apply_var(var, to_read_result(sim->value_at(*tag, engine.uptime_s())), false);
}

void load_variables(tags::TagEngine& engine) {
  DeviceManager* devices = engine.devices;
  if (!devices) return;
  const VariableContext ctx = VariableContext::of(engine);
  for (const Device& dev : devices->drivers()) {
    if (!dev.driver) continue;
    const Json& rows = devices->variables(dev.name);
    if (!rows.is_array()) continue;
    for (const Json& row : rows) {
      tags::VariablePtr var;
      try {
        var = build_variable(ctx, dev.name, row);
      } catch (const std::invalid_argument& e) {
        logger().error("variável ignorada em {}: {}", dev.name, e.what());
        continue;
      }
      const tags::VariableKey key{var->device, var->name};
      if (engine.variables.contains(key)) {
        logger().error("variável repetida ignorada: {}/{}", var->device, var->name);
        continue;
      }
      engine.variables.set(key, var);
      initial_read(engine, ctx, var);
    }
  }
}

void attach_devices(tags::TagEngine& engine, DeviceManager& devices) {
  engine.devices = &devices;
  engine.load_variables = [&engine] { load_variables(engine); };
  engine.has_device = [&devices](const std::string& name) { return devices.drivers().contains(name); };
  engine.store_device_vars = [&devices](const std::string& name, const Json& rows) {
    devices.set_variables(name, rows);
  };
}

}  // namespace ox::drivers
