#pragma once
// MELSEC devices as the device registry builds them, and the rules of their
// variables: address, MELSEC type and text length, checked and written back
// canonical.
namespace ox::drivers {
class DriverKinds;
}

namespace ox::drivers::melsec {

// Registers "melsec".
void register_kinds(DriverKinds& kinds);

}  // namespace ox::drivers::melsec
