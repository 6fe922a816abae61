#pragma once
// The main configuration file `config/server.json`: the installation root,
// the built-in defaults, loading the file over them, resolving configured
// paths, reading the tag definition file and saving the configuration back.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvantix/base/json.hpp"

namespace ox::config {

// The installation root: the parent of the folder that holds the running
// executable (links resolved), computed once. Under it lie config/, logs/ and,
// by default, data/, projects/ and backup/.
std::filesystem::path ROOT_DIR();

// Replaces the installation root for the rest of the process (tests run from
// the build tree, whose root is not theirs). An empty path goes back to the
// root found from the executable.
void set_root_dir(std::filesystem::path root);

// The folder of the running executable, links resolved.
std::filesystem::path program_dir();

// The 32 built-in settings, in their order.
const Json& DEFAULTS();

// The keys that a save writes first, in this order.
inline constexpr std::array<std::string_view, 13> CONFIG_KEYS = {
    "bind",       "http_port",    "batch_ms",      "log_level",     "tags_file",
    "projects_dir", "users_file", "roles_file",    "auth_enabled",  "session_hours",
    "scan_classes", "devices_file", "local_data_dir"};

// Maps a configured path to an absolute one.
using Resolve = std::function<std::filesystem::path(const std::filesystem::path&)>;

// A copy of DEFAULTS with the top-level keys of the file laid over it (a
// shallow merge), without `modules`, plus `_path` (the file's path as text).
// `path` empty: ROOT_DIR/config/server.json. A missing file gives the
// defaults and creates nothing. Throws on a file that cannot be read, is not
// JSON (json::ParseError) or is not a JSON object (Error "bad_value").
Json load_config(const std::filesystem::path& path = {});

// An absolute path unchanged; a relative one joined to ROOT_DIR. Nothing is
// checked on disk.
std::filesystem::path resolve(const std::filesystem::path& path);

// The tag definition list stored in the file named by `tags_file`; an empty
// list when the file does not exist. Throws when it cannot be read or parsed.
Json load_tag_defs(const Json& cfg);

// The scan classes as the engine keeps them: name and period in milliseconds,
// in their order.
using ScanClassList = std::vector<std::pair<std::string, std::int64_t>>;

// Saves the configuration: `scan_classes` is first taken from `classes`, a
// timestamped copy of the current file is kept, then the file is written with
// the CONFIG_KEYS first, in their order, followed by every other key of the
// record in its order; `_path` is never written. Throws on failure, leaving
// the previous file in place.
void save_config(Json& cfg, const ScanClassList& classes,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The text setting `key`, or `fallback` when it is missing, not a text or
// empty.
std::string setting_text(const Json& cfg, std::string_view key, std::string_view fallback);

// The record's own path (`_path`), or ROOT_DIR/config/server.json when that
// entry is missing or empty.
std::filesystem::path config_file(const Json& cfg);

}  // namespace ox::config
