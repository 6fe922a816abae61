#include "orvantix/devices/variables.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "drivers/manager_text.hpp"
#include "orvantix/devices/device_io.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "orvantix/tags/model.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/devices/internal.hpp"

namespace ox::devices {

using drivers::Device;
using drivers::DeviceManager;
using drivers::DriverError;
using drivers::DriverKind;
using drivers::TagValue;
using drivers::ValueRules;
using drivers::field;
using drivers::field_text;

using tags::InvalidValue;

namespace {

// Rejected values in messages: 'text', numbers as written.
std::string lit(const Json& v) { return tags::quoted(v); }

[[noreturn]] void refuse(const std::string& name, const std::string& what) {
  throw InvalidValue(name + ": " + what);
}

// The tag model's reading of definition values, for the families' checks.
const ValueRules& value_rules() {
  static const ValueRules rules{
      .quoted = [](const Json& v) { return tags::quoted(v); },
      .parse_number = [](std::string_view t) { return tags::parse_number(t); },
      .read_bool = [](const Json& v, bool fallback) { return tags::read_bool(v, fallback); },
  };
  return rules;
}

const DriverKind* family_of(const VariableContext& ctx, const Device& dev) {
  return ctx.kinds ? ctx.kinds->find(dev.cfg.driver()) : nullptr;
}

// A variable kind as users read it: its family's name, else the kind word.
std::string kind_label(const VariableContext& ctx, std::string_view kind) {
  const DriverKind* family = ctx.kinds ? ctx.kinds->of_variables(kind) : nullptr;
  return family && !family->display_name.empty() ? family->display_name : std::string(kind);
}

std::string family_label(const DriverKind* family, const Device& dev) {
  return family && !family->display_name.empty() ? family->display_name : dev.cfg.driver();
}

}  // namespace

VariableContext VariableContext::of(const tags::TagEngine& engine) {
  VariableContext ctx;
  if (DeviceManager* devices = device_registry(engine)) {
    ctx.device = [devices](std::string_view name) { return devices->drivers().find(name); };
    ctx.kinds = &devices->kinds();
  } else {
    ctx.device = [](std::string_view) -> const Device* { return nullptr; };
  }
  for (const auto& [name, ms] : engine.scan_classes) ctx.scan_classes.push_back(name);
  ctx.default_scan_class = engine.default_scan_class();
  return ctx;
}

const DriverKind* device_family(const VariableContext& ctx, std::string_view device) {
  const Device* dev = ctx.device ? ctx.device(device) : nullptr;
  return dev && dev->driver ? family_of(ctx, *dev) : nullptr;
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

  const DriverKind* family = family_of(ctx, *dev);
  // A family that does not check its variables gets no row stored that
  // nobody checked.
  if (!family || !family->clean_variable || !family->build_tag)
    refuse(n, "variáveis de dispositivos " + family_label(family, *dev) + " não são suportadas nesta versão");
  try {
    return family->clean_variable(*dev, n, d, std::move(out), value_rules());
  } catch (const DriverError& e) {
    throw InvalidValue(e.message());
  }
}

Json merged_definition(const VariableContext& ctx, const tags::Variable& cur, const Json& change) {
  Json merged = cur.to_def();
  if (change.is_object())
    for (const auto& [k, v] : change.items()) merged[k] = v;
  if (const DriverKind* family = ctx.kinds ? ctx.kinds->of_variables(cur.type()) : nullptr)
    for (const std::string& k : family->fixed_keys) merged.erase(k);
  return merged;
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
  // clean_variable found the device and its family, or refused.
  const Device& dev = *ctx.device(device);
  const DriverKind& family = *family_of(ctx, dev);
  Json address = Json::object();
  for (const std::string& k : family.address_keys)
    if (auto it = c.find(k); it != c.end() && !it->is_null()) address[k] = *it;
  if (Json* block = var->block(family.variable_kind)) *block = address;
  var->writable = c.value("writable", false);
  if (var->writable && family.writable) {
    try {
      if (!family.writable(*family.build_tag(dev, var->default_path(), address))) var->writable = false;
    } catch (const DriverError&) {
      // The row passed the same build in clean_variable; nothing to add.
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
  const DriverKind* family = family_of(ctx, *dev);
  const std::string var_kind = var.type();
  if (!family || var_kind != family->variable_kind)
    throw DriverError(var.name + ": variável " + kind_label(ctx, var_kind) + " num dispositivo " +
                      family_label(family, *dev));
  const std::string path = var.default_path();
  if (!family->build_tag)
    throw DriverError(path + ": driver " + family_label(family, *dev) + " indisponível nesta versão");
  auto binding = std::make_shared<DriverBinding>();
  binding->driver = dev->driver;
  binding->tag = family->build_tag(*dev, path, var.address());
  var._drv = binding;
  return *binding;
}

tags::ReadResult to_read_result(const TagValue& v) {
  tags::ReadResult r;
  r.value = drivers::to_json(v.value);
  r.quality = v.quality == drivers::Quality::GOOD  ? tags::Quality::GOOD
              : v.quality == drivers::Quality::BAD ? tags::Quality::BAD
                                                   : tags::Quality::UNCERTAIN;
  r.timestamp = v.timestamp;
  r.error = v.error;
  return r;
}

void initial_read(tags::TagEngine& engine, const VariableContext& ctx,
                  const tags::VariablePtr& var) {
  const Device* dev = ctx.device ? ctx.device(var->device) : nullptr;
  if (!dev || !dev->driver || !dev->cfg.enabled()) return;
  const DriverKind* family = family_of(ctx, *dev);
  if (!family || !family->first_value || var->type() != family->variable_kind) return;
  const DriverBinding* binding = nullptr;
  try {
    binding = &resolve_var(ctx, *var);
  } catch (const DriverError&) {
    return;
  }
  if (auto value = family->first_value(*binding->driver, *binding->tag, engine.uptime_s()))
    engine.apply_var(var, to_read_result(*value), false);
}

void load_variables(tags::TagEngine& engine) {
  DeviceManager* devices = device_registry(engine);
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
      if (!engine.variables().add(var)) {
        logger().error("variável repetida ignorada: {}/{}", var->device, var->name);
        continue;
      }
      initial_read(engine, ctx, var);
    }
  }
}

}  // namespace ox::devices
