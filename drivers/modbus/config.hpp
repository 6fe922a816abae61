#pragma once
// The settings of one Modbus device (TCP, serial RTU, or RTU frames over TCP)
// as kept in the device list file, and the driver's record of one variable.
#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "drivers/base.hpp"
#include "drivers/modbus/address.hpp"
#include "drivers/modbus/codec.hpp"

namespace ox::drivers::modbus {

inline constexpr std::array<std::string_view, 3> PROTOCOLS{"modbus_tcp", "modbus_rtu",
                                                           "modbus_rtu_over_tcp"};

struct ModbusDeviceConfig {
  std::string name;
  std::string driver = "modbus_tcp";
  bool enabled = true;
  std::string description;
  std::string host;
  std::int64_t port = 502;
  std::string serial_port;
  std::int64_t baudrate = 19200;
  std::string parity = "N";
  std::int64_t stopbits = 1;
  std::int64_t bytesize = 8;
  std::int64_t unit_id = 1;
  double timeout = 1.0;  // seconds
  std::int64_t retries = 1;
  double reconnect_delay = 5.0;  // seconds
  bool zero_based = false;
  std::int64_t max_registers = 120;
  std::int64_t max_bits = 2000;
  std::int64_t max_gap = 10;
  bool write_single_fc16 = false;
  std::int64_t request_delay_ms = 0;
  std::int64_t connections = 1;

  // A device object of the device file, without its variables. Unknown keys,
  // values that do not convert and invalid settings throw DriverError; a
  // map without "name" throws std::invalid_argument.
  static ModbusDeviceConfig from_dict(const Json& data);
  // All 22 settings in field order.
  Json to_dict() const;
  // Throws DriverError "<name>: ..." at the first invalid setting.
  void validate() const;

  // modbus_tcp and modbus_rtu_over_tcp.
  bool is_tcp() const;

  friend bool operator==(const ModbusDeviceConfig&, const ModbusDeviceConfig&) = default;
};

// One device variable as the Modbus driver reads and writes it.
struct ModbusTag : DriverTag {
  ModbusAddress address;
  DataType data_type = DataType::UINT16;
  ByteOrder byte_order = ByteOrder::ABCD;
  std::optional<int> unit_id;  // absent: the device's unit_id

  ModbusTag(std::string path, ModbusAddress address, DataType data_type = DataType::UINT16,
            ByteOrder byte_order = ByteOrder::ABCD, std::optional<int> unit_id = std::nullopt);

  // Bits of a coil or discrete input: 1; registers: those of the type.
  int count() const;

  // From the variable's texts: the type in any letter case ("FLOAT32"), the
  // order too ("cdab"). Throws DriverError; an address refusal keeps the
  // address module's own text, the others begin with "<path>: ".
  static ModbusTag build(std::string path, std::string_view address,
                         std::string_view data_type = "uint16",
                         std::string_view byte_order = "ABCD",
                         std::optional<std::int64_t> unit_id = std::nullopt,
                         bool zero_based = false);
};

using ModbusTagPtr = std::shared_ptr<const ModbusTag>;

}  // namespace ox::drivers::modbus
