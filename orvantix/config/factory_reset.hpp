#pragma once
// Factory reset, in two steps across a restart: `request` leaves a marker
// beside the configuration file; at the next start `apply_pending` empties
// the data, projects and log folders, removes the other configured data paths
// inside the installation, and rewrites the configuration keeping only the
// listening address, the port and the storage paths moved from their
// defaults. The backup folder is spared.
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "orvantix/config/config.hpp"
#include "orvantix/base/json.hpp"

namespace ox::config::factory_reset {

using Clock = std::chrono::system_clock;

inline constexpr std::string_view MARK = "factory_reset.pending";
// Settings copied unchanged into the rewritten configuration.
inline constexpr std::array<std::string_view, 2> KEEP_KEYS = {"bind", "http_port"};

// The marker's path: MARK in the folder of the configuration file.
std::filesystem::path mark_path(const Json& cfg);

// Writes the marker {"by": who, "at": seconds} (replacing any earlier one).
// Throws std::filesystem::filesystem_error.
void request(const Json& cfg, std::string_view who, Clock::time_point now = Clock::now());

// Folders a reset must never empty or remove, besides the file-system root,
// the installation root and its ancestors: the program's folder, the user's
// home and (taken from the configuration) the configuration folder.
struct Protected {
  std::filesystem::path program_dir;
  std::filesystem::path home;  // empty: none
  // The running program's folder and $HOME.
  static Protected current();
};

// Applies a pending reset; none when there is no marker. Returns
// {"by": requester or "", "removed": number of items handed to removal}.
// When a folder to empty or a path to remove is protected, nothing is touched,
// an error is logged and the marker stays. Other failures (a folder that
// cannot be listed) throw and leave the marker in place.
std::optional<Json> apply_pending(const Json& cfg, const config::Resolve& resolve,
                                  const Protected& guard = Protected::current());

// True when `p` (links followed) is `root` or lies beneath it.
bool inside(const std::filesystem::path& p, const std::filesystem::path& root);

// Deletes one item: a real folder with its whole tree (errors ignored), a file
// or a link as itself (a failure is logged); a missing path is left alone.
void remove_item(const std::filesystem::path& p);

}  // namespace ox::config::factory_reset
