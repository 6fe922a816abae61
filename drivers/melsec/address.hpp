#pragma once
// The vocabulary of the MELSEC driver: the devices (memory areas) a variable
// may name with their MC protocol codes, how users write addresses (D100,
// X1F, ZR1000, D100.3), the number base of each device per controller
// family, and the MELSEC data types with their size in words.
#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ox::drivers::melsec {

using Json = nlohmann::ordered_json;

struct DeviceRow {
  std::string_view letters;
  std::uint8_t code;  // the 3E device code
  bool bit;           // true: a bit device; false: a word device
  std::string_view description;
};

inline constexpr std::array<DeviceRow, 27> DEVICES{{
    {"X", 0x9C, true, "entrada"},
    {"Y", 0x9D, true, "saída"},
    {"M", 0x90, true, "relé interno"},
    {"L", 0x92, true, "relé de trava"},
    {"F", 0x93, true, "anunciador"},
    {"V", 0x94, true, "relé de borda"},
    {"B", 0xA0, true, "relé de link"},
    {"SB", 0xA1, true, "relé especial de link"},
    {"SM", 0x91, true, "relé especial"},
    {"DX", 0xA2, true, "entrada direta"},
    {"DY", 0xA3, true, "saída direta"},
    {"TS", 0xC1, true, "contato do timer"},
    {"TC", 0xC0, true, "bobina do timer"},
    {"STS", 0xC7, true, "contato do timer retentivo"},
    {"STC", 0xC6, true, "bobina do timer retentivo"},
    {"CS", 0xC4, true, "contato do contador"},
    {"CC", 0xC3, true, "bobina do contador"},
    {"D", 0xA8, false, "registrador de dados"},
    {"W", 0xB4, false, "registrador de link"},
    {"R", 0xAF, false, "registrador de arquivo"},
    {"ZR", 0xB0, false, "registrador de arquivo (ZR)"},
    {"SD", 0xA9, false, "registrador especial"},
    {"SW", 0xB5, false, "registrador especial de link"},
    {"TN", 0xC2, false, "valor atual do timer"},
    {"STN", 0xC8, false, "valor atual do timer retentivo"},
    {"CN", 0xC5, false, "valor atual do contador"},
    {"Z", 0xCC, false, "registrador de índice"},
}};

struct AliasRow {
  std::string_view written;
  std::string_view device;
};

inline constexpr std::array<AliasRow, 5> ALIASES{{
    {"SS", "STS"}, {"SC", "STC"}, {"SN", "STN"}, {"T", "TN"}, {"C", "CN"}}};

struct Device1ERow {
  std::string_view letters;
  std::uint16_t code;  // the letters in ASCII, first letter in the high byte
};

inline constexpr std::array<Device1ERow, 13> DEVICES_1E{{
    {"X", 0x5820}, {"Y", 0x5920}, {"M", 0x4D20}, {"S", 0x5320}, {"D", 0x4420},
    {"R", 0x5220}, {"TN", 0x544E}, {"TS", 0x5453}, {"CN", 0x434E}, {"CS", 0x4353},
    {"B", 0x4220}, {"W", 0x5720}, {"F", 0x4620},
}};

struct TypeRow {
  std::string_view name;
  int words;  // 0: sized by words_of
};

inline constexpr std::array<TypeRow, 8> TYPES{{
    {"Bool", 0}, {"Int16", 1}, {"UInt16", 1}, {"Int32", 2},
    {"UInt32", 2}, {"Float", 2}, {"Double", 4}, {"String", 0},
}};

// The longest String a variable may hold, in characters.
inline constexpr std::int64_t MAX_STRING = 1920;
// The largest device number of the 3-byte field of the 3E frame.
inline constexpr std::uint32_t MAX_NUMBER = 0xFFFFFF;

constexpr const DeviceRow* find_device(std::string_view letters) {
  for (const auto& r : DEVICES)
    if (r.letters == letters) return &r;
  return nullptr;
}

constexpr std::optional<std::uint16_t> code_1e(std::string_view letters) {
  for (const auto& r : DEVICES_1E)
    if (r.letters == letters) return r.code;
  return std::nullopt;
}

bool is_type(std::string_view name);

// One parsed address, made by parse_address only.
struct McAddress {
  std::string device;  // a key of DEVICES, aliases resolved
  std::uint32_t number = 0;
  std::optional<int> bit;  // the bit of a word device, 0..15
  std::string text;        // the normalised address text

  bool bit_device() const;
  std::uint8_t code() const;

  friend bool operator==(const McAddress&, const McAddress&) = default;
};

struct SplitAddress {
  std::string device;
  std::string digits;
  std::optional<char> bit;
};

// Throws DriverError with the Portuguese messages users see.
McAddress parse_address(std::string_view text, std::string_view family = "iQ-R");
// The value of a variable record: null, false, 0 and "" count as empty, a
// number as its decimal text.
McAddress parse_address(const Json& text, std::string_view family = "iQ-R");
inline McAddress parse_address(const char* text, std::string_view family = "iQ-R") {
  return parse_address(std::string_view(text), family);
}
inline McAddress parse_address(const std::string& text, std::string_view family = "iQ-R") {
  return parse_address(std::string_view(text), family);
}
SplitAddress _split(const std::string& s);

std::string normalize_type(const Json& t, bool bit_device);
void check_type(const McAddress& a, std::string_view mc_type, std::int64_t length);
int words_of(std::string_view mc_type, std::int64_t length = 0);
std::string_view datatype_of(std::string_view mc_type);
int base_of(std::string_view device, std::string_view family);
std::string fmt_number(std::string_view device, std::uint64_t number, std::string_view family);

}  // namespace ox::drivers::melsec
