#pragma once
// The Modbus client as the device registry builds it: one connection per TCP
// or RTU-over-TCP device, one shared transport per serial port for RTU.
namespace ox::drivers {
class DriverKinds;
}

namespace ox::drivers::modbus {

void register_kinds(DriverKinds& kinds);

}  // namespace ox::drivers::modbus
