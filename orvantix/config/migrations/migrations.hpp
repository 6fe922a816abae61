#pragma once
// Start-up data migrations: they bring the files written by older versions of
// the server into the form the current services read. They keep no version
// file: each one looks for its own work in the data and does nothing when it
// finds none, so all of them run at every start, before any service exists.
// Messages go to the logger "orvantix.migrations" and begin with "migração".
#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvantix/config/config.hpp"
#include "orvantix/base/json.hpp"

namespace ox::config::migrations {

using Clock = std::chrono::system_clock;

// Name of the default profile in the old registries and of its data folder.
inline constexpr std::string_view OLD_DEFAULT = "Orvantix";
inline constexpr std::string_view DEFAULT_TAG_HISTORY = "TagHistoryProfile1";
inline constexpr std::string_view DEFAULT_ALARM_STORE = "AlarmHistoryProfile1";
inline constexpr std::string_view SIM_DEVICE = "Simulador";
// Keys of an old simulated or Modbus tag that survive its conversion.
inline constexpr std::array<std::string_view, 9> TAG_KEEP = {
    "path",          "deadband", "eng_unit", "description", "enabled",
    "format_string", "custom",   "history",  "alarms"};
// Old roots of the system tags, in the order they are rewritten.
inline constexpr std::array<std::string_view, 2> SYSTEM_PREFIXES = {"System Tags/", "Sistema/"};

// Profile names changed by one registry migration, old -> new (at most one
// pair). Empty when nothing was renamed.
using Renames = std::vector<std::pair<std::string, std::string>>;

// What the start-up must do after run_migrations.
struct MigrationResult {
  // The scan class "Padrao" became "Normal" in the configuration (in memory):
  // once the tag engine exists, finish_migrations saves the configuration.
  bool scan_renamed = false;
  // The tag definitions list was changed; run_migrations has already kept a
  // timestamped copy of the tag definitions file and rewritten it.
  bool tags_changed = false;
};

// The whole start-up sequence of the migrations, run before the first service
// is created: the scan-class migration on `config`, then migrate_all on
// `tag_defs` (the list the caller goes on using), then, when that list
// changed, a timestamped copy and an atomic rewrite of the `tags_file`.
// Errors other than those each step reports itself are thrown: the start
// fails, and what was done stays done (each step finds its own work again).
MigrationResult run_migrations(Json& config, Json& tag_defs,
                               const config::Resolve& resolve = config::resolve,
                               Clock::time_point now = Clock::now());

// The start-up's step once the tag engine exists: when the scan class was
// renamed and the configuration has a file (`_path`), the configuration is
// saved with the engine's scan classes. A failure to write it is logged as a
// warning on "orvantix" and the start goes on; the migration then repeats at
// the next start.
void finish_migrations(const MigrationResult& result, Json& config,
                       const config::ScanClassList& scan_classes,
                       Clock::time_point now = Clock::now());

// Registries, projects, tag definitions, device tags and tag collections, in
// this order; true when the tag definitions list changed.
bool migrate_all(const Json& config, Json& tag_defs, const config::Resolve& resolve,
                 Clock::time_point now = Clock::now());

// "Padrao" -> "Normal" in the configuration's `scan_classes` (same place,
// same period) and in the device variables of `devices_file`. True when the
// configuration changed and must be saved by the caller.
bool migrate_scan_class_normal(Json& config, const config::Resolve& resolve);

// Moves an old registry file (`old_name` in the folder of `new_file`) to the
// configured name, giving its profile "Orvantix" the name `new_default` (none
// when empty) together with its data folder in `data_dir` (none when empty).
// `migrated`, when given, tells whether the old file was converted.
Renames migrate_registry(const std::filesystem::path& new_file, std::string_view old_name,
                         std::string_view new_default, const std::filesystem::path& data_dir,
                         Clock::time_point now = Clock::now(), bool* migrated = nullptr);

// Old profile keys of the tag definitions (`store`, `status_store`) and the
// renamed profile names; null maps count as empty. True when a tag changed.
bool migrate_tag_defs(Json& defs, const Renames* th = nullptr, const Renames* ah = nullptr);

// Simulated and Modbus tags become device tags reading a variable of a device
// of `devices_file`. True when tags were converted and the file was written.
// `scan_classes` (the configuration's, when given) lets a tag still on the
// renamed scan class "Padrao" give its variable "Normal".
bool migrate_device_tags(Json& defs, const std::filesystem::path& devices_file,
                         const Json* scan_classes = nullptr);

// The variable name of a tag: `path` without a leading "<device>/".
std::string var_name(std::string_view path, std::string_view device);

// Brings every project folder under `root` to the layout with screens.
// Files left over in an old `views` folder (screens that `screens` already
// had, files that are not screens) are moved to
// backup_dir/views_antes_screens/<project> (<project>_<local time> when that
// is taken). Answers the number of projects changed.
int migrate_projects(const std::filesystem::path& root, const Renames* ah,
                     const std::filesystem::path& backup_dir, Clock::time_point now = Clock::now());

// Project properties in the current form: `default_view` -> `default_screen`,
// `start_kind` "view" -> "screen". Throws Error "bad_value" when `meta` is
// not an object. The argument is left unchanged.
Json migrate_meta(const Json& meta);
// A screen document upgraded in place (a value that is not an object is
// left as it is): `view` -> `screen` in component props, `store` ->
// `collection` in alarm-history components. Only the upgrades of the
// view-to-screen change; the project store owns the others.
Json& migrate_screen(Json& doc);

// Tag definitions from before tag collections are set aside and the list
// emptied; system-tag references of the projects point into "[System]".
// Runs only when the tag-collections file is missing and the data show they
// come from before tag collections (`older_data_seen`: an earlier step of
// this run found old data; old system roots in the projects; the same tags
// set aside by an earlier start that failed). Data without
// that evidence, or with signs of a newer installation (a damaged, backed-up,
// good-copied or half-written collections file, collection-prefixed tag
// paths, other tags set aside earlier), are left alone with a warning.
// True when tags were set aside.
bool migrate_tag_collections(Json& tag_defs, const Json& config, const config::Resolve& resolve,
                             Clock::time_point now = Clock::now(), bool older_data_seen = false);

// A new value of the same shape whose strings name system tags under
// "[System]" instead of the old roots; keys are never rewritten.
Json rewrite_system(const Json& v);

// File routines shared by the migrations.
// The JSON value of a UTF-8 file; throws on a missing, unreadable or bad file.
Json read(const std::filesystem::path& path);
// Writes `data` whole (indent 2, raw non-ASCII, final line break) through
// "<name>.tmp", creating missing folders. No backup.
void write(const std::filesystem::path& path, const Json& data);
// Moves a migrated old file to backup/<stem>_antes_0.16<ext> beside it (or
// with "_<local time>" appended when that name is taken); answers the new path.
std::filesystem::path retire(const std::filesystem::path& old,
                             Clock::time_point now = Clock::now());

}  // namespace ox::config::migrations
