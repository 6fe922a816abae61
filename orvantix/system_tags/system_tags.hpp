#pragma once
// The [System] tag service: read-only tags of kind "system" that show the
// server's own health (the server process and its computer, every device,
// the audit trail, the diagnostics log, security and transfer packages) and
// follow the figures of the other services once a second.
//
// Every tag is created, written and removed here, through the tag engine's
// system-tag operations, in folders whose tables are in catalogue.hpp. A
// refresher reads one source and writes its folders; each runs in a guard of
// its own, so one failing source never holds up the others: its folders
// turn Bad until it succeeds again, and its error is logged once per
// distinct text. Figures read from stores (SQLite databases, files) are read
// on a worker and written back on the loop.
//
// Loop-confined: everything here runs on the event-loop thread, like the
// tag engine it writes; the worker jobs only read their stores and hand
// back what the loop then writes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvantix/async/service.hpp"
#include "orvantix/devices/device_ops.hpp"
#include "orvantix/perf/disk_watch.hpp"
#include "orvantix/system_tags/catalogue.hpp"
#include "orvantix/tags/engine_fwd.hpp"

namespace ox {
class WorkerPool;
using Json = nlohmann::ordered_json;
namespace tags {
class TagEngine;
}
namespace drivers {
class DeviceManager;
}
namespace realtime {
class RealtimeHub;
}
namespace audit {
class AuditStore;
}
namespace log::logstore {
class LogStore;
}
namespace auth {
class AuthManager;
}
}  // namespace ox

namespace ox::system_tags {

class ProcessMetrics;

// Tag name -> value, written in this order.
using Values = std::vector<std::pair<std::string, Json>>;

// What the service reads. Every source may be absent: its folders are then
// not created and its refresher does not run.
struct Sources {
  drivers::DeviceManager* devices = nullptr;
  realtime::RealtimeHub* hub = nullptr;
  audit::AuditStore* audit = nullptr;
  log::logstore::LogStore* logstore = nullptr;
  auth::AuthManager* auth = nullptr;
  // The threads that read the stores' figures once the service runs.
  WorkerPool* workers = nullptr;
  // The one-minute window of the performance monitor (keys "ready", "loop",
  // "process", "top", "modules").
  std::function<Json()> perf_snapshot;
  // The process and computer figures; absent when /proc cannot be read.
  std::unique_ptr<ProcessMetrics> metrics;
  // The free-space watch of the data folder's disk.
  std::function<perf::disk_watch::Check()> disk = [] { return perf::disk_watch::check(); };
  // Monotonic seconds, for the throttles.
  std::function<double()> monotonic;
};

class SystemTags final : public Service {
 public:
  static constexpr double CPU_EVERY_S = 2.0;
  static constexpr double PERF_EVERY_S = 5.0;
  static constexpr double MODULES_EVERY_S = 10.0;

  // One source's figures written into its folders, run by every refresh in
  // the order added. A new source adds one refresher (see install_refreshers
  // in refreshers.cpp) and the table of its folder.
  struct Refresher {
    std::string name;                  // names the source in its error line
    std::vector<std::string> folders;  // fixed folders it writes
    std::string items;                 // base of its per-item folders, if any
    double period_s = 0.0;             // at most this often (0: every cycle)
    int log_level = 0;                 // of its error line (0: ERROR)
    // The error line; "{}" in it takes the error's text. Empty: the
    // refresh cycle's own line, with the source and the error as details.
    std::string log_text;
    // Writes the figures, on the loop.
    std::function<void()> run;
    // Or: reads the figures (on a worker once the service runs) and answers
    // the step that writes them on the loop.
    std::function<std::function<void()>()> query;
  };

  // Creates the fixed folders of the given sources with their initial values
  // (reads nothing yet); the first figures come with start().
  SystemTags(tags::TagEngine& engine, Sources sources, double interval_s = 1.0);
  ~SystemTags() override;

  // One refresh cycle; never throws for a failing source.
  void refresh();

  double interval_s() const noexcept { return interval_s_; }

