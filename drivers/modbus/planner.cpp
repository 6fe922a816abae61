#include "drivers/modbus/planner.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

namespace ox::drivers::modbus {

std::vector<ReadBlock> plan_reads(const std::vector<ModbusTagPtr>& tags, int default_unit,
                                  int max_registers, int max_bits, int max_gap,
                                  const IsolatedSet& isolated) {
  // Keyed by unit, then the area's text: coils, discrete inputs, holding
  // registers, input registers within one unit.
  std::map<std::pair<int, std::string_view>, std::vector<ModbusTagPtr>> groups;
  for (const auto& t : tags) {
    const int unit = t->unit_id.value_or(default_unit);
    groups[{unit, to_string(t->address.area)}].push_back(t);
  }

  std::vector<ReadBlock> out;
  for (auto& [key, group] : groups) {
    const int unit = key.first;
    const Area area = group.front()->address.area;
    const long long limit = is_bit(area) ? max_bits : max_registers;
    std::stable_sort(group.begin(), group.end(), [](const ModbusTagPtr& a, const ModbusTagPtr& b) {
      if (a->address.offset != b->address.offset) return a->address.offset < b->address.offset;
      return a->count() < b->count();
    });

    std::optional<ReadBlock> cur;
    for (const auto& t : group) {
      const int start = t->address.offset;
      const int end = start + t->count() - 1;
      if (isolated.contains({unit, area, start})) {
        if (cur) out.push_back(std::move(*std::exchange(cur, std::nullopt)));
        out.push_back(ReadBlock{unit, area, start, t->count(), {t}});
        continue;
      }
      if (cur) {
        const int new_end = std::max(cur->end(), end);
        const bool near =
            static_cast<long long>(start) <= static_cast<long long>(cur->end()) + 1 + max_gap;
        const bool small = static_cast<long long>(new_end) - cur->start + 1 <= limit;
        if (near && small) {
          cur->count = new_end - cur->start + 1;
          cur->tags.push_back(t);
          continue;
        }
        out.push_back(std::move(*cur));
      }
      cur = ReadBlock{unit, area, start, t->count(), {t}};
    }
    if (cur) out.push_back(std::move(*cur));
  }
  return out;
}

}  // namespace ox::drivers::modbus
