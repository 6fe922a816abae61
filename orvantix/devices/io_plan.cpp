#include "orvantix/devices/io_plan.hpp"

#include <algorithm>
#include <unordered_map>

#include "drivers/manager.hpp"
#include "orvantix/devices/device_io.hpp"
#include "orvantix/devices/variables.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/versioned_map.hpp"

namespace ox::devices {

using drivers::Device;
using drivers::Driver;
using drivers::DriverError;

namespace {

std::vector<std::shared_ptr<Driver>> driver_key(const tags::TagEngine& engine) {
  std::vector<std::shared_ptr<Driver>> key;
  const drivers::DeviceManager* devices = device_registry(engine);
  if (!devices) return key;
  key.reserve(devices->drivers().size());
  for (const Device& d : devices->drivers())
    if (d.driver) key.push_back(d.driver);
  return key;
}

bool same_key(const std::vector<std::shared_ptr<Driver>>& a,
              const std::vector<std::shared_ptr<Driver>>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.get() == y.get(); });
}

}  // namespace

namespace {

// `var` joins the group of its device's driver, or the plan's failures when
// it cannot be resolved.
void add_to_plan(ReadPlan& plan, const VariableContext& ctx,
                 std::unordered_map<const Driver*, std::size_t>& group_of, const tags::VariablePtr& var) {
  const DriverBinding* b = nullptr;
  try {
    b = &resolve_var(ctx, *var);
  } catch (const DriverError& e) {
    plan.failures.emplace_back(var, e.message());
    return;
  }
  auto [slot, fresh] = group_of.try_emplace(b->driver.get(), plan.groups.size());
  if (fresh) plan.groups.push_back(ReadGroup{b->driver, {}, {}});
  ReadGroup& group = plan.groups[slot->second];
  group.pairs.emplace_back(var, b->tag);
  group.tags.push_back(b->tag);
}

}  // namespace

ReadPlanPtr ReadPlans::read_plan(const std::string& scan_class) {
  auto key = driver_key(engine_);
  const std::uint64_t version = engine_.variables().version();
  if (auto it = read_plans_.find(scan_class); it != read_plans_.end() &&
                                              it->second->variables_version == version &&
                                              same_key(it->second->driver_key, key)) {
    // Driver tags that carry tag settings (deadbands) would be refreshed
    // here when the tag table moved; no family of this build has such tags.
    plan_tver_[scan_class] = engine_.tags_by_id().version();
    return it->second;
  }

  auto plan = std::make_shared<ReadPlan>();
  plan->variables_version = version;
  plan->driver_key = std::move(key);
  const VariableContext ctx = VariableContext::of(engine_);
  std::unordered_map<const Driver*, std::size_t> group_of;
  for (const auto& [k, var] : engine_.variables()) {
    if (var->scan_class != scan_class) continue;
    if (var->pushed()) continue;  // read when their data arrives
    add_to_plan(*plan, ctx, group_of, var);
  }
  ++builds_;
  read_plans_[scan_class] = plan;
  plan_tver_[scan_class] = engine_.tags_by_id().version();
  return plan;
}

ReadPlanPtr ReadPlans::push_plan(const std::set<std::string>* devices) {
  auto plan = std::make_shared<ReadPlan>();
  plan->variables_version = engine_.variables().version();
  plan->driver_key = driver_key(engine_);
  const VariableContext ctx = VariableContext::of(engine_);
  std::unordered_map<const Driver*, std::size_t> group_of;
  for (const auto& [k, var] : engine_.variables()) {
    if (!var->pushed()) continue;
    if (devices && !devices->contains(var->device)) continue;
    add_to_plan(*plan, ctx, group_of, var);
  }
  return plan;
}

}  // namespace ox::devices
