#pragma once
// MQTT devices as the device registry builds them, and the rules of their
// plain-topic variables.
namespace ox::drivers {
class DriverKinds;
}

namespace ox::drivers::mqtt {

// Registers "mqtt".
void register_kinds(DriverKinds& kinds);

}  // namespace ox::drivers::mqtt
