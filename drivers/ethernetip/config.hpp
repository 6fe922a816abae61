#pragma once
// The settings of one EtherNet/IP device (a Logix controller), how they are
// read from and written to its record in the devices file, and the syntax of
// the controller's tag names. No dependency on the CIP client: devices and
// variable tag names are checked even where no controller is reachable.
#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "drivers/base.hpp"

namespace ox::drivers::ethernetip {

inline constexpr std::string_view EIP_DRIVER = "ethernetip";
// In the order the error text lists them.
inline constexpr std::array<std::string_view, 3> PLC_TYPES{"ControlLogix", "CompactLogix", "Micro800"};
inline constexpr std::string_view TAG_EXAMPLES =
    "Contador, Temperaturas[3], Tanque1.Nivel, Program:MainProgram.Passo, Contador.5";

struct EipDeviceConfig {
  std::string name;
  std::string driver{EIP_DRIVER};
  bool enabled = true;
  std::string description;
  std::string host;
  std::int64_t port = 44818;
  std::string plc_type = "CompactLogix";
  std::int64_t slot = 0;
  std::string route;
  double timeout = 3.0;
  double reconnect_delay = 5.0;
  bool program_tags = true;

  // Converts every known key by the kind of its default, skips other keys,
  // then validates. Throws DriverError.
  static EipDeviceConfig from_dict(const Json& data);
  // The twelve fields, in field order; does not validate.
  Json to_dict() const;
  // Throws DriverError at the first broken rule.
  void validate() const;
  // The connection path handed to the CIP client: "host:port", then the
  // route, or the slot (none for a Micro800 without a route).
  std::string path() const;
};

// The trimmed tag name, or DriverError. `text` is the value as the variable
// row holds it (null, false and 0 count as absent).
std::string parse_tag(const Json& text);
std::string parse_tag(std::string_view text);

// One device variable as the driver sees it.
struct EipTag : DriverTag {
  std::string tag;
  // DriverError "<path>: <reason of parse_tag>".
  static EipTag build(std::string path, const Json& tag);
};

}  // namespace ox::drivers::ethernetip
