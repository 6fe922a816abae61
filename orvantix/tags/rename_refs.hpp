#pragma once
// Following tag renames: once tags have new paths, every place that names
// them by path follows, namely the other tag definitions (expression code,
// reference paths, query SQL, alarm definitions) and the JSON files of every
// project; user scripts are only searched and reported, never changed.
//
// Runs on the event-loop thread that owns the engine (it changes tag
// definitions); the file work is synchronous, so nothing interleaves with it.
#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvantix/base/json.hpp"

namespace ox::tags {

class TagEngine;

// (old path, new path) of one tag.
using RenamePair = std::pair<std::string, std::string>;

// JSON keys whose string value is, as a whole, a tag path (exact, case-sensitive).
inline constexpr std::array<std::string_view, 10> TAG_KEYS{
    "target", "tag", "badge", "writeTag", "source", "src", "path", "stateTag", "resetTag", "tags"};

// The lookup of one rename operation: recognises an old path in every form
// users write it (with or without the collection prefix, any letter case,
// blanks around segments) and gives the text to put in its place.
class RenameMap {
 public:
  // The pairs hold together (a later pair with the same old path replaces
  // an earlier one). Pairs with an empty side, equal sides, or an old path
  // with no name part are ignored.
  explicit RenameMap(const std::vector<RenamePair>& pairs);

  // Map key of `p` read in the collection `def`: "[coll]rel" lower-cased,
  // the empty text when `p` has no name part. A bracketed prefix names its
  // own collection (an empty or malformed one means "default").
  static std::string q(std::string_view p, std::string_view def);

  // The new path for `s` taken as a whole, or none. A path written without
  // a prefix stays without one when its new place is in `def`.
  std::optional<std::string> new_for(std::string_view s, std::string_view def) const;
  // new_for on `s`, then on `s` without its last ".property" suffix.
  std::optional<std::string> swap_path(std::string_view s, std::string_view def) const;
  // `s` with its {path} references rewritten; counts each one replaced.
  std::string text(std::string_view s, std::string_view def);
  // One string value found under `key`: a whole path under a tag key,
  // otherwise its brace references.
  std::string str(std::string_view v, std::string_view def, std::string_view key);
  // Rewrites every string of `obj` in place (object keys never) and returns it.
  Json& walk(Json& obj, std::string_view def, std::string_view key = {});

  bool empty() const noexcept { return map_.empty(); }
  // Key -> new path (as the pair wrote it).
  const std::unordered_map<std::string, std::string>& entries() const noexcept { return map_; }

  // References replaced through this map so far (whole values, brace
  // references, reference-tag paths); callers compare it around a step.
  std::int64_t n = 0;

 private:
  std::unordered_map<std::string, std::string> map_;
};

// Rewrites one definition held outside the tag registry (a UDT member
// definition or an instance override) in place: its expression code,
// reference path and query SQL, in their object or their short text form,
// and its alarms. True when it changed.
bool rewrite_udt_def(Json& def, RenameMap& m);

// Rewrites the engine's tag definitions through `m` (expression code,
// reference paths, query SQL, alarms of every visited tag); system and
// remote tags and UDT instance members are left alone, while the UDT member
// definitions and instance overrides that the engine's udt_walk hands out
// are rewritten in place. Returns the paths of
// the tags updated, in registry order. A tag that the engine refuses keeps
// its definition (warning logged). `updated`, when given, receives each path
// as soon as its tag is updated, so a caller still knows them when a later
// step throws; `udt_changed`, when given, is set when a UDT definition or
// instance override changed (instance records are saved with the tags).
std::vector<std::string> apply_tags(TagEngine& engine, RenameMap& m,
                                    std::vector<std::string>* updated = nullptr, bool* udt_changed = nullptr);

// The JSON files of a project folder that the rename visits: every *.json
// at any depth (any letter case of the ending), sorted segment by segment on
// lower-cased names, without the folders `backup` and `files` at the top and
// without any file named `project.json`.
std::vector<std::filesystem::path> project_files(const std::filesystem::path& pdir);

// The project default collection of a parsed project.json.
std::string project_collection(const Json& project);

// Rewrites the project files under `projects_root` through `m`; each
// rewritten file replaces the old one atomically (flushed to disk). Result:
// project folder name -> rewritten files relative to it ("/" separators),
// in visiting order. `out`, when given, is the result being built, so a
// caller still has it when a write throws part way.
Json apply_projects(const std::filesystem::path& projects_root, RenameMap& m, Json* out = nullptr);

// Labels of the scripts that still mention an old path (server scripts,
// project library modules and event scripts, code held in project files).
Json script_usage(const std::vector<RenamePair>& pairs, const std::filesystem::path& projects_root,
                  const std::optional<std::filesystem::path>& scripts_dir);

// What one propagation did: `result` holds `tags`, `projects`, `scripts` and
// `count`, in this order. When a step failed, `error` holds its text and
// `result` what was done before the failure (those changes stay made).
struct Propagation {
  Json result;
  std::optional<std::string> error;
  std::exception_ptr failure;  // the failure itself, for its log record
  // A UDT definition or instance override changed: the tag definitions need
  // saving even when `tags` is empty.
  bool udt_changed = false;
};

// The propagation of one rename operation: tag definitions, then project
// files, then the script report, all through one map. Pairs with an empty
// side or equal sides are dropped first; with none left nothing is touched.
Propagation apply(TagEngine& engine, const std::filesystem::path& projects_root,
                  const std::vector<RenamePair>& pairs,
                  const std::optional<std::filesystem::path>& scripts_dir);

}  // namespace ox::tags
