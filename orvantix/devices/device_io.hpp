#pragma once
// The device layer as the tag engine sees it: one port over the device
// registry that builds the variables at load, reads the scan classes through
// read plans, writes through the drivers, stores the variable rows and keeps
// the communication log. Installed once per engine by attach_devices.
//
// Everything here runs on the event-loop thread, like the engine.
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "orvantix/async/task.hpp"
#include "orvantix/devices/comm_log.hpp"
#include "orvantix/devices/io_plan.hpp"
#include "orvantix/tags/ports.hpp"
#include "orvantix/tags/engine_fwd.hpp"

namespace ox::drivers {
class DeviceManager;
}

namespace ox::devices {

class DeviceIo final : public tags::DeviceIoPort {
 public:
  // The engine and the registry must outlive this object (the engine owns it).
  DeviceIo(tags::TagEngine& engine, drivers::DeviceManager& devices);
  ~DeviceIo() override;

  drivers::DeviceManager& registry() const noexcept { return devices_; }

  void load_variables() override;
  asio::awaitable<void> read_planned(const std::string& scan_class) override;
  asio::awaitable<void> push_read() override;
  asio::awaitable<void> write(const std::string& device, const tags::VariablePtr& var,
                              const nlohmann::ordered_json& value) override;
  bool has_device(const std::string& device) const override;
  void store_variables(const std::string& device, const nlohmann::ordered_json& rows) override;
  void log_comm(const tags::VariablePtr& var, const std::optional<std::string>& error) override;
  asio::awaitable<void> stop() override;

  // The hook given to drivers that push their data: gathers the devices
  // that had news for PUSH_GATHER and then reads their variables at once.
  void notify_data(const std::string& device);
  static constexpr std::chrono::milliseconds PUSH_GATHER{20};

 private:
  // Reads the pushed variables (of `devices`, or all) and hooks their drivers.
  asio::awaitable<void> read_pushed(const std::set<std::string>* devices);
  asio::awaitable<void> push_window();

  tags::TagEngine& engine_;
  drivers::DeviceManager& devices_;
  ReadPlans plans_;
  CommLog comm_;
  // The device reads of the scans; made on the first scan, on its loop.
  std::unique_ptr<TaskGroup> reads_;
  // Devices that had news since the gathering window opened, and whether a
  // window is open.
  std::set<std::string> push_pending_;
  bool push_armed_ = false;
  // What the drivers' hooks reach; emptied when this object goes, since the
  // drivers can outlive it.
  std::shared_ptr<DeviceIo*> self_;
};

// Installs the device layer over `devices` in the engine; std::logic_error
// when the engine has a device layer already.
void attach_devices(tags::TagEngine& engine, drivers::DeviceManager& devices);

// The registry behind the engine's device layer, or null when the engine
// has none (or another port, such as a test's).
drivers::DeviceManager* device_registry(const tags::TagEngine& engine);

}  // namespace ox::devices
