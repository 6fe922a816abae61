#pragma once
// The scan reads: one scan of a scan class reads every device of its plan at
// once and applies each device's answer to its variables as soon as that
// device has answered.
#include <memory>
#include <string>

#include "orvantix/async/asio.hpp"
#include "orvantix/tags/engine_fwd.hpp"

namespace ox {
class TaskGroup;
}

namespace ox::devices {

class ReadPlans;
struct ReadPlan;

// The device reads run in `reads`, which outlives the scan: a read that a
// cancelled scan leaves behind is cancelled and ends in that group.
asio::awaitable<void> read_planned(tags::TagEngine& engine, ReadPlans& plans, std::string scan_class,
                                   TaskGroup& reads);
// Reads the variables of `plan` through their drivers, all devices at once,
// and applies each device's answer as soon as it comes.
asio::awaitable<void> read_variables(tags::TagEngine& engine, std::shared_ptr<const ReadPlan> plan,
                                     TaskGroup& reads);

}  // namespace ox::devices