  // --- bookkeeping of the folders ---------------------------------------------
  // Creates the folder's tags from the table, once: a folder that exists is
  // left as it is. A tag whose path is taken is logged and left out.
  void ensure(const std::string& folder, const Defs& defs);
  // Removes the tags that ensure created in the folder and forgets it.
  void drop(const std::string& folder);
  // Holds exactly one sub-folder of `base` per item name, with the table's
  // tags: folders no longer wanted go first, new ones are created in
  // ascending order of their paths. Names that differ only in letter case
  // get distinct folders (a "_" appended to the later ones). Answers the
  // folder of each name, in the order of `names`.
  std::vector<std::pair<std::string, std::string>> sync(const std::string& base,
                                                        const std::vector<std::string>& names,
                                                        const Defs& defs);
  // Writes the values into the folder's system tags with quality Good, only
  // where the value or the quality differs; null is "" for a String tag and 0
  // otherwise. A value that does not convert to the tag's datatype is
  // skipped; names without a system tag are ignored.
  void set(const std::string& folder, const Values& values);

  // The folders in creation order, and the tag paths of one (null: none).
  std::vector<std::string> folders() const;
  const std::vector<std::string>* folder_tags(const std::string& folder) const;

  // Before start: adds a refresher after those installed.
  void add_refresher(Refresher r);

 private:
  struct Guard {
    bool failing = false;
    std::string logged;  // the error text last logged
  };
  struct Slot {
    Refresher r;
    std::optional<double> stamp;
    bool busy = false;
    Guard guard;
  };
  struct Folder {
    std::string path;
    std::vector<std::string> tags;
    // Tag name -> the tag, in table order: set() finds a figure's tag
    // without building its path, while the tag map is as when they were
    // taken (tag_version_).
    std::vector<std::pair<std::string, tags::TagPtr>> named;
  };
  // What the last sync of a base was asked and answered.
  struct Synced {
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> folders;
  };

  asio::awaitable<void> on_start() override;
  asio::awaitable<void> on_stop() override;
  asio::awaitable<void> loop();
  asio::awaitable<void> run_query(std::size_t slot);

  void install_refreshers();
  double now() const;
  // Runs `fn`; a failure turns the scope's tags Bad and is logged once per
  // text, a success after failures makes them Good again. True on success.
  using Scope = std::function<std::vector<std::string>()>;
  bool guarded(Guard& g, const Refresher& r, const Scope& scope, const std::function<void()>& fn);
  std::vector<std::string> scope_of(const Refresher& r) const;
  // Sets the quality of the scope's tags: Bad, or Good again.
  void mark(const std::vector<std::string>& scope, bool bad);
  void log_failure(Guard& g, const Refresher& r, const std::exception_ptr& error);
  // Takes every folder's tags anew when the tag map changed under them.
  void retake_tags();

  // The refreshers of the sources this build has (refreshers.cpp).
  void refresh_server();
  void refresh_devices();
  void refresh_perf();
  void refresh_security();
  std::function<void()> query_audit();
  std::function<void()> query_diag();

  tags::TagEngine& engine_;
  Sources src_;
  double interval_s_;
  std::vector<Folder> folders_;
  std::unordered_map<std::string, std::size_t> folder_index_;
  std::vector<std::unique_ptr<Slot>> slots_;
  // Per device folder: the guard of that one device.
  std::unordered_map<std::string, Guard> item_guards_;
  std::unordered_map<std::string, Synced> synced_;
  std::uint64_t tag_version_ = 0;
  devices::DeviceTagTally tally_;
  std::optional<double> cpu_t_;
  std::pair<double, double> cpu_{0.0, 0.0};
};

// --- figures, from the sources' records ------------------------------------------
// Local time of epoch milliseconds as "%d/%m/%Y %H:%M:%S"; "" for 0 or null.
std::string local_time_text(const Json& ms);
// Bytes in MB (1,048,576 bytes), two decimals.
double megabytes(double bytes);
// The four tags of an external copy from a store's "external" entry.
Values ext_copy(const Json& ext);
// [System]Auditoria from the audit store's statistics, [System]Diagnostico
// from the log store's; std::invalid_argument when a figure is missing.
Values audit_values(const Json& stats);
Values diag_values(const Json& stats);
// [System]ExportarImportar from the transfer history (newest first).
Values transfer_values(const Json& history);
// [System]Desempenho from the performance monitor's window; nothing when
// the window holds no samples yet.
std::optional<Values> perf_values(const Json& snapshot);
// One device's folder from its driver's diagnostics, its enabled flag and
// its counts (variables, variables Bad).
Values device_values(const Json& diagnostics, bool enabled, std::int64_t variables,
                     std::int64_t variables_bad);

}  // namespace ox::system_tags
