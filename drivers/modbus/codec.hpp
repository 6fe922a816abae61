#pragma once
// Conversion between Modbus registers (unsigned 16-bit words, lowest address
// first) and tag values, in the nine value types and four byte orders that
// devices use. Pure functions over constant tables.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/base.hpp"

namespace ox::drivers::modbus {

// The text values are the persistent form of a variable's type.
enum class DataType { BOOL, INT16, UINT16, INT32, UINT32, FLOAT32, INT64, UINT64, FLOAT64 };

// Bytes A (most significant) to D, or A to H for 64 bits, as the device lays
// them out; ABCD is the protocol's big-endian standard.
enum class ByteOrder { ABCD, CDAB, BADC, DCBA };

inline constexpr DataType DATA_TYPES[] = {DataType::BOOL,  DataType::INT16,  DataType::UINT16,
                                          DataType::INT32, DataType::UINT32, DataType::FLOAT32,
                                          DataType::INT64, DataType::UINT64, DataType::FLOAT64};
inline constexpr ByteOrder BYTE_ORDERS[] = {ByteOrder::ABCD, ByteOrder::CDAB, ByteOrder::BADC,
                                            ByteOrder::DCBA};

std::string_view to_string(DataType t);
std::string_view to_string(ByteOrder o);
// Exact text values ("float32", "CDAB"); callers normalise the case first.
std::optional<DataType> data_type_from_text(std::string_view text);
std::optional<ByteOrder> byte_order_from_text(std::string_view text);

// CDAB and DCBA reverse the words; BADC and DCBA exchange the bytes of each.
bool word_swap(ByteOrder o);
bool byte_swap(ByteOrder o);

// Registers a value of the type occupies; a bool occupies its register.
int register_count(DataType t);

using Registers = std::vector<std::uint16_t>;

// Registers to a value: bool, int64 for the integer types, double for the
// reals. A uint64 above the int64 range comes back as the nearest double.
// A float32 is shown as the shortest decimal that reads back to it (12.3,
// not 12.300000190734863). `bit` matters for BOOL only. Throws DriverError
// "<type> precisa de <n> registradores" for a short list.
Value decode(std::span<const std::uint16_t> regs, DataType t, ByteOrder order = ByteOrder::ABCD,
             std::optional<int> bit = std::nullopt);

// A value to exactly register_count(t) registers in the device's order.
// Integers round half to even and refuse any value outside the type's range;
// not-a-number and infinite values are refused for every type, bool
// included, so a device is never sent a meaningless pattern. Throws DriverError
// "Valor <literal> inválido para <type>".
Registers encode(const Value& v, DataType t, ByteOrder order = ByteOrder::ABCD);

// The literal form of a value in messages: 'text', 12, 2.0, 1e+39, nan,
// True, False, None.
std::string literal(const Value& v);

namespace detail {
// Number texts as users write them in settings and values: blanks around,
// an optional sign, single "_" between digits. nullopt when not a number.
// A whole decimal number (no point, no exponent), up to 2^70 in magnitude.
std::optional<__int128> parse_integer_text(std::string_view text);
// A decimal real with fraction and exponent, or the words inf, infinity, nan.
std::optional<double> parse_real_text(std::string_view text);
}  // namespace detail

}  // namespace ox::drivers::modbus
