#pragma once
// The public face of the MQTT family: the client, its error and topic rules,
// and the driver name devices select it by.
#include <string_view>

#include "drivers/mqtt/client.hpp"
#include "drivers/mqtt/packet.hpp"

namespace ox::drivers::mqtt {

// The `driver` value of an MQTT device.
inline constexpr std::string_view MQTT_DRIVER = "mqtt";

}  // namespace ox::drivers::mqtt
