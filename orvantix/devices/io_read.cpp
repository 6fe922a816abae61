#include "orvantix/devices/io_read.hpp"

#include <optional>
#include <vector>

#include <boost/asio/post.hpp>

#include "orvantix/devices/io_plan.hpp"
#include "orvantix/devices/variables.hpp"
#include "orvantix/async/errors.hpp"
#include "orvantix/async/sync.hpp"
#include "orvantix/async/task.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "orvantix/tags/model.hpp"

namespace ox::devices {

using drivers::Driver;
using drivers::DriverTagPtr;
using drivers::TagValues;

namespace {

// What the device reads of one scan hand back. Shared with the read tasks,
// so an answer that arrives after the scan has ended lands here and is
// dropped with it, never in a finished scan.
struct ScanState {
  std::vector<std::optional<TagValues>> answers;
  std::vector<std::string> errors;
  AsyncQueue<std::size_t> finished;
};

// Cancels the reads still running when the scan ends in any way.
struct TaskGuard {
  std::vector<Task> tasks;
  ~TaskGuard() {
    for (auto& t : tasks) t.cancel();
  }
};

asio::awaitable<void> read_group(std::shared_ptr<ScanState> state, std::size_t i, std::shared_ptr<Driver> driver,
                                 std::vector<DriverTagPtr> tags) {
  try {
    state->answers[i] = co_await driver->read(std::move(tags));
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    state->errors[i] = e.what();
  } catch (const std::exception& e) {
    state->errors[i] = e.what();
  }
  state->finished.try_push(i);
}

}  // namespace

asio::awaitable<void> read_planned(tags::TagEngine& engine, ReadPlans& plans, std::string scan_class,
                                   TaskGroup& reads) {
  co_await read_variables(engine, plans.read_plan(scan_class), reads);
}

asio::awaitable<void> read_variables(tags::TagEngine& engine, ReadPlanPtr plan, TaskGroup& reads) {
  for (const auto& [var, message] : plan->failures) engine.apply_var(var, tags::ReadResult::bad(message));
  if (plan->groups.empty()) co_return;

  const std::uint64_t reference = plan->variables_version;
  auto state = std::make_shared<ScanState>();
  state->answers.resize(plan->groups.size());
  state->errors.resize(plan->groups.size());
  auto ex = co_await asio::this_coro::executor;
  TaskGuard guard;
  for (std::size_t i = 0; i < plan->groups.size(); ++i) {
    const ReadGroup& g = plan->groups[i];
    guard.tasks.push_back(reads.spawn("devices/" + g.driver->name, read_group(state, i, g.driver, g.tags)));
  }

  for (std::size_t left = plan->groups.size(); left > 0; --left) {
    const std::size_t i = co_await state->finished.pop();
    const ReadGroup& g = plan->groups[i];
    const bool same_version = engine.variables().version() == reference;
    // A variable deleted or replaced while its device was read gets nothing.
    auto current = [&](const tags::VariablePtr& var) {
      if (same_version) return true;
      const tags::VariablePtr* now = engine.variables().find({var->device, var->name});
      return now != nullptr && *now == var;
    };
    if (!state->answers[i]) {
      const auto bad = tags::ReadResult::bad("erro no driver: " + state->errors[i]);
      for (const auto& [var, tag] : g.pairs) {
        if (current(var)) engine.apply_var(var, bad);
      }
      continue;
    }
    const TagValues& answer = *state->answers[i];
    for (const auto& [var, tag] : g.pairs) {
      if (!current(var)) continue;
      auto it = answer.find(tag->path);
      if (it == answer.end()) {
        engine.apply_var(var, nullptr);
      } else {
        engine.apply_var(var, to_read_result(it->second));
      }
    }
    // Applying a large answer never holds the loop for the whole scan.
    if (left > 1) co_await asio::post(ex, asio::use_awaitable);
  }
}

}  // namespace ox::devices
