#include "orvantix/devices/comm_log.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/devices/internal.hpp"

namespace ox::devices {

CommLog::CommLog(const tags::LoopClock& clock, std::function<std::optional<Executor>()> loop)
    : clock_(clock), loop_(std::move(loop)) {}

CommLog::~CommLog() = default;

asio::awaitable<void> CommLog::stop() {
  if (timers_) {
    co_await timers_->stop(std::chrono::seconds(1));
    timers_.reset();
  }
  for (auto& [device, w] : windows_)
    if (w.timer == Timer::SCHEDULED) flush(device);
}

void CommLog::log_comm(const tags::Variable& var, const std::optional<std::string>& error) {
  const double now = clock_.now();
  const bool failed = error && !error->empty();
  auto it = windows_.find(var.device);
  if (it == windows_.end() || now - it->second.t >= COMM_LOG_WINDOW_S) {
    if (it != windows_.end()) flush(var.device);
    it = windows_.insert_or_assign(var.device, Window{.t = now}).first;
  }
  Window& w = it->second;
  if (w.n < COMM_LOG_EACH) {
    ++w.n;
    if (failed)
      logger().warning("{}/{}: {}", var.device, var.name, *error);
    else
      logger().info("{}/{}: comunicação restabelecida", var.device, var.name);
    return;
  }
  if (failed) {
    ++w.bad;
    w.err = *error;
  } else {
    ++w.ok;
  }
  if (w.timer != Timer::NONE) return;
  std::optional<Executor> ex = loop_ ? loop_() : std::nullopt;
  if (!ex) {
    w.timer = Timer::NO_LOOP;
    return;
  }
  if (!timers_) timers_ = std::make_unique<TaskGroup>(*ex, "comm_log");
  timers_->spawn("comm_log:" + var.device, flush_later(var.device));
  w.timer = Timer::SCHEDULED;
}

asio::awaitable<void> CommLog::flush_later(std::string device) {
  co_await clock_.sleep(COMM_LOG_WINDOW_S);
  flush(device);
}

void CommLog::flush(const std::string& device) {
  auto it = windows_.find(device);
  if (it == windows_.end()) return;
  Window& w = it->second;
  if (w.bad != 0)
    logger().warning("{}: e mais {} variável(is) com falha: {}", device, w.bad, w.err.value_or(""));
  if (w.ok != 0)
    logger().info("{}: e mais {} variável(is) com comunicação restabelecida", device, w.ok);
  w.bad = 0;
  w.ok = 0;
  w.timer = Timer::NONE;
}

}  // namespace ox::devices
