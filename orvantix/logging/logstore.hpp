#pragma once
// The log store: every record that passes the root level is queued by
// HANDLER without waiting and written by the store's writer thread
// "orvantix-logs" into the SQLite database <folder>/logs.db, filed under a log
// group, pruned by age and size, and read back by filtered queries.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/base/error.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox::log::logstore {

using Json = nlohmann::ordered_json;

// --- constants -----------------------------------------------------------------

inline constexpr int MAX_DAYS = 3650;
inline constexpr int MAX_MB = 100000;
// Longest search text of a query, in characters: SQLite refuses LIKE
// patterns past 50,000 bytes, and nobody searches a log for more.
inline constexpr std::size_t MAX_SEARCH_CHARS = 1000;

struct LevelEntry {
  std::string_view name;
  int number;
};
inline constexpr std::array<LevelEntry, 5> LEVELS{{
    {"DEBUG", 10}, {"INFO", 20}, {"WARNING", 30}, {"ERROR", 40}, {"CRITICAL", 50}}};

// LEVELS by name (exact match); nullopt for any other text.
std::optional<int> level_number(std::string_view name);
// LEVEL_NAMES: the name of a level number, or the number in decimal digits.
std::string level_text(int number);

// --- log groups ----------------------------------------------------------------

struct GroupEntry {
  std::string_view key;
  std::string_view label;
};

// Top-level groups in display order. "devices" is a parent only.
inline constexpr std::array<GroupEntry, 16> GROUPS{{
    {"server", "Server"},
    {"tags", "Tags"},
    {"devices", "Dispositivos e drivers"},
    {"alarms", "Alarmes"},
    {"history", "Histórico de tags"},
    {"db", "Banco de dados e VantBuffer"},
    {"scripts", "Scripts do Server"},
    {"auth", "Login e usuários"},
    {"clients", "Clientes (Studio/View)"},
    {"opcua_server", "OPC-UA Server"},
    {"modbus_server", "Modbus Server"},
    {"modbus_slave", "Modbus Slave"},
    {"vantlink", "VantLink"},
    {"redundancy", "Redundância"},
    {"backup", "Backup & Restore"},
    {"external", "Bibliotecas externas"},
}};

// Device groups, children of "devices", in display order.
inline constexpr std::array<GroupEntry, 8> DRIVERS{{
    {"devices.modbus", "Modbus"},
    {"devices.opcua", "OPC-UA"},
    {"devices.s7", "Siemens S7"},
    {"devices.ethernetip", "EtherNet/IP"},
    {"devices.melsec", "Mitsubishi"},
    {"devices.mqtt", "MQTT / Sparkplug"},
    {"devices.simulator", "Simulador"},
    {"devices.other", "Outros (dispositivos)"},
}};

// GROUP_KEYS: one of the 24 keys of GROUPS and DRIVERS.
bool is_group_key(std::string_view key);

// The group of a logger name: first prefix rule that matches a whole dotted
// part, "external" when none does.
std::string_view group_of(std::string_view logger);

// The extra record fields that file a record under a device's group
// ("devices.<family>", or "devices.other" for a family without a group).
// An absent or empty driver name is Modbus.
ox::log::Extra device_group(std::optional<std::string_view> driver);

// Requested groups as stored keys: trimmed, "devices" expanded into its eight
// children, unknown values dropped; sorted, without repetitions.
std::vector<std::string> expand_groups(const std::vector<std::string>& keys);

// --- settings ------------------------------------------------------------------

struct ExternalSettings {
  bool enabled = false;
  std::string connection;
  std::string table = "ox_logs";
  int days = 365;  // 0: the external rows are never deleted

  bool operator==(const ExternalSettings&) const = default;
};

struct LogSettings {
  int days = 30;
  int max_mb = 300;
  ExternalSettings external;

  bool operator==(const LogSettings&) const = default;
};

inline const LogSettings DEFAULTS{};

// The settings document: days, max_mb, external{enabled, connection, table, days}.
Json to_json(const LogSettings& s);

// A refusal of the log store: a Portuguese message, answered as 400 bad_value.
class LogValueError : public Error {
 public:
  explicit LogValueError(std::string message);
};

// A complete, clean settings document from one that may be null, empty or
// partial. Throws LogValueError.
LogSettings clean_settings(const Json& data);

// --- record path ---------------------------------------------------------------

// A record as queued for the store. `grp` is empty unless the record carried a
// valid group mark.
struct QueuedRow {
  std::int64_t t = 0;  // epoch milliseconds
  int lv = 0;
  std::string logger;  // at most 200 characters
  std::string msg;     // at most 20000 characters, exception text included
  std::string grp;
};

// Turns records into rows and queues them without ever waiting; a record that
// finds the queue full is counted in dropped() and not stored.
class LogDbHandler : public ox::log::Handler {
 public:
  explicit LogDbHandler(std::size_t maxsize = 50000);

  void emit(const ox::log::Record& record) override;

