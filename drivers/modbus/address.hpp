#pragma once
// Modbus addresses as users type them (HR1, 40001, HR10.3) and as the
// protocol sends them: a data area and a 0-based offset, with an optional bit
// of a register. Shared by the Modbus client driver and the Modbus server.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "drivers/base.hpp"

namespace ox::drivers::modbus {

// The four data areas. The text values order the read plans and appear in
// messages, so they are fixed.
enum class Area { COIL, DISCRETE_INPUT, INPUT_REGISTER, HOLDING_REGISTER };

std::string_view to_string(Area a);
// Coils and discrete inputs hold bits; the register areas hold 16-bit words.
bool is_bit(Area a);
// Only coils and holding registers can be written.
bool writable(Area a);

struct ModbusAddress {
  Area area = Area::HOLDING_REGISTER;
  int offset = 0;          // 0-based, 0 to 65535, as sent in the protocol
  std::optional<int> bit;  // 0 (least significant) to 15, registers only

  // 40001, 410000, 00001, 40010.3: the same on every device.
  std::string modicon() const;
  // HR1, C12, IR10.3; counted from 0 when the device is zero_based.
  std::string prefixed(bool zero_based = false) const;

  friend bool operator==(const ModbusAddress&, const ModbusAddress&) = default;
};

// The text form of an address: prefixed, counted from 1.
std::string to_string(const ModbusAddress& a);

// Reads a user's address text. The prefixed form counts from 0 on a
// zero_based device, the Modicon form always from 1. Throws DriverError with
// the user's text quoted as typed. A value that is not text (a number read
// from JSON) counts as an empty address.
ModbusAddress parse_address(std::string_view text, bool zero_based = false);
ModbusAddress parse_address(const Value& text, bool zero_based = false);
inline ModbusAddress parse_address(const char* text, bool zero_based = false) {
  return parse_address(std::string_view(text), zero_based);
}
inline ModbusAddress parse_address(const std::string& text, bool zero_based = false) {
  return parse_address(std::string_view(text), zero_based);
}

}  // namespace ox::drivers::modbus

template <>
struct std::hash<ox::drivers::modbus::ModbusAddress> {
  std::size_t operator()(const ox::drivers::modbus::ModbusAddress& a) const noexcept {
    const auto area = static_cast<std::size_t>(a.area);
    const auto bit = a.bit ? static_cast<std::size_t>(*a.bit) + 1 : 0;
    return (area << 24) ^ (static_cast<std::size_t>(a.offset) << 5) ^ bit;
  }
};
