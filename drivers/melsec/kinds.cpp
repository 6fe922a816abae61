#include "drivers/melsec/kinds.hpp"

#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "drivers/manager_text.hpp"
#include "drivers/melsec/driver.hpp"

namespace ox::drivers::melsec {

namespace {

const MelsecDeviceConfig& melsec_record_of(const DeviceConfig& cfg) {
  const auto* rec = cfg.record<MelsecDeviceConfig>();
  if (rec == nullptr) throw DriverError(cfg.name() + ": configuração não é MELSEC");
  return *rec;
}

DeviceConfig melsec_config_of(const Json& data) {
  auto rec = MelsecDeviceConfig::from_dict(data);
  Json dict = rec.to_dict();
  return DeviceConfig(std::move(dict), std::move(rec));
}

const Json& melsec_field_or_null(const Json& d, const char* key) {
  static const Json none;
  auto it = d.find(key);
  return it == d.end() ? none : *it;
}

// The variable as the device's driver reads it: the controller family of the
// device decides the number base of the address.
McTag melsec_tag(const Device& dev, std::string path, const Json& d) {
  const Json& address = melsec_field_or_null(d, "address");
  const Json& type = melsec_field_or_null(d, "mc_type");
  const Json& length = melsec_field_or_null(d, "length");
  if (const auto* drv = dynamic_cast<const MelsecDriver*>(dev.driver.get()))
    return *drv->build_tag(std::move(path), address, type, length);
  return McTag::build(std::move(path), address, type, length, melsec_record_of(dev.cfg).plc_type);
}

Json clean_melsec(const Device& dev, const std::string& n, const Json& d, Json out,
                  const ValueRules& rules) {
  const McTag tag = melsec_tag(dev, n, d);
  out["address"] = tag.address.text;
  out["mc_type"] = tag.mc_type;
  if (tag.mc_type == "String") out["length"] = tag.length;
  // Inputs belong to the controller: they cannot be written at all.
  const bool input = tag.address.device == "X" || tag.address.device == "DX";
  out["writable"] = !input && rules.read_bool(d.contains("writable") ? d["writable"] : Json(), false);
  out["datatype"] = std::string(datatype_of(tag.mc_type));
  return out;
}

DriverTagPtr melsec_tag_of(const Device& dev, std::string path, const Json& m) {
  return std::make_shared<const McTag>(melsec_tag(dev, std::move(path), m));
}

}  // namespace

void register_kinds(DriverKinds& kinds) {
  DriverKind kind;
  kind.config = melsec_config_of;
  kind.create = [](const DeviceConfig& cfg, const DriverContext&) -> std::shared_ptr<Driver> {
    return std::make_shared<MelsecDriver>(melsec_record_of(cfg));
  };
  kind.variable_kind = "melsec";
  kind.display_name = "MELSEC";
  kind.address_keys = {"address", "mc_type", "length"};
  kind.clean_variable = clean_melsec;
  kind.build_tag = melsec_tag_of;
  kind.writable = [](const DriverTag& tag) {
    const auto* t = dynamic_cast<const McTag*>(&tag);
    return !t || (t->address.device != "X" && t->address.device != "DX");
  };
  kinds.set(std::string(MELSEC_DRIVER), std::move(kind));
}

}  // namespace ox::drivers::melsec
