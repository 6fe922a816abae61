// The engine's loops (one per scan class, the MQTT push loop, the memory
// save loop), its start and stop, and the scan-class operations.
#include <fmt/format.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "orvantix/async/errors.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/engine_state.hpp"
#include "orvantix/tags/internal.hpp"

namespace ox::tags {

namespace {

const std::int64_t* period_of(const ScanClasses& classes, std::string_view name) {
  for (const auto& [n, ms] : classes)
    if (n == name) return &ms;
  return nullptr;
}

asio::awaitable<void> steady_sleep(double seconds) {
  return sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
}

}  // namespace

LoopClock LoopClock::steady() {
  LoopClock c;
  c.now = [] {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  };
  c.sleep = steady_sleep;
  return c;
}

std::vector<std::pair<std::string, std::string>> TagEngine::tasks() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(tasks_.size());
  for (const auto& [key, task] : tasks_) out.emplace_back(key, task.name());
  return out;
}

void TagEngine::start_loop(const std::string& name) {
  for (const auto& [key, task] : tasks_)
    if (key == name) return;
  tasks_.emplace_back(name, task_group().spawn("scan:" + name, scan_loop(name)));
}

// Cycles start one period apart (start to start); a cycle longer than the
// period is followed by a 10 ms pause and missed cycles are not made up.
asio::awaitable<void> TagEngine::scan_loop(std::string name) {
  for (;;) {
    if (!period_of(scan_classes, name)) co_return;
    const double t0 = clock.now();
    const bool blocked = standby && !standby->empty() && standby_cold;
    if (!blocked) {
      if (device_io_) {
        try {
          co_await device_io_->read_planned(name);
        } catch (const boost::system::system_error& e) {
          if (is_cancellation(e)) throw;
          logger().exception(e, "scan class {}: erro na leitura dos dispositivos", name);
        } catch (const std::exception& e) {
          logger().exception(e, "scan class {}: erro na leitura dos dispositivos", name);
        }
      }
    } else {
      // Cold standby: nothing is read; each variable is marked Bad once and
      // keeps its last value. MQTT variables are left to the push path.
      const std::string text = *standby;
      std::vector<VariablePtr> marked;
      for (const auto& [key, var] : vars_)
        if (var->scan_class == name && !var->pushed() && var->error != text)
          marked.push_back(var);
      for (const VariablePtr& var : marked) apply_var(var, ReadResult::bad(text));
    }
    const std::int64_t* ms = period_of(scan_classes, name);
    const double period = static_cast<double>(std::max<std::int64_t>(ms ? *ms : 1000, 10)) / 1000.0;
    co_await clock.sleep(std::max(period - (clock.now() - t0), 0.01));
  }
}

asio::awaitable<void> TagEngine::push_loop() {
  while (running_) {
    if (device_io_) co_await device_io_->push_read();
    co_await clock.sleep(PUSH_CHECK_S);
  }
}

asio::awaitable<void> TagEngine::mem_loop() {
  while (running_) {
    co_await clock.sleep(MEM_SAVE_S);
    try {
      co_await save_memory_async();
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      logger().exception(e, "erro ao guardar os valores das tags internas");
    } catch (const std::exception& e) {
      logger().exception(e, "erro ao guardar os valores das tags internas");
    }
  }
}

asio::awaitable<void> TagEngine::on_start() {
  executor_ = co_await asio::this_coro::executor;
  running_ = true;
  for (const auto& [name, ms] : ScanClasses(scan_classes)) start_loop(name);
  tasks_.emplace_back(std::string(PUSH_TASK), task_group().spawn("mqtt:push", push_loop()));
  restore_memory();
  tasks_.emplace_back(std::string(MEM_TASK), task_group().spawn("memory:save", mem_loop()));
  if (derived_port_) derived_port_->start();
  std::string list;
  for (const auto& [name, ms] : scan_classes)
    list += fmt::format("{}{}={}ms", list.empty() ? "" : ", ", name, ms);
  logger().info("scan classes iniciadas: {}", list);
}

asio::awaitable<void> TagEngine::on_stop() {
  running_ = false;
  if (derived_port_) co_await derived_port_->stop();
  // The loops end before the device layer that they call into, and the
  // memory values are saved once nothing changes them any more. A loop that
  // ignores its cancellation is reported by the group and left behind.
  tasks_.clear();
  co_await stop_tasks();
  if (device_io_) co_await device_io_->stop();
  // The last values reach the disk before the stop ends, off the loop like
  // every save (a save still running when the loop was cancelled is waited
  // for first: this one is written after it).
  co_await save_memory_async();
}

// --- scan classes ----------------------------------------------------------------

void TagEngine::set_scan_class(const Json& name_v, const Json& ms_v) {
  const std::int64_t ms = validate_scan_class(name_v, ms_v);
  // The name as the check read it (a number that passed is kept as its digits).
  const std::string name = name_v.is_string()    ? name_v.get<std::string>()
                           : name_v.is_boolean() ? std::string(name_v.get<bool>() ? "True" : "False")
                           : name_v.is_null()    ? std::string("None")
                                                 : to_text(name_v);
  auto it = std::find_if(scan_classes.begin(), scan_classes.end(),
                         [&](const auto& e) { return e.first == name; });
  const bool is_new = it == scan_classes.end();
  if (is_new)
    scan_classes.emplace_back(name, ms);
  else
    it->second = ms;
  // Drivers that carry the period in their per-variable handle build it
  // again at the next read; the read plans are rebuilt too.
  for (const auto& [key, var] : vars_)
    if (var->scan_class == name) var->_drv.reset();
  vars_.touch();
  if (is_new && running_) start_loop(name);
  logger().info("scan class {} = {} ms", name,
                ms_v.is_string() ? ms_v.get<std::string>() : ms_v.dump());
}

void TagEngine::delete_scan_class(const std::string& name) {
  auto it = std::find_if(scan_classes.begin(), scan_classes.end(),
                         [&](const auto& e) { return e.first == name; });
  if (it == scan_classes.end())
    throw TagError("not_found", "Device Update Rate não encontrado: " + name);
  if (scan_classes.size() == 1)
    throw TagError("conflict", "é preciso manter ao menos um Device Update Rate");
  std::size_t used = 0;
  std::string first;
  for (const auto& [key, var] : vars_) {
    if (var->scan_class != name || var->type() == "mqtt") continue;
    if (used++ == 0) first = var->device + "/" + var->name;
  }
  if (used > 0)
    throw TagError("conflict", fmt::format("Device Update Rate em uso por {} variável(is), ex.: {}",
                                           used, first));
  scan_classes.erase(it);
  auto task =
      std::find_if(tasks_.begin(), tasks_.end(), [&](const auto& e) { return e.first == name; });
  if (task != tasks_.end()) {
    Task t = task->second;
    tasks_.erase(task);
    t.cancel();
  }
  logger().info("scan class excluída: {}", name);
}

ScanClasses TagEngine::scan_class_usage() const {
  ScanClasses out;
  out.reserve(scan_classes.size());
  for (const auto& [name, ms] : scan_classes) out.emplace_back(name, 0);
  for (const auto& [key, var] : vars_) {
    if (var->type() == "mqtt") continue;
    for (auto& [name, count] : out)
      if (name == var->scan_class) ++count;
  }
  return out;
}

}  // namespace ox::tags
