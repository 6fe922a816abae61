#pragma once
// Values to and from the bytes of an S7 controller: big-endian integers,
// IEEE single-precision reals, bits of a byte and S7 Strings (maximum
// length, current length, Latin-1 characters).
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "drivers/base.hpp"
#include "drivers/s7/address.hpp"

namespace ox::drivers::s7 {

// Bytes read for a variable that make no value of its type. The read turns
// the variable Bad with this text.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `data` starts at the variable's first byte; extra bytes are ignored.
// `s7_type` is a canonical name that fits `addr`. Throws DecodeError.
Value decode(std::span<const std::uint8_t> data, const S7Address& addr, std::string_view s7_type);

// The bytes to write: one byte 0/1 for Bool (written as one bit), the current
// length and the characters for String (the controller's maximum-length byte
// is never written), the big-endian value otherwise. Throws DriverError.
std::vector<std::uint8_t> encode(const Value& value, const S7Address& addr,
                                 std::string_view s7_type);

// "1", "true", "on", "sim", "ligado", "verdadeiro" (blanks and case ignored)
// for texts; non-zero for numbers; false for no value.
bool to_bool(const Value& v);

// A value as messages quote it: 'text', 42, 3.0, 1e+16, True, None.
std::string literal(const Value& v);

}  // namespace ox::drivers::s7
