#pragma once
// The settings of one MELSEC device as kept in the device list, read
// tolerantly (numbers as text, a comma for the decimal point), and the
// driver's record of one variable.
#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <tuple>

#include "drivers/base.hpp"
#include "drivers/melsec/address.hpp"

namespace ox::drivers::melsec {

inline constexpr std::string_view MELSEC_DRIVER = "melsec";
inline constexpr std::array<std::string_view, 6> PLC_TYPES{"iQ-R", "iQ-F", "Q", "L", "QnA", "FX3"};
inline constexpr std::array<std::string_view, 2> PROTOCOLS{"tcp", "udp"};

struct MelsecDeviceConfig {
  std::string name;
  std::string driver{MELSEC_DRIVER};
  bool enabled = true;
  std::string description;
  std::string host;
  std::int64_t port = 5000;
  std::string plc_type = "iQ-F";
  std::string protocol = "tcp";
  double timeout = 2.0;          // seconds
  double reconnect_delay = 5.0;  // seconds
  std::int64_t network = 0;
  std::int64_t station = 0;
  std::int64_t module_io = 1023;  // 03FF: the CPU itself
  std::int64_t max_gap = 20;      // words

  // A device object of the device list; keys that name no field are
  // ignored. Throws DriverError.
  static MelsecDeviceConfig from_dict(const Json& data);
  // The fourteen fields in order, each in its own kind.
  Json to_dict() const;
  // Throws DriverError at the first failing check; lower-cases `protocol`.
  void validate();
  // "1E" for the FX3 family, "3E" for every other.
  std::string_view frame() const;

  friend bool operator==(const MelsecDeviceConfig&, const MelsecDeviceConfig&) = default;
};

// One MELSEC variable as the driver reads and writes it.
struct McTag : DriverTag {
  // Identity of the data a variable reads, whatever its path: device,
  // number, type and length (the bit of a word is not part of it).
  using Key = std::tuple<std::string, std::uint32_t, std::string, std::int64_t>;

  McAddress address;
  std::string mc_type;
  std::int64_t length = 0;  // String length in characters, 0 otherwise

  int words() const;
  Key key() const;

  // From what the user typed; `family` is the device's plc_type. Throws
  // DriverError "<path>: ...".
  static McTag build(std::string path, const Json& address, const Json& mc_type,
                     const Json& length, std::string_view family);
};

using McTagPtr = std::shared_ptr<const McTag>;

}  // namespace ox::drivers::melsec
