#pragma once
// Network zones as data: client addresses, zone address entries and their
// numeric ranges, and the validation of a submitted zone list.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/auth/model.hpp"

namespace ox::auth {

inline constexpr std::string_view LOCAL_ZONE = "Este computador";
inline constexpr std::string_view OTHER_ZONE = "Outros endereços";

// An IPv4 or IPv6 address as an unsigned number of its version.
struct IpAddress {
  int version = 4;          // 4 or 6
  unsigned __int128 value = 0;
  bool operator==(const IpAddress&) const = default;
};

// Both ends included, of one IP version.
struct IpRange {
  IpAddress low, high;
  bool contains(const IpAddress& a) const {
    return a.version == low.version && low.value <= a.value && a.value <= high.value;
  }
};

// A client address: trimmed; an IPv4-mapped IPv6 address in dotted form
// ("::ffff:1.2.3.4", lower-case prefix) is taken as its IPv4 address.
// nullopt for any text that is not one address (the empty text included).
std::optional<IpAddress> parse_station_ip(std::string_view station);

// The station text the users subsystem works with: trimmed, and an
// IPv4-mapped IPv6 address (any letter case of the prefix, as a dual-stack
// socket reports an IPv4 client) reduced to its plain IPv4 text. Other texts
// are returned trimmed and otherwise unchanged.
std::string normalize_station(std::string_view address);

// True for loopback addresses (127.0.0.0/8, ::1, ::ffff:127.x.y.z); false for
// everything else, the empty text and non-addresses included. Never throws.
bool is_local_station(std::string_view station);

// One zone address entry: a single address, a network (prefix length, or for
// IPv4 a dotted netmask or host mask; host bits ignored) or a range "a-b".
// Throws AuthError("bad_value") with the invalid-address message.
IpRange parse_zone_address(std::string_view entry);

struct ZoneRecord {
  std::string name;
  std::string description;               // at most 200 code points
  std::vector<std::string> addresses;    // as typed, trimmed
  std::vector<std::string> permissions;  // known ids, sorted, each once
  Json to_json() const;
};

struct CleanZones {
  std::vector<ZoneRecord> zones;
  std::optional<std::vector<std::string>> other;  // empty: other addresses unrestricted
};

// Validates a submitted zone list and the permissions of other addresses.
// Throws AuthError("bad_value") at the first fault; changes nothing.
CleanZones clean_zones(const Json& zones, const Json& other);

// The installed zones: records, their parsed ranges and permission sets.
// Immutable once built; replaced whole.
struct ZoneState {
  std::vector<ZoneRecord> zones;
  std::optional<std::vector<std::string>> other;
  std::vector<std::vector<IpRange>> ranges;   // parallel to zones
  std::vector<PermSet> perms;                 // parallel to zones
  std::optional<PermSet> other_perms;

  static ZoneState build(CleanZones clean);
  // Zones are in force when a zone exists or other addresses are limited.
  bool in_force() const { return !zones.empty() || other.has_value(); }
  // The zone of a station: its name and what it allows (empty: no limit).
  std::pair<std::string, std::optional<PermSet>> zone_for(std::string_view station) const;
};

}  // namespace ox::auth
