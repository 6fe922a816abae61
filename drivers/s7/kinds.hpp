#pragma once
// S7 devices as the device registry builds them, and the rules of their
// variables: address and S7 type, checked and written back canonical.
namespace ox::drivers {
class DriverKinds;
}

namespace ox::drivers::s7 {

// Registers "s7".
void register_kinds(DriverKinds& kinds);

}  // namespace ox::drivers::s7
