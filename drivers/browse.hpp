#pragma once
// What a driver offers when its device can be browsed: the entries one
// level below a node, or the whole subtree, as JSON the devices API passes
// through unchanged.
#include <optional>
#include <string>

#include "drivers/base.hpp"
#include "orvantix/async/asio.hpp"

namespace ox::drivers {

// The device itself refused the request (an answer, not a lost link): the
// request was wrong for that device, so the caller reports it as a refusal
// rather than as an unavailable device.
class DeviceRefusal : public DriverError {
 public:
  using DriverError::DriverError;
};

class Browsable {
 public:
  virtual ~Browsable() = default;
  // The list of entries below `node` (nullopt or empty: the top). Throws
  // DriverError (DeviceRefusal when the device refused).
  virtual asio::awaitable<Json> browse(std::optional<std::string> node) = 0;
  // {"children": [...], "truncated": bool}; folders carry their own
  // "children". Throws DriverError.
  virtual asio::awaitable<Json> browse_tree(std::optional<std::string> node) = 0;
};

}  // namespace ox::drivers
