#pragma once
// The EtherNet/IP family as the device registry and the device layer see it:
// the device settings and the rules of its variables (a Logix tag name, a
// tag datatype, a writable flag).
namespace ox::drivers {
class DriverKinds;
}

namespace ox::drivers::ethernetip {

// Registers "ethernetip": the device configuration, the variable checks and
// the driver the registry builds for such devices.
void register_kinds(DriverKinds& kinds);

}  // namespace ox::drivers::ethernetip
