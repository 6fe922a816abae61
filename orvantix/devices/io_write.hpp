#pragma once
// The driver half of a device variable write: the driver and its tag are
// resolved, the converted value is written and the variable is read back at
// once, so that it and its tags show what the device holds.
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "orvantix/async/asio.hpp"
#include "orvantix/tags/engine_fwd.hpp"

namespace ox::devices {

using Json = nlohmann::ordered_json;

// `device` is the device name as the caller wrote it (for the log lines).
// Refused with TagError "standby" while the registry does not work the
// devices, "device_error" (logged first as a failed write) when the driver
// cannot be resolved, is stopped, or fails the write. The read-back is
// applied only while the table still holds this very variable.
asio::awaitable<void> write_device_variable(tags::TagEngine& engine, std::string device,
                                            tags::VariablePtr var, Json value);

}  // namespace ox::devices
