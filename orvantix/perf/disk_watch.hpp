#pragma once
// The free-space watch: which disk it measures and its last measurement.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ox::perf::disk_watch {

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

// Below this many free MB (of 1,048,576 bytes) the disk is "full"; at or
// above WARN_PCT used, or below WARN_FREE_MB free, it is "warn".
inline constexpr double FULL_FREE_MB = 100.0;
inline constexpr double WARN_PCT = 90.0;
inline constexpr double WARN_FREE_MB = 1024.0;
// Lifetime of a checked result, in seconds.
inline constexpr double CHECK_S = 30.0;

// A classified measurement of the watched folder's disk. The figures are
// null when the disk could not be measured (status "ok" then).
struct Check {
  std::optional<double> free_mb;
  std::optional<double> total_mb;
  std::optional<double> used_pct;
  std::string status = "ok";  // "ok", "warn" or "full"
  std::string path;           // the configured folder
};

// The classification of `free_bytes` free of `total_bytes`, figures
// rounded to one decimal.
Check judge(std::uint64_t free_bytes, std::uint64_t total_bytes, const std::filesystem::path& folder);

// The current result, measured at most once per CHECK_S seconds (always with
// `force`); a change of status since the last announced one is logged on
// "orvantix.disk".
Check check(bool force = false);

}  // namespace ox::perf::disk_watch
