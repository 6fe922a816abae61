#pragma once
// Operations of the tag engine on a whole device of the registry: counts for
// the device listings, the tags that use a device, renaming a device with
// everything that names it, refreshing after its driver changed, and
// removing it with its variables (and, on request, its tags).
//
// Everything here runs on the event-loop thread and never waits.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvantix/tags/engine_fwd.hpp"

namespace ox::devices {

// Per device: variables, variables whose quality is Bad, device tags.
using DeviceCounts = std::unordered_map<std::string, std::array<std::int64_t, 3>>;

// The device-tag tally of the counts, kept between calls and rebuilt only
// when the tag table has changed since.
struct DeviceTagTally {
  std::optional<std::uint64_t> version;
  std::unordered_map<std::string, std::int64_t> tags;
};

// One entry per device that has at least one variable.
DeviceCounts device_counts(tags::TagEngine& engine, DeviceTagTally& tally);

// Moves the variables, links, UDT parameters and device tags of `old` to
// `new_name`. Gives the number of tags changed (a non-zero result asks the
// caller to save the tag definitions). Saves the collections file.
int rename_device(tags::TagEngine& engine, const std::string& old, const std::string& new_name);
// The UDT half of a rename: member sources, device parameter defaults and
// instance parameters; the member tags of all instances when any exists.
int rename_device_udts(tags::TagEngine& engine, const std::string& old, const std::string& new_name);

// Forgets the cached driver bindings of the device's variables (a new driver
// object serves it), gives them the value their family gives at once again
// (initial_read) and makes every read plan rebuild.
void device_changed(tags::TagEngine& engine, const std::string& name);

// Drops the device's links and variables; its tags are deleted with
// `delete_tags` (UDT instance members excepted) and otherwise left without a
// source. Gives every affected tag path once, sorted.
std::vector<std::string> remove_device(tags::TagEngine& engine, const std::string& name, bool delete_tags = false);

}  // namespace ox::devices
