#pragma once
// How the variables of one scan become batch reads: variables of the same
// device that lie close together share one request of words, bit devices
// are read 16 points to a word, and variables the controller refused are
// read alone so that one bad address cannot spoil its neighbours.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drivers/melsec/config.hpp"

namespace ox::drivers::melsec {

// One planned batch read.
struct Block {
  std::string device;
  bool bit = false;
  // Word devices: the first word read. Bit devices: the first point read,
  // always a multiple of 16.
  std::int64_t start = 0;
  std::int64_t words = 1;
  // The variables served, in the order they joined.
  std::vector<McTagPtr> tags;
};

// (first, last) of a variable: points for a bit device, words otherwise.
std::pair<std::int64_t, std::int64_t> _span(const McTag& t);

// The block of a variable read on its own.
Block single_block(const McTagPtr& t);

// Isolated variables first, each alone, in the given order; then each
// device in order of its first other variable, its blocks by ascending
// start. A block never exceeds `max_words` unless a single variable does,
// and the unused words between two variables of a block never exceed
// `max_gap` (counted in points x16 for bit devices). No variable is split.
std::vector<Block> plan_reads(const std::vector<McTagPtr>& tags, std::int64_t max_words,
                              std::int64_t max_gap, const std::set<McTag::Key>& isolated = {});

}  // namespace ox::drivers::melsec
