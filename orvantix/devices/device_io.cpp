#include "orvantix/devices/device_io.hpp"

#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "orvantix/devices/internal.hpp"
#include "orvantix/devices/io_read.hpp"
#include "orvantix/devices/io_write.hpp"
#include "orvantix/devices/variables.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/model.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "orvantix/async/errors.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox::devices {

DeviceIo::DeviceIo(tags::TagEngine& engine, drivers::DeviceManager& devices)
    : engine_(engine),
      devices_(devices),
      plans_(engine),
      comm_(engine.clock, [&engine] { return engine.loop_executor(); }),
      self_(std::make_shared<DeviceIo*>(this)) {}

DeviceIo::~DeviceIo() { *self_ = nullptr; }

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
  if (!reads_) reads_ = std::make_unique<TaskGroup>(co_await asio::this_coro::executor, "devices:reads");
  co_await read_pushed(nullptr);
}

asio::awaitable<void> DeviceIo::read_pushed(const std::set<std::string>* devices) {
  if (engine_.standby && !engine_.standby->empty() && engine_.standby_cold) {
    // Cold standby: nothing is read; each variable is marked Bad once.
    const std::string text = *engine_.standby;
    std::vector<tags::VariablePtr> marked;
    for (const auto& [key, var] : engine_.variables())
      if (var->pushed() && (!devices || devices->contains(var->device)) && var->error != text)
        marked.push_back(var);
    for (const auto& var : marked) engine_.apply_var(var, tags::ReadResult::bad(text));
    co_return;
  }
  ReadPlanPtr plan;
  // Failures are told under the pushing family's own name.
  auto family_label = [this, &plan] {
    if (plan)
      for (const ReadGroup& g : plan->groups)
        if (!g.pairs.empty())
          if (const auto* kind = devices_.kinds().of_variables(g.pairs.front().first->type()))
            return kind->display_name;
    return std::string("push");
  };
  try {
    plan = plans_.push_plan(devices);
    co_await read_variables(engine_, plan, *reads_);
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    logger().exception(e, "{}: erro ao aplicar os valores recebidos", family_label());
  } catch (const std::exception& e) {
    logger().exception(e, "{}: erro ao aplicar os valores recebidos", family_label());
  }
  if (!plan) co_return;
  std::weak_ptr<DeviceIo*> weak = self_;
  for (const ReadGroup& g : plan->groups) {
    if (g.pairs.empty()) continue;
    const drivers::DriverKind* kind = devices_.kinds().of_variables(g.pairs.front().first->type());
    if (!kind || !kind->hook_data) continue;
    kind->hook_data(*g.driver, [weak](const std::string& device) {
      if (auto s = weak.lock(); s && *s) (*s)->notify_data(device);
    });
  }
}

void DeviceIo::notify_data(const std::string& device) {
  if (!engine_.running() || !reads_ || reads_->stopped()) return;
  push_pending_.insert(device);
  if (push_armed_) return;  // the open window covers this device too
  push_armed_ = true;
  reads_->spawn("push:gather", push_window());
}

asio::awaitable<void> DeviceIo::push_window() {
  co_await sleep_for(PUSH_GATHER);
  push_armed_ = false;
  const std::set<std::string> taken = std::exchange(push_pending_, {});
  if (taken.empty() || !engine_.running()) co_return;
  co_await read_pushed(&taken);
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
