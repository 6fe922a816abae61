#pragma once
// Last good copies of the JSON files the server depends on, and the repair of
// a damaged file at start: it is set aside under a `.estragado-` name and its
// last good copy is put in its place. Good copies live in one private mirror
// folder, `.copia_boa`, inside the data folder.
#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvantix/config/config.hpp"
#include "orvantix/base/json.hpp"

namespace ox::config::safe_files {

using Clock = std::chrono::system_clock;

inline constexpr std::string_view GOOD_DIR = ".copia_boa";
inline constexpr std::chrono::seconds SNAPSHOT_S{600};
// Paths relative to the data folder that the walk of the data folder leaves
// out (the path itself and everything below it).
inline constexpr std::array<std::string_view, 14> SKIP = {
    "history", "alarm_history", "logs",          "audit",          "vantbuffer",
    "notes",   "transfer",      "library",       "trend_scenarios", "backup",
    "email/queue", "vantlink/cache", GOOD_DIR,   "sessoes.json"};

// One damaged file that was handled.
struct Issue {
  std::string file;       // path relative to the root, forward slashes
  std::string moved_to;   // damaged name (file name only), empty when not renamed
  bool restored = false;  // the good copy was put back
  std::string good_time;  // the good copy's local mtime when restored, else empty
  std::string when;       // local time of the repair
  // {"file", "moved_to", "restored", "good_time", "when"} in this order.
  Json to_json() const;
};

// The process-wide list of damaged files found at start; appended to only.
class IssueList {
 public:
  void append(Issue issue);
  std::vector<Issue> snapshot() const;
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::vector<Issue> items_;
};

IssueList& issues();

// True when the whole file reads as strict UTF-8 JSON.
bool valid(const std::filesystem::path& path);

// The path of `path` relative to `root` (both with links followed), or none
// when it lies outside.
std::optional<std::filesystem::path> rel(const std::filesystem::path& path,
                                         const std::filesystem::path& root);

// The SKIP test on a forward-slash path relative to the data folder.
bool skipped(std::string_view rel);

// Where the good copy of `path` lives: data_dir/.copia_boa/<path below root>,
// or data_dir/.copia_boa/_fora/<absolute path without ":" and leading "/">
// for a file outside the root.
std::filesystem::path good_copy(const std::filesystem::path& path,
                                const std::filesystem::path& root,
                                const std::filesystem::path& data_dir);

// Repairs a damaged file; none when the file is missing, not a regular file
// or valid. The record is also appended to issues().
std::optional<Issue> check_file(const std::filesystem::path& path,
                                const std::filesystem::path& root,
                                const std::filesystem::path& data_dir, bool quiet = false,
                                Clock::time_point now = Clock::now());

// The configuration file, before any configuration exists: good copy looked
// for under root/data, no summary line (the caller reports). A file that is
// valid JSON but not an object counts as damaged too.
std::optional<Issue> check_config(const std::filesystem::path& cfg_path,
                                  const std::filesystem::path& root,
                                  Clock::time_point now = Clock::now());

// check_file on every path of files_of, with the configured data folder.
std::vector<Issue> check_data(const Json& cfg, const config::Resolve& resolve,
                              const std::filesystem::path& root,
                              Clock::time_point now = Clock::now());

// The JSON files examined and copied: the configuration entries whose key
// ends in "_file" and whose value ends in ".json", then the walk of the data
// folder (SKIP and the backup folder left out); each once, links followed.
std::vector<std::filesystem::path> files_of(const Json& cfg, const config::Resolve& resolve);

// Refreshes the good copies of the valid files whose content changed; answers
// the number of copies written. Runs are serialised process-wide, so two runs
// never write the same temporary file at once.
int snapshot(const Json& cfg, const config::Resolve& resolve, const std::filesystem::path& root);

// The "copia-boa" thread: one snapshot at start, then one every period; a
// last one when stopped.
class SnapshotThread {
 public:
  SnapshotThread(Json cfg, config::Resolve resolve, std::filesystem::path root,
                 std::chrono::milliseconds period = SNAPSHOT_S);
  ~SnapshotThread();
  SnapshotThread(const SnapshotThread&) = delete;
  SnapshotThread& operator=(const SnapshotThread&) = delete;

  // Starts the thread (once).
  void start();
  // One snapshot; an error is logged, never thrown.
  void run_once();
  // Nothing when never started; otherwise ends the thread's waiting, runs the
  // last snapshot on the caller's thread (after any run under way) and joins.
  void stop();
  // The configuration the next runs read.
  void set_config(Json cfg);

 private:
  std::unique_ptr<Json> cfg_;  // guarded by cfg_lock_
  mutable std::mutex cfg_lock_;
  config::Resolve resolve_;
  std::filesystem::path root_;
  std::chrono::milliseconds period_;
  std::mutex wait_lock_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: ends before the members it uses
};

}  // namespace ox::config::safe_files
