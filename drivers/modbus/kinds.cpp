#include "drivers/modbus/kinds.hpp"

#include "drivers/manager.hpp"
#include "drivers/modbus/driver.hpp"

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

}  // namespace

void register_kinds(DriverKinds& kinds) {
  for (const char* name : {"modbus_tcp", "modbus_rtu_over_tcp"}) {
    if (DriverKind* kind = kinds.find(name)) {
      kind->create = [](const DeviceConfig& cfg, const DriverContext&) -> std::shared_ptr<Driver> {
        return std::make_shared<ModbusDriver>(record_of(cfg));
      };
    }
  }
  if (DriverKind* kind = kinds.find("modbus_rtu")) {
    kind->open_port = [](const DeviceConfig& cfg) -> std::shared_ptr<SharedTransport> {
      return std::make_shared<SerialTransport>(std::make_shared<ModbusTransport>(record_of(cfg)));
    };
    kind->create_on_port = [](const DeviceConfig& cfg,
                              std::shared_ptr<SharedTransport> port) -> std::shared_ptr<Driver> {
      auto* serial = dynamic_cast<SerialTransport*>(port.get());
      if (serial == nullptr) throw DriverError(cfg.name() + ": a porta serial não é de um dispositivo Modbus");
      return std::make_shared<ModbusDriver>(record_of(cfg), serial->transport);
    };
    kind->detach = [](Driver& driver) {
      if (auto* d = dynamic_cast<ModbusDriver*>(&driver)) d->halt();
    };
  }
}

}  // namespace ox::drivers::modbus