  // The queue, shared between threads.
  bool put_nowait(QueuedRow row);
  std::vector<QueuedRow> take(std::size_t max_rows);
  // Puts rows taken earlier back in front of the queue, as many of the newest
  // as fit under the bound; returns how many did not fit.
  std::size_t put_back(std::vector<QueuedRow>&& rows);
  std::size_t qsize() const;
  std::size_t maxsize() const { return maxsize_; }

  // Records refused because the queue was full; only grows.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  static QueuedRow row_of(const ox::log::Record& record);

 private:
  std::size_t maxsize_;
  mutable std::mutex q_lock_;
  std::deque<QueuedRow> q_;
  std::atomic<std::uint64_t> dropped_{0};
};

// The process's one store handler (queue of 50000 rows). Not for use during
// static initialisation.
extern LogDbHandler& HANDLER;

// Attaches HANDLER to the root logger unless it is attached; changes no level.
void attach_db_handler();

// --- the store -----------------------------------------------------------------

// Filters of LogStore::query. Absent filters do not filter; an empty list of
// levels or groups matches nothing.
struct LogQuery {
  std::optional<std::int64_t> start;  // epoch ms, inclusive
  std::optional<std::int64_t> end;    // epoch ms, inclusive
  std::optional<std::vector<std::string>> levels;
  std::optional<std::vector<std::string>> groups;
  std::string search;
  std::optional<std::int64_t> before_id;  // 0: no bound
  std::optional<std::int64_t> after_id;   // 0: no bound
  std::optional<std::int64_t> limit;      // absent or 0: 500; bounded to 1..5000
  bool counts = true;
};

// An SQL condition ("" or " WHERE ...") and the values bound to its
// placeholders, in order.
struct WhereClause {
  std::string sql;
  std::vector<std::variant<std::int64_t, std::string>> values;
};

struct LogStoreOptions {
  // The VantBuffer folder of the external copy; empty: <folder>/vantbuffer.
  std::filesystem::path buffer_dir;
  // Whether the database manager has a connection of this name; empty when
  // the server has no database manager.
  std::function<bool(std::string_view)> connection_exists;
  // The queue the store drains; null: HANDLER.
  LogDbHandler* handler = nullptr;
  // Monotonic clock in seconds; empty: steady_clock. Tests drive it.
  std::function<double()> monotonic;
  // How long a statement waits for a database locked by another connection.
  int busy_timeout_ms = 5000;
};

class LogStore {
 public:
  static constexpr double FLUSH_S = 0.5;
  static constexpr double PURGE_S = 60.0;
  static constexpr std::size_t BATCH = 20000;

  // Reads the settings file; opens no database, starts no thread, creates no
  // folder or file.
  LogStore(std::filesystem::path folder, std::filesystem::path settings_file,
           LogStoreOptions options = {});
  // Stops the writer and waits for it.
  ~LogStore();
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  const std::filesystem::path& folder() const;
  const std::filesystem::path& db_path() const;
  const std::filesystem::path& settings_file() const;
  const std::filesystem::path& buffer_dir() const;

  // The settings in force: replaced whole, never changed in place.
  std::shared_ptr<const LogSettings> settings() const;
  // Cleans, checks and saves the settings (the file first, then the settings
  // in force); returns the cleaned settings. Throws LogValueError.
  LogSettings save_settings(const Json& data);

  // Hooks of the database manager.
  std::vector<std::string> connection_usage(std::string_view conn) const;
  void connection_renamed(std::string_view old_name, std::string_view new_name);

  // Record path. write() throws on a database failure; flush() never does: a
  // failed batch is printed and counted in lost(), or kept for the next tick
  // when another connection holds the database.
  std::int64_t write(const std::vector<QueuedRow>& rows);
  std::int64_t flush();
  // Starts the writer thread "orvantix-logs" (a second start while it runs
  // does nothing). stop() waits up to 5 s for it, stores one last batch and
  // closes the database: it blocks, so the event loop calls it through a
  // worker pool. Idempotent.
  void start();
  void stop();
  bool running() const;

  // Retention.
  std::int64_t purge(std::int64_t now_ms = 0);
  std::int64_t size_bytes() const;

  // Read side; blocking calls for any thread but the event loop's.
  static WhereClause where(const std::optional<std::int64_t>& start,
                           const std::optional<std::int64_t>& end,
                           const std::optional<std::vector<std::string>>& levels,
                           const std::optional<std::vector<std::string>>& groups,
                           std::string_view search,
                           const std::optional<std::int64_t>& before_id = std::nullopt,
                           const std::optional<std::int64_t>& after_id = std::nullopt);
  Json query(const LogQuery& q);
  Json stats();
  std::int64_t clear();
  Json groups_info() const;

  // The cached number of rows (none until counted); read by the performance
  // monitor.
  std::optional<std::int64_t> cached_count() const;
  // Rows of batches that could not be written, counted, not only printed.
  std::uint64_t lost() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ox::log::logstore
