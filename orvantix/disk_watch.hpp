#pragma once
// The free-space watch: which disk it measures and its last measurement.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace ox::disk_watch {

struct Measurement {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};

// Makes `folder` the one whose disk is measured and forgets the last
// measurement.
void configure(const std::filesystem::path& folder);
std::filesystem::path folder();
// Measures now and keeps the result; nothing when the disk cannot be read.
std::optional<Measurement> measure();
std::optional<Measurement> last();

}  // namespace ox::disk_watch
