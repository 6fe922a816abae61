#include "drivers/melsec/planner.hpp"

#include <algorithm>
#include <map>

namespace ox::drivers::melsec {

std::pair<std::int64_t, std::int64_t> _span(const McTag& t) {
  const auto n = static_cast<std::int64_t>(t.address.number);
  if (t.address.bit_device()) return {n, n};
  return {n, n + t.words() - 1};
}

Block single_block(const McTagPtr& t) {
  Block b;
  b.device = t->address.device;
  b.bit = t->address.bit_device();
  const auto n = static_cast<std::int64_t>(t->address.number);
  b.start = b.bit ? n - n % 16 : n;
  b.words = b.bit ? 1 : t->words();
  b.tags = {t};
  return b;
}

std::vector<Block> plan_reads(const std::vector<McTagPtr>& tags, std::int64_t max_words,
                              std::int64_t max_gap, const std::set<McTag::Key>& isolated) {
  std::vector<Block> out;
  // Devices in order of first appearance.
  std::vector<std::pair<std::string, std::vector<McTagPtr>>> groups;
  for (const auto& t : tags) {
    if (!isolated.empty() && isolated.contains(t->key())) {
      out.push_back(single_block(t));
      continue;
    }
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == t->address.device; });
    if (it == groups.end()) {
      groups.emplace_back(t->address.device, std::vector<McTagPtr>{});
      it = std::prev(groups.end());
    }
    it->second.push_back(t);
  }
  for (auto& [device, group] : groups) {
    const bool bit = group.front()->address.bit_device();
    // Spans worked out once: the sort compares each many times.
    std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, const McTagPtr*>> spans;
    spans.reserve(group.size());
    for (const auto& t : group) spans.emplace_back(_span(*t), &t);
    std::stable_sort(spans.begin(), spans.end(),
                     [](const auto& a, const auto& b) { return a.first.first < b.first.first; });
    std::size_t current = 0;
    bool have = false;
    std::int64_t end = -1;  // the last point or word a variable of the block needs
    for (const auto& [span, tp] : spans) {
      const McTagPtr& t = *tp;
      const auto [s, e] = span;
      if (have) {
        Block& b = out[current];
        if (bit) {
          const std::int64_t words = (e - b.start) / 16 + 1;
          if (s <= end + 1 + max_gap * 16 && words <= max_words) {
            b.words = std::max(b.words, words);
            end = std::max(end, e);
            b.tags.push_back(t);
            continue;
          }
        } else {
          const std::int64_t words = std::max(b.start + b.words, e + 1) - b.start;
          if (s <= end + 1 + max_gap && words <= max_words) {
            b.words = words;
            end = std::max(end, e);
            b.tags.push_back(t);
            continue;
          }
        }
      }
      Block b;
      b.device = device;
      b.bit = bit;
      b.start = bit ? s - s % 16 : s;
      b.words = bit ? 1 : e - s + 1;
      b.tags = {t};
      out.push_back(std::move(b));
      current = out.size() - 1;
      have = true;
      end = e;
    }
  }
  return out;
}

}  // namespace ox::drivers::melsec
