#pragma once
// The scan reads: one scan of a scan class reads every device of its plan at
// once and applies each device's answer to its variables as soon as that
// device has answered.
#include <memory>
#include <string>

#include "orvantix/async/asio.hpp"

namespace ox::tags {
class TagEngine;
}

namespace ox::devices {

class ReadPlans;

asio::awaitable<void> read_planned(tags::TagEngine& engine, ReadPlans& plans, std::string scan_class);

// Makes the engine's scan loops read the devices through read plans of
// their own.
void attach_reads(tags::TagEngine& engine);

}  // namespace ox::devices
