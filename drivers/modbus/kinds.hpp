#pragma once
// The Modbus client as the device registry builds it (one connection per TCP
// or RTU-over-TCP device, one shared transport per serial port for RTU), and
// the rules of Modbus variables: address, register type, byte order, unit.
#include <string>
#include <string_view>

namespace ox::drivers {
class DriverKinds;
}

namespace ox::drivers::modbus {

// Registers "modbus_tcp", "modbus_rtu" and "modbus_rtu_over_tcp".
void register_kinds(DriverKinds& kinds);

// The tag datatype of a Modbus data type: "Bool" for exactly "bool", "Float"
// for a type beginning with "float", else "Int".
std::string variable_datatype(std::string_view data_type);

}  // namespace ox::drivers::modbus
