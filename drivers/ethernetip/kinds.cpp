#include "drivers/ethernetip/kinds.hpp"

#include <nlohmann/json.hpp>

#include "drivers/ethernetip/config.hpp"
#include "drivers/ethernetip/driver.hpp"
#include "drivers/manager.hpp"
#include "drivers/manager_text.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers::ethernetip {

namespace {

constexpr std::array<std::string_view, 4> TAG_DATATYPES{"Float", "Int", "Bool", "String"};

DeviceConfig eip_config_of(const Json& data) {
  auto rec = EipDeviceConfig::from_dict(data);
  Json dict = rec.to_dict();
  return DeviceConfig(std::move(dict), std::move(rec));
}

Json clean_eip(const Device&, const std::string& n, const Json& d, Json out, const ValueRules& rules) {
  std::string tag;
  try {
    tag = parse_tag(d.contains("tag") ? d["tag"] : Json());
  } catch (const DriverError& e) {
    refuse(n, e.message());
  }
  std::string dt = field_text(d, "datatype", "Float");
  for (auto known : TAG_DATATYPES)
    if (text::lower(known) == text::lower(dt)) dt = std::string(known);
  bool known = false;
  for (auto k : TAG_DATATYPES) known = known || k == dt;
  if (!known) refuse(n, "tipo de dado inválido " + rules.quoted(Json(dt)) + " (use " + joined(TAG_DATATYPES) + ")");
  out["tag"] = tag;
  out["datatype"] = dt;
  out["writable"] = rules.read_bool(d.contains("writable") ? d["writable"] : Json(), false);
  return out;
}

const EipDeviceConfig& eip_record_of(const DeviceConfig& cfg) {
  const auto* rec = cfg.record<EipDeviceConfig>();
  if (rec == nullptr) throw DriverError(cfg.name() + ": configuração não é EtherNet/IP");
  return *rec;
}

DriverTagPtr eip_tag_of(const Device&, std::string path, const Json& block) {
  return std::make_shared<const EipTag>(EipTag::build(std::move(path), block.contains("tag") ? block["tag"] : Json()));
}

}  // namespace

void register_kinds(DriverKinds& kinds) {
  DriverKind k;
  k.config = eip_config_of;
  k.create = [](const DeviceConfig& cfg, const DriverContext&) -> std::shared_ptr<Driver> {
    return std::make_shared<EipDriver>(eip_record_of(cfg));
  };
  k.variable_kind = "eip";
  k.display_name = "EtherNet/IP";
  k.address_keys = {"tag"};
  k.clean_variable = clean_eip;
  k.build_tag = eip_tag_of;
  kinds.set(std::string(EIP_DRIVER), std::move(k));
}

}  // namespace ox::drivers::ethernetip
