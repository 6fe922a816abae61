#include "orvantix/devices/device_io.hpp"

#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "orvantix/devices/io_read.hpp"
#include "orvantix/devices/io_write.hpp"
#include "orvantix/devices/variables.hpp"
#include "orvantix/tags/engine.hpp"

namespace ox::devices {

DeviceIo::DeviceIo(tags::TagEngine& engine, drivers::DeviceManager& devices)
    : engine_(engine),
      devices_(devices),
      plans_(engine),
      comm_(engine.clock, [&engine] { return engine.loop_executor(); }) {}

void DeviceIo::load_variables() { devices::load_variables(engine_); }

asio::awaitable<void> DeviceIo::stop() {
  if (reads_) {
    // A driver read that ignores its cancellation is reported by the group
    // and left to end by itself: the rest of the stop does not wait for it.
    co_await reads_->stop(std::chrono::seconds(5));
    reads_.reset();
  }
  co_await comm_.stop();
}

asio::awaitable<void> DeviceIo::read_planned(const std::string& scan_class) {
  if (!reads_) reads_ = std::make_unique<TaskGroup>(co_await asio::this_coro::executor, "devices:reads");
  co_await devices::read_planned(engine_, plans_, scan_class, *reads_);
}

asio::awaitable<void> DeviceIo::push_read() {
  // No family of this build pushes its data (DriverKind::pushed), so there
  // is nothing to collect between scans.
  co_return;
}

asio::awaitable<void> DeviceIo::write(const std::string& device, const tags::VariablePtr& var,
                                      const nlohmann::ordered_json& value) {
  co_await write_device_variable(engine_, device, var, value);
}

bool DeviceIo::has_device(const std::string& device) const { return devices_.drivers().contains(device); }

void DeviceIo::store_variables(const std::string& device, const nlohmann::ordered_json& rows) {
  devices_.set_variables(device, rows);
}

void DeviceIo::log_comm(const tags::VariablePtr& var, const std::optional<std::string>& error) {
  comm_.log_comm(*var, error);
}

void attach_devices(tags::TagEngine& engine, drivers::DeviceManager& devices) {
  engine.install_device_io(std::make_unique<DeviceIo>(engine, devices));
}

drivers::DeviceManager* device_registry(const tags::TagEngine& engine) {
  const auto* io = dynamic_cast<const DeviceIo*>(engine.device_io());
  return io ? &io->registry() : nullptr;
}

}  // namespace ox::devices
