#pragma once
// Groups the variables of one device read into as few read requests as the
// device's limits allow. Addresses the device has refused are read alone so
// that one bad address does not fail its neighbours.
#include <set>
#include <tuple>
#include <vector>

#include "drivers/modbus/address.hpp"
#include "drivers/modbus/config.hpp"

namespace ox::drivers::modbus {

// One read request: `count` registers or bits from `start` (0-based) on.
struct ReadBlock {
  int unit_id = 0;
  Area area = Area::HOLDING_REGISTER;
  int start = 0;
  int count = 0;
  std::vector<ModbusTagPtr> tags;  // the variables this request delivers

  int end() const { return start + count - 1; }
};

// (unit id, area, 0-based offset) of an address that is read alone.
using IsolationKey = std::tuple<int, Area, int>;
using IsolatedSet = std::set<IsolationKey>;

// Blocks ordered by unit, then area text, then start. Tags without a unit id
// go to `default_unit`. A block grows while the next variable starts at most
// `max_gap` unused addresses after its end and the whole span stays within
// `max_registers` (registers) or `max_bits` (coils, discrete inputs); a
// variable is never split, so one longer than the limit gets its own block.
std::vector<ReadBlock> plan_reads(const std::vector<ModbusTagPtr>& tags, int default_unit,
                                  int max_registers, int max_bits, int max_gap,
                                  const IsolatedSet& isolated = {});

}  // namespace ox::drivers::modbus
