#include "orvantix/devices/io_write.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "drivers/manager.hpp"
#include "orvantix/devices/device_io.hpp"
#include "orvantix/devices/variables.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/model.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "orvantix/devices/internal.hpp"

namespace ox::devices {

using drivers::DriverError;
using drivers::DriverStatus;
using drivers::DriverTagPtr;
using drivers::TagValues;
using drivers::to_value;

asio::awaitable<void> write_device_variable(tags::TagEngine& engine, std::string device,
                                            tags::VariablePtr var, Json value) {
  // The registry keeps its drivers off the plant on a standby server.
  drivers::DeviceManager* devices = device_registry(engine);
  if (devices && !devices->active())
    throw tags::TagError("standby",
                         "escrita recusada: " + engine.standby.value_or("servidor em espera"));
  const VariableContext ctx = VariableContext::of(engine);
  DriverBinding binding;
  std::optional<std::string> failure;
  std::exception_ptr cause;
  try {
    binding = resolve_var(ctx, *var);
    // A stopped driver would still open its connection for a write; the
    // drivers of this server are off, so the controller is left alone.
    if (!devices || !devices->started() || binding.driver->status() == DriverStatus::STOPPED)
      throw DriverError(var->device + ": driver parado, escrita não enviada");
    co_await binding.driver->write(binding.tag, to_value(value));
  } catch (const DriverError& e) {
    failure = e.message();
    cause = std::current_exception();
  }
  if (failure) {
    logger().warning("escrita falhou: {}/{} = {} ({})", device, var->name, tags::quoted(value),
                     *failure);
    try {
      std::rethrow_exception(cause);
    } catch (...) {
      std::throw_with_nested(tags::TagError("device_error", *failure));
    }
  }
  logger().info("escrita: {}/{} = {}", device, var->name, tags::quoted(value));

  TagValues answer = co_await binding.driver->read(std::vector<DriverTagPtr>{binding.tag});
  // A variable replaced or deleted while the write was on its way keeps its
  // own state: the old object's answer is not applied to it.
  const tags::VariablePtr* current = engine.variables().find({var->device, var->name});
  if (!current || *current != var) co_return;
  auto it = answer.find(binding.tag->path);
  if (it == answer.end()) {
    engine.apply_var(var, nullptr);
  } else {
    engine.apply_var(var, to_read_result(it->second));
  }
}

}  // namespace ox::devices
