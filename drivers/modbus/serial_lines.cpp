#include "drivers/modbus/serial_lines.hpp"

#include <fmt/format.h>

#include <vector>

#include "orvantix/base/text.hpp"

namespace ox::drivers::modbus {

std::string SerialLines::key_of(std::string_view serial_port) {
  return text::upper(text::strip(serial_port));
}

std::shared_ptr<ModbusTransport> SerialLines::transport_for(
    const ModbusDeviceConfig& cfg, std::span<const ModbusDeviceConfig* const> others) {
  const std::string key = key_of(cfg.serial_port);
  std::vector<const ModbusDeviceConfig*> users;
  for (const auto* o : others) {
    if (o != nullptr && o->driver == "modbus_rtu" && key_of(o->serial_port) == key)
      users.push_back(o);
  }
  auto held = serial_.find(key);
  if (held != serial_.end() && !users.empty()) {
    const ModbusDeviceConfig& line = held->second->cfg;
    struct Setting {
      const char* name;
      std::string theirs;
      bool same;
    };
    const Setting settings[] = {
        {"baudrate", std::to_string(line.baudrate), cfg.baudrate == line.baudrate},
        {"parity", line.parity, cfg.parity == line.parity},
        {"stopbits", std::to_string(line.stopbits), cfg.stopbits == line.stopbits},
        {"bytesize", std::to_string(line.bytesize), cfg.bytesize == line.bytesize},
    };
    for (const auto& s : settings) {
      if (!s.same) {
        throw DriverError(
            fmt::format("{}: {} já é usada por '{}' com {} = {}. Dispositivos na mesma porta "
                        "serial precisam da mesma "
                        "configuração.",
                        cfg.name, cfg.serial_port, users.front()->name, s.name, s.theirs));
      }
    }
    return held->second;
  }
  auto fresh = std::make_shared<ModbusTransport>(cfg);
  serial_.insert_or_assign(key, fresh);
  return fresh;
}

void SerialLines::release(ModbusDriver& driver, bool port_still_used) {
  driver.halt();
  if (port_still_used) return;
  const auto it = serial_.find(key_of(driver.cfg.serial_port));
  if (it == serial_.end()) return;
  it->second->close();
  serial_.erase(it);
}

std::shared_ptr<ModbusTransport> SerialLines::find(std::string_view serial_port) const {
  const auto it = serial_.find(key_of(serial_port));
  return it == serial_.end() ? nullptr : it->second;
}

}  // namespace ox::drivers::modbus
