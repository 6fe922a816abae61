#pragma once
// Read planning: the variables due in one scan become contiguous byte blocks
// per area and DB, each read later as one item of a multi-item Read Var.
// Variables isolated after a refusal get blocks of their own.
#include <set>
#include <vector>

#include "drivers/s7/config.hpp"

namespace ox::drivers::s7 {

// Sizes of the parts of Read Var messages, in bytes of the S7 PDU (without
// the ISO-on-TCP framing).
inline constexpr int MAX_ITEMS = 20;
inline constexpr int REQ_HEADER = 12;
inline constexpr int ITEM_SPEC = 12;
inline constexpr int RESP_HEADER = 14;
inline constexpr int ITEM_HEADER = 4;

struct ReadBlock {
  Area area = Area::DB;
  int db = 0;
  int start = 0;
  int size = 0;
  std::vector<S7TagPtr> tags;

  int end() const { return start + size; }
  // Room in a Read Var answer: item header, data, and a fill byte after odd
  // data (counted for the last item too, on the safe side).
  int resp_size() const { return ITEM_HEADER + size + (size & 1); }
};

// `max_block` bounds the growth of a block by merging (a single variable
// longer than it still gets its block); `max_gap` is the largest run of
// unused bytes a block may bridge. Groups come out in (area text, DB) order.
std::vector<ReadBlock> plan_reads(const std::vector<S7TagPtr>& tags, int max_block, int max_gap,
                                  const std::set<S7Key>* isolated = nullptr);

}  // namespace ox::drivers::s7
