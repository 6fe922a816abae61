#pragma once
// Read plans per scan class: which variables a scan class reads, grouped by
// the driver object that reads them, each with its driver tag, and the
// variables whose resolution failed. A plan is built once and reused while
// the variable table and the registry's driver objects stay the same.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drivers/base.hpp"
#include "orvantix/tags/engine_fwd.hpp"

namespace ox::devices {

struct ReadGroup {
  std::shared_ptr<drivers::Driver> driver;
  // (variable, driver tag) in table order, and the same driver tags ready
  // for the driver's read.
  std::vector<std::pair<tags::VariablePtr, drivers::DriverTagPtr>> pairs;
  std::vector<drivers::DriverTagPtr> tags;
};

struct ReadPlan {
  std::uint64_t variables_version = 0;
  // Every driver object of the registry, in order. Held, not just compared by
  // address: a replaced driver stays alive while a plan names it, so a new
  // driver can never reuse its address and pass for it.
  std::vector<std::shared_ptr<drivers::Driver>> driver_key;
  std::vector<ReadGroup> groups;
  std::vector<std::pair<tags::VariablePtr, std::string>> failures;
};

using ReadPlanPtr = std::shared_ptr<const ReadPlan>;

// The plan cache of one engine, keyed by scan class name (exact).
class ReadPlans {
 public:
  explicit ReadPlans(tags::TagEngine& engine) : engine_(engine) {}
  // The scan class's plan: the cached one while still valid, else a new
  // one. A plan a read is executing stays alive while that read holds it.
  // Only failures of the resolution other than DriverError reach the caller
  // (the cache then keeps the old plan).
  ReadPlanPtr read_plan(const std::string& scan_class);
  // The variables whose devices push their data: of every device, or only
  // of `devices`. Built fresh on each call (the resolutions stay cached).
  ReadPlanPtr push_plan(const std::set<std::string>* devices = nullptr);
  // How many plans were built (a rebuild runs every resolution again).
  std::uint64_t builds() const noexcept { return builds_; }

 private:
  tags::TagEngine& engine_;
  std::unordered_map<std::string, ReadPlanPtr> read_plans_;
  std::unordered_map<std::string, std::uint64_t> plan_tver_;
  std::uint64_t builds_ = 0;
};

}  // namespace ox::devices
