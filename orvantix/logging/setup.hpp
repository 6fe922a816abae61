#pragma once
// Logging of the whole process: the root level, the console, the rotating
// file logs/orvantix.log and the in-memory ring of recent records.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/logging/logging.hpp"

namespace ox::log {

// Size and backups of logs/orvantix.log.
inline constexpr std::uint64_t LOG_FILE_MAX_BYTES = 1000000;
inline constexpr int LOG_FILE_BACKUPS = 5;

// One record of the ring; JSON keys seq, time, level, logger, message.
struct RingEntry {
  std::int64_t seq = 0;
  double time = 0;  // seconds since the Unix epoch, with fraction
  std::string level;
  std::string logger;
  std::string message;  // merged message, without exception text
};

void to_json(nlohmann::ordered_json& j, const RingEntry& e);

// The most recent records, each numbered, so that a client can poll for the
// records after the number it already has.
class MemoryLogHandler : public Handler {
 public:
  explicit MemoryLogHandler(std::size_t capacity = 5000);

  void emit(const Record& record) override;

  // A copy of the ring, oldest first, taken in one step.
  std::vector<RingEntry> records();
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::deque<RingEntry> records_;
  std::int64_t seq_ = 0;
};

// The process's one ring (capacity 5000). Never replaced, so entries and
// numbering survive any re-configuration. Not for use during static
// initialisation.
extern MemoryLogHandler& MEMORY;

// Creates `root_dir`/logs, sets the root level to `level` (any letter case),
// replaces every root handler by the console, the rotating file
// logs/orvantix.log (1,000,000 bytes, 5 backups) and MEMORY. An unknown level
// name throws before any handler is touched.
void setup_logging(std::string_view level, const std::filesystem::path& root_dir);

// Attaches MEMORY unless it is attached, and lowers the root level to INFO
// when it is unset or above INFO.
void attach_memory_handler();

// Sets the root level to the upper-cased name; an unknown name throws and
// changes nothing.
void set_level(std::string_view level);

}  // namespace ox::log
