#include "drivers/mqtt/kinds.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "drivers/manager.hpp"
#include "drivers/manager_text.hpp"
#include "drivers/mqtt/driver.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers::mqtt {

namespace {

constexpr std::array<std::string_view, 4> MQTT_DATATYPES{"Float", "Int", "Bool", "String"};

const MqttDeviceConfig& mqtt_record_of(const DeviceConfig& cfg) {
  const auto* rec = cfg.record<MqttDeviceConfig>();
  if (rec == nullptr) throw DriverError(cfg.name() + ": configuração não é MQTT");
  return *rec;
}

DeviceConfig mqtt_config_of(const Json& data) {
  try {
    auto rec = MqttDeviceConfig::from_dict(data);
    // Sparkplug B host duties are not part of this build: a device that asks
    // for them is refused rather than silently left without its metrics.
    if (rec.sparkplug)
      throw DriverError(rec.name + ": Sparkplug B não está disponível nesta versão do servidor");
    Json dict = rec.to_dict();
    return DeviceConfig(std::move(dict), std::move(rec));
  } catch (const std::invalid_argument&) {
    throw DriverError("Dispositivo sem nome");
  }
}

Json clean_mqtt(const Device&, const std::string& n, const Json& d, Json out, const ValueRules& rules) {
  Json c;
  try {
    c = clean_variable(d);
  } catch (const DriverError& e) {
    refuse(n, e.what());
  }
  if (c.contains("metric")) refuse(n, "variável Sparkplug B num dispositivo com o Sparkplug B desligado");
  for (auto& [k, v] : c.items()) out[k] = v;
  const Json* dt = json::field(d, "datatype");
  Json dtype = dt && text::truthy(*dt) ? *dt : Json("Float");
  if (!dtype.is_string() || std::find(MQTT_DATATYPES.begin(), MQTT_DATATYPES.end(),
                                      dtype.get<std::string>()) == MQTT_DATATYPES.end())
    refuse(n, "tipo de dado inválido " + rules.quoted(dtype) + " (use " + joined(MQTT_DATATYPES) + ")");
  out["datatype"] = dtype;
  out["writable"] = rules.read_bool(d.contains("writable") ? d["writable"] : Json(), false);
  return out;
}

DriverTagPtr mqtt_tag_of(const Device& dev, std::string path, const Json& m) {
  const std::string dtype = m.value("datatype", std::string("Float"));
  if (auto* drv = dynamic_cast<MqttDriver*>(dev.driver.get()))
    return drv->build_tag(std::move(path), m, dtype);
  // No driver yet (validation of a definition): the record alone.
  Json c = clean_variable(m);
  auto t = std::make_shared<MqttTag>();
  t->path = std::move(path);
  t->topic = c.value("topic", std::string());
  if (c.contains("json_path")) t->json_path = parse_json_path(c["json_path"]);
  t->write_topic = c.value("write_topic", std::string());
  t->datatype = dtype;
  return t;
}

}  // namespace

void register_kinds(DriverKinds& kinds) {
  DriverKind kind;
  kind.config = mqtt_config_of;
  kind.create = [](const DeviceConfig& cfg, const DriverContext& ctx) -> std::shared_ptr<Driver> {
    return std::make_shared<MqttDriver>(mqtt_record_of(cfg), ctx.active);
  };
  kind.variable_kind = "mqtt";
  kind.display_name = "MQTT";
  kind.address_keys = {"topic", "json_path", "write_topic", "datatype"};
  kind.clean_variable = clean_mqtt;
  kind.build_tag = mqtt_tag_of;
  kind.hook_data = [](Driver& driver, std::function<void(const std::string&)> notify) {
    auto* d = dynamic_cast<MqttDriver*>(&driver);
    if (d && !d->on_data) d->on_data = std::move(notify);
  };
  kinds.set("mqtt", std::move(kind));
}

}  // namespace ox::drivers::mqtt
