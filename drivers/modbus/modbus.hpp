#pragma once
// The Modbus client driver: Modbus TCP, Modbus RTU on a serial line, and RTU
// frames over TCP. Addresses, the register codec, device settings, the driver
// and its transports.
#include "drivers/modbus/address.hpp"  // Area, ModbusAddress, parse_address
#include "drivers/modbus/codec.hpp"    // ByteOrder, DataType, decode, encode, register_count
#include "drivers/modbus/config.hpp"   // PROTOCOLS, ModbusDeviceConfig, ModbusTag
#include "drivers/modbus/driver.hpp"   // ModbusDriver, ModbusTransport
