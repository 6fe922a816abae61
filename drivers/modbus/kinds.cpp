#include "drivers/modbus/kinds.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "drivers/manager.hpp"
#include "drivers/modbus/driver.hpp"
#include "drivers/manager_text.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"

namespace ox::drivers::modbus {

namespace {

// The transport of one serial port, as the registry holds it for the
// devices of that port.
class SerialTransport final : public SharedTransport {
 public:
  explicit SerialTransport(std::shared_ptr<ModbusTransport> t) : transport(std::move(t)) {}
  void close() override { transport->close(); }
  std::shared_ptr<ModbusTransport> transport;
};

const ModbusDeviceConfig& record_of(const DeviceConfig& cfg) {
  const auto* rec = cfg.record<ModbusDeviceConfig>();
  if (rec == nullptr) throw DriverError(cfg.name() + ": configuração não é Modbus");
  return *rec;
}

DeviceConfig config_of(const Json& data) {
  try {
    auto rec = ModbusDeviceConfig::from_dict(data);
    Json dict = rec.to_dict();
    return DeviceConfig(std::move(dict), std::move(rec));
  } catch (const std::invalid_argument&) {
    // The Modbus record has no default for the name.
    throw DriverError("Dispositivo sem nome");
  }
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
  const auto* rec = dev.cfg.record<ModbusDeviceConfig>();
  return rec && rec->zero_based;
}

// The Modbus tag of a variable as the device's driver builds it.
ModbusTag modbus_tag(const Device& dev, std::string path, std::string_view address,
                     std::string_view data_type, std::string_view byte_order,
                     std::optional<std::int64_t> unit_id) {
  if (const auto* drv = dynamic_cast<const ModbusDriver*>(dev.driver.get()))
    return *drv->build_tag(std::move(path), address, data_type, byte_order, unit_id);
  return ModbusTag::build(std::move(path), address, data_type, byte_order, unit_id, zero_based(dev));
}

Json clean_modbus(const Device& dev, const std::string& n, const Json& d, Json out,
                  const ValueRules& rules) {
  auto lit = [&rules](const Json& v) { return rules.quoted(v); };
  const std::string a = text::upper(field_text(d, "address"));
  if (a.empty()) refuse(n, "informe o endereço Modbus (ex.: HR1, 40001, IR5, C1, DI1, HR10.3)");
  const std::string ty = text::lower(field_text(d, "data_type", "uint16"));
  std::vector<std::string> types;
  for (auto t : DATA_TYPES) types.emplace_back(to_string(t));
  if (std::find(types.begin(), types.end(), ty) == types.end())
    refuse(n, "tipo Modbus inválido " + lit(ty) + " (" + joined(types) + ")");
  const std::string o = text::upper(field_text(d, "byte_order", "ABCD"));
  std::vector<std::string> orders;
  for (auto b : BYTE_ORDERS) orders.emplace_back(to_string(b));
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
  const ModbusTag tag = modbus_tag(dev, n, a, ty, o, unit);
  out["address"] = zero_based(dev) ? tag.address.prefixed(true) : tag.address.modicon();
  out["writable"] = rules.read_bool(d.contains("writable") ? d["writable"] : Json(), false);
  out["datatype"] = variable_datatype(ty);
  return out;
}

DriverTagPtr tag_of(const Device& dev, std::string path, const Json& m) {
  std::optional<std::int64_t> unit;
  if (auto it = m.find("unit_id"); it != m.end() && it->is_number_integer())
    unit = it->get<std::int64_t>();
  return std::make_shared<const ModbusTag>(modbus_tag(dev, std::move(path), m.value("address", std::string()),
                                                      m.value("data_type", std::string("uint16")),
                                                      m.value("byte_order", std::string("ABCD")), unit));
}

}  // namespace

std::string variable_datatype(std::string_view data_type) {
  if (data_type == "bool") return "Bool";
  if (data_type.starts_with("float")) return "Float";
  return "Int";
}

void register_kinds(DriverKinds& kinds) {
  DriverKind base;
  base.config = config_of;
  base.variable_kind = "modbus";
  base.display_name = "Modbus";
  base.address_keys = {"address", "data_type", "byte_order", "unit_id"};
  base.clean_variable = clean_modbus;
  base.build_tag = tag_of;
  // Inputs and input registers cannot be written, whatever the row says.
  base.writable = [](const DriverTag& tag) {
    const auto* mt = dynamic_cast<const ModbusTag*>(&tag);
    return !mt || writable(mt->address.area);
  };

  for (const char* name : {"modbus_tcp", "modbus_rtu_over_tcp"}) {
    DriverKind kind = base;
    kind.create = [](const DeviceConfig& cfg, const DriverContext&) -> std::shared_ptr<Driver> {
      return std::make_shared<ModbusDriver>(record_of(cfg));
    };
    kinds.set(name, std::move(kind));
  }
  DriverKind rtu = base;
  rtu.open_port = [](const DeviceConfig& cfg) -> std::shared_ptr<SharedTransport> {
    return std::make_shared<SerialTransport>(std::make_shared<ModbusTransport>(record_of(cfg)));
  };
  rtu.create_on_port = [](const DeviceConfig& cfg,
                          std::shared_ptr<SharedTransport> port) -> std::shared_ptr<Driver> {
    auto* serial = dynamic_cast<SerialTransport*>(port.get());
    if (serial == nullptr) throw DriverError(cfg.name() + ": a porta serial não é de um dispositivo Modbus");
    return std::make_shared<ModbusDriver>(record_of(cfg), serial->transport);
  };
  rtu.detach = [](Driver& driver) {
    if (auto* d = dynamic_cast<ModbusDriver*>(&driver)) d->halt();
  };
  kinds.set("modbus_rtu", std::move(rtu));
}

}  // namespace ox::drivers::modbus
