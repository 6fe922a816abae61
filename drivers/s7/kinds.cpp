#include "drivers/s7/kinds.hpp"

#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "drivers/manager_text.hpp"
#include "drivers/s7/driver.hpp"

namespace ox::drivers::s7 {

namespace {

const S7DeviceConfig& s7_record_of(const DeviceConfig& cfg) {
  const auto* rec = cfg.record<S7DeviceConfig>();
  if (rec == nullptr) throw DriverError(cfg.name() + ": configuração não é S7");
  return *rec;
}

DeviceConfig s7_config_of(const Json& data) {
  auto rec = S7DeviceConfig::from_dict(data);
  Json dict = rec.to_dict();
  return DeviceConfig(std::move(dict), std::move(rec));
}

S7Tag s7_tag(const Device& dev, std::string path, std::string_view address, const Json& s7_type) {
  if (const auto* drv = dynamic_cast<const S7Driver*>(dev.driver.get()))
    return *drv->build_tag(std::move(path), address, s7_type);
  return S7Tag::build(std::move(path), address, s7_type);
}

Json clean_s7(const Device& dev, const std::string& n, const Json& d, Json out,
              const ValueRules& rules) {
  const std::string a = field_text(d, "address");
  if (a.empty()) refuse(n, "informe o endereço S7 (ex.: DB1.DBD8, DB1.DBX0.0, MW10, I0.0)");
  const Json* ty = field(d, "s7_type");
  const S7Tag tag = s7_tag(dev, n, a, ty ? *ty : Json());
  out["address"] = tag.address.text();
  out["s7_type"] = tag.s7_type;
  // Inputs are the controller's to write: the next cycle overwrites them.
  out["writable"] = tag.address.area != Area::I &&
                    rules.read_bool(d.contains("writable") ? d["writable"] : Json(), false);
  out["datatype"] = std::string(orvantix_type(tag.s7_type));
  return out;
}

DriverTagPtr s7_tag_of(const Device& dev, std::string path, const Json& m) {
  const Json ty = m.contains("s7_type") ? m["s7_type"] : Json();
  return std::make_shared<const S7Tag>(
      s7_tag(dev, std::move(path), m.value("address", std::string()), ty));
}

}  // namespace

void register_kinds(DriverKinds& kinds) {
  DriverKind kind;
  kind.config = s7_config_of;
  kind.create = [](const DeviceConfig& cfg, const DriverContext&) -> std::shared_ptr<Driver> {
    return std::make_shared<S7Driver>(s7_record_of(cfg));
  };
  kind.variable_kind = "s7";
  kind.display_name = "S7";
  kind.address_keys = {"address", "s7_type"};
  kind.clean_variable = clean_s7;
  kind.build_tag = s7_tag_of;
  kind.writable = [](const DriverTag& tag) {
    const auto* t = dynamic_cast<const S7Tag*>(&tag);
    return !t || t->address.area != Area::I;
  };
  kinds.set(std::string(S7_DRIVER), std::move(kind));
}

}  // namespace ox::drivers::s7
