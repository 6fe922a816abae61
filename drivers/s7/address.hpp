#pragma once
// S7 addresses as users type them (STEP 7 / TIA absolute addresses, the
// German E/A letters and the V memory of S7-200 and LOGO!, which is DB 1),
// parsed into area, DB, byte, bit and size, and printed back as one
// canonical text. Also the S7 data types and which of them fit an address.
#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ox::drivers::s7 {

using Json = nlohmann::ordered_json;

inline constexpr int MAX_DB = 65535;
inline constexpr int MAX_BYTE = 65535;
inline constexpr int MAX_STRING = 254;
inline constexpr std::string_view EXAMPLES =
    "DB1.DBX0.0, DB1.DBW4, DB1.DBD8, DB1.STRING10.20, M0.1, MW10, I0.0, Q0.0";

// The four memory areas. The value text ("DB", "M", "I", "Q") is the area's
// key wherever areas are compared or sorted.
enum class Area { DB, M, I, Q };

std::string_view value(Area a);
// The area byte of S7comm items: 0x84, 0x83, 0x81, 0x82.
constexpr std::uint8_t code(Area a) {
  switch (a) {
    case Area::DB:
      return 0x84;
    case Area::M:
      return 0x83;
    case Area::I:
      return 0x81;
    case Area::Q:
      return 0x82;
  }
  return 0x84;
}
// The area's name in messages ("marcadores (M)").
std::string_view label(Area a);

enum class Size { X, B, W, D, STRING };

std::string_view to_string(Size s);

struct S7Address {
  Area area = Area::DB;
  int db = 0;  // 1..MAX_DB in area DB; 0 in M, I and Q
  int start = 0;
  Size size = Size::B;
  std::optional<int> bit;  // only for Size::X
  int str_len = 0;         // only for Size::STRING
  bool v = false;          // written in the V form: changes only text()

  // Bytes taken in the controller; a String adds its two header bytes.
  int nbytes() const;
  std::string text() const;

  friend bool operator==(const S7Address&, const S7Address&) = default;
};

// Throws DriverError with a message that quotes the text as received.
S7Address parse_address(std::string_view text);
// No value counts as an empty text; other non-texts are read as their text.
S7Address parse_address_of(const Json& text);

// ---- data types -----------------------------------------------------------

struct TypeInfo {
  std::string_view name;
  Size size;
  int bytes;  // 0 for String: its size comes from the address
  std::optional<std::int64_t> min;
  std::optional<std::int64_t> max;
};

// In the order of every message and list.
inline constexpr std::array<TypeInfo, 11> TYPES{{
    {"Bool", Size::X, 1, std::nullopt, std::nullopt},
    {"Byte", Size::B, 1, 0, 255},
    {"SInt", Size::B, 1, -128, 127},
    {"Int", Size::W, 2, -32768, 32767},
    {"UInt", Size::W, 2, 0, 65535},
    {"Word", Size::W, 2, 0, 65535},
    {"DInt", Size::D, 4, -2147483648LL, 2147483647LL},
    {"UDInt", Size::D, 4, 0, 4294967295LL},
    {"DWord", Size::D, 4, 0, 4294967295LL},
    {"Real", Size::D, 4, std::nullopt, std::nullopt},
    {"String", Size::STRING, 0, std::nullopt, std::nullopt},
}};

inline constexpr std::array<std::string_view, 11> S7_TYPES{
    "Bool", "Byte", "SInt", "Int", "UInt", "Word", "DInt", "UDInt", "DWord", "Real", "String"};

// The type of an address whose variable names none.
std::string_view default_type(Size s);
// "bit (X)", "byte (B)", "palavra (W)", "palavra dupla (D)", "String".
std::string_view size_name(Size s);
// The row of a canonical type name; nullptr for any other text.
const TypeInfo* find_type(std::string_view canonical);

// The canonical type name of what the user gave (any letter case, blanks
// around; absent, empty, false or 0 give the address's default). Throws
// DriverError when there is no such type or it does not fit the address.
std::string normalize_type(const Json& s7_type, const S7Address& addr);

// The tag data type: "Bool", "Float" (Real), "String", otherwise "Int".
std::string_view orvantix_type(std::string_view s7_type);

}  // namespace ox::drivers::s7
