#pragma once
// The settings of one S7 device as the device list file keeps them, and the
// driver's record of one device variable.
#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "drivers/base.hpp"
#include "drivers/s7/address.hpp"

namespace ox::drivers::s7 {

inline constexpr std::string_view S7_DRIVER = "s7";
inline constexpr std::array<std::string_view, 7> MODELS{"S7-300", "S7-400", "S7-1200", "S7-1500",
                                                        "Outro",  "S7-200", "LOGO!"};
// Models reached by explicit TSAPs instead of rack and slot.
inline constexpr std::array<std::string_view, 2> TSAP_MODELS{"S7-200", "LOGO!"};
// Models that answer S7comm only with PUT/GET access allowed in the CPU.
inline constexpr std::array<std::string_view, 2> PUT_GET_MODELS{"S7-1200", "S7-1500"};
// Connection types and the high byte of the remote TSAP they give.
inline constexpr std::array<std::pair<std::string_view, int>, 3> CONNECTION_TYPES{
    {{"PG", 1}, {"OP", 2}, {"S7Basic", 3}}};

// The CPU slot of a model whose stored entry names none.
int model_slot(std::string_view model);
bool is_tsap_model(std::string_view model);
bool is_put_get_model(std::string_view model);
// "10.01" -> 0x1001. Only for text that passed the TSAP check; other text
// throws std::invalid_argument.
int tsap_value(std::string_view text);

struct S7DeviceConfig {
  std::string name;
  std::string driver{S7_DRIVER};
  bool enabled = true;
  std::string description;
  std::string host;
  std::int64_t port = 102;
  std::string model = "S7-1200";
  std::int64_t rack = 0;
  std::int64_t slot = 1;
  std::string connection_type = "PG";
  double timeout = 2.0;          // seconds, per request and CPU query
  double reconnect_delay = 5.0;  // seconds between connection attempts
  std::int64_t pdu_size = 480;
  std::int64_t max_gap = 16;
  std::string plc_tsap;
  std::string local_tsap;

  // A device map without its variables: numbers may come as texts with a
  // decimal comma, switches as words; unknown keys are dropped. Throws
  // DriverError (a map without "name" is "Dispositivo sem nome").
  static S7DeviceConfig from_dict(const Json& data);
  // The sixteen fields, in order.
  Json to_dict() const;
  // Throws DriverError at the first refused field; upper-cases the TSAP
  // texts of a TSAP model.
  void validate();

  bool uses_tsap() const { return is_tsap_model(model); }
  // (PLC TSAP, local TSAP) of a TSAP model, its defaults for empty fields.
  std::pair<int, int> tsaps() const;
  // type << 8 | rack << 5 | slot.
  int remote_tsap() const;

  friend bool operator==(const S7DeviceConfig&, const S7DeviceConfig&) = default;
};

// The bytes a variable occupies: area value, DB, first byte, byte count.
struct S7Key {
  std::string area;
  int db = 0;
  int start = 0;
  int nbytes = 0;
  friend auto operator<=>(const S7Key&, const S7Key&) = default;
  friend bool operator==(const S7Key&, const S7Key&) = default;
};

S7Key key_of(const S7Address& a);

struct S7Tag : DriverTag {
  S7Address address;
  std::string s7_type;

  S7Tag(std::string path, S7Address address, std::string s7_type);
  S7Key key() const { return key_of(address); }

  // Throws DriverError "<path>: <address or type message>".
  static S7Tag build(std::string path, std::string_view address, const Json& s7_type);
};

using S7TagPtr = std::shared_ptr<const S7Tag>;

}  // namespace ox::drivers::s7
