#pragma once
// The simulator as the device registry builds it, and the rules of its
// variables: a simulation record instead of an address, a first value the
// moment a variable exists.
#include <functional>

namespace ox::drivers {
class DriverKinds;
}

namespace ox::drivers::simulator {

// Registers the "simulator" kind; its drivers run on `clock` when given
// (tests drive it), else on the steady clock.
void register_kinds(DriverKinds& kinds, std::function<double()> clock = {});

}  // namespace ox::drivers::simulator
