#include "drivers/s7/planner.hpp"

#include <algorithm>
#include <map>
#include <optional>

namespace ox::drivers::s7 {

std::vector<ReadBlock> plan_reads(const std::vector<S7TagPtr>& tags, int max_block, int max_gap,
                                  const std::set<S7Key>* isolated) {
  // Area values compare as text: DB < I < M < Q; DB numbers as integers.
  std::map<std::pair<std::string, int>, std::vector<S7TagPtr>> groups;
  for (const auto& t : tags)
    groups[{std::string(value(t->address.area)), t->address.db}].push_back(t);

  std::vector<ReadBlock> out;
  for (auto& [group, members] : groups) {
    std::stable_sort(members.begin(), members.end(), [](const S7TagPtr& a, const S7TagPtr& b) {
      const int na = a->address.nbytes(), nb = b->address.nbytes();
      return std::tie(a->address.start, na) < std::tie(b->address.start, nb);
    });
    std::optional<ReadBlock> open;
    for (const auto& t : members) {
      const S7Address& a = t->address;
      const int n = a.nbytes();
      if (isolated != nullptr && isolated->contains(t->key())) {
        out.push_back(ReadBlock{a.area, a.db, a.start, n, {t}});
        continue;
      }
      if (open) {
        const int new_end = std::max(open->end(), a.start + n);
        if (a.start <= open->end() + max_gap && new_end - open->start <= max_block) {
          open->size = new_end - open->start;
          open->tags.push_back(t);
          continue;
        }
        out.push_back(std::move(*open));
      }
      open = ReadBlock{a.area, a.db, a.start, n, {t}};
    }
    if (open) out.push_back(std::move(*open));
  }
  return out;
}

}  // namespace ox::drivers::s7
