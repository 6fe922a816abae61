#pragma once
// The serial ports of RTU devices. Every device on one port (an RS-485 line)
// goes through one transport, so one request at a time is on the line; the
// transport keeps the settings of the device it was made for, and the
// devices on a port must agree on the line settings.
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "drivers/modbus/driver.hpp"

namespace ox::drivers::modbus {

class SerialLines {
 public:
  // The port name trimmed and upper-cased: "com3 " and "COM3" are one port.
  static std::string key_of(std::string_view serial_port);

  // The transport for a "modbus_rtu" device. `others` are the other
  // registered "modbus_rtu" devices, in registry order, without the device
  // being rebuilt; only those on the same port count. When the port already
  // has a transport and another device uses it, the line settings (baudrate,
  // parity, stopbits, bytesize, in this order) must equal those the
  // transport was made with, else DriverError "<name>: <port> já é usada por
  // '<other>' com <setting> = <value>. Dispositivos na mesma porta serial
  // precisam da mesma configuração.". Otherwise a new transport takes the
  // port, replacing any earlier one.
  std::shared_ptr<ModbusTransport> transport_for(const ModbusDeviceConfig& cfg,
                                                 std::span<const ModbusDeviceConfig* const> others);

  // A device leaves the port: it stops reading, and when `port_still_used`
  // is false the port's transport is closed and forgotten.
  void release(ModbusDriver& driver, bool port_still_used);

  std::shared_ptr<ModbusTransport> find(std::string_view serial_port) const;
  std::size_t size() const { return serial_.size(); }

 private:
  std::map<std::string, std::shared_ptr<ModbusTransport>, std::less<>> serial_;
};

}  // namespace ox::drivers::modbus
