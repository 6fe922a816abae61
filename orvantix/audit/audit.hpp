#pragma once
// The audit trail's store: every audited action becomes one row of the table
// `events` in <folder>/audit.db. Recording only queues the row; the store's
// worker thread "orvantix-audit" owns the writing connection and stores the
// queue in batches, so a route never waits on the disk. Reads (the listing,
// user names, statistics) block and run on a worker pool, on a connection of
// their own.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/base/error.hpp"

namespace ox::audit {

using Json = nlohmann::ordered_json;

// --- constants -------------------------------------------------------------------

struct KindEntry {
  std::string_view id;
  std::string_view label;
};

// The audit kinds with their labels, in display order.
inline constexpr std::array<KindEntry, 14> KINDS{{
    {"login", "Login"},
    {"login_fail", "Login recusado"},
    {"logout", "Logoff"},
    {"write", "Escrita em tag"},
    {"write_denied", "Recusado"},
    {"ack", "Alarme reconhecido"},
    {"shelve", "Alarme arquivado"},
    {"unshelve", "Alarme desarquivado"},
    {"command", "Comando autorizado"},
    {"config", "Configuração"},
    {"comment", "Comentário"},
    {"alarm_config", "Mudança em alarme"},
    {"users", "Usuários"},
    {"server", "Server"},
}};

// The refused kinds, counted apart by stats().
inline constexpr std::array<std::string_view, 2> REFUSED{"login_fail", "write_denied"};

// The label of a kind, or the kind itself when it is not one of KINDS.
std::string_view kind_label(std::string_view kind);
bool is_kind(std::string_view kind);

inline constexpr int DEFAULT_DAYS = 365;
inline constexpr int MAX_DAYS = 3650;
// Largest retention of the external table in days.
inline constexpr int MAX_EXT_DAYS = 36500;
inline constexpr std::string_view EXT_DEFAULT_TABLE = "ox_auditoria";
// Longest search text of a query, in characters: SQLite refuses LIKE
// patterns past 50,000 bytes, and nobody searches the trail for more.
inline constexpr std::size_t MAX_SEARCH_CHARS = 1000;

// --- values ----------------------------------------------------------------------

// A JSON value or none (stored as SQL NULL). A JSON null counts as none.
class MaybeJson {
 public:
  MaybeJson() noexcept;
  MaybeJson(std::nullopt_t) noexcept;
  MaybeJson(const Json& value);
  MaybeJson(Json&& value);
  MaybeJson(const MaybeJson& other);
  MaybeJson(MaybeJson&& other) noexcept;
  MaybeJson& operator=(const MaybeJson& other);
  MaybeJson& operator=(MaybeJson&& other) noexcept;
  ~MaybeJson();

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  // Only when has_value().
  const Json& operator*() const { return *value_; }
  const Json* get() const noexcept { return value_.get(); }

 private:
  std::unique_ptr<Json> value_;
};

// One event as a caller hands it in. Texts are cut to the column limits when
// the row is built; `t` 0 means the time of recording.
struct Event {
  std::string kind;
  std::string user;
  std::string name;
  std::string station;
  std::string client;
  std::string target;
  MaybeJson before;
  MaybeJson after;
  std::string detail;
  std::string by;
  std::int64_t t = 0;  // epoch milliseconds
};

// An event from a JSON map with the keys kind (required, a text), t, user,
// name, station, client, target, before, after, detail, by. Throws
// ox::Error("bad_value") for a map without a text `kind`.
Event event_from_json(const Json& map);

// The JSON text stored for a value (", " and ": " separators, non-ASCII as
// is, NaN/Infinity words, shortest reals), cut to 2000 characters; nullopt
// for none.
std::optional<std::string> to_stored_json(const MaybeJson& value);
// A stored text read back: none for NULL, the parsed value, or the text
// itself as a string when it is no valid JSON (a cut text).
Json from_stored_json(const std::optional<std::string>& text);

// --- settings ----------------------------------------------------------------------

// The block of the external copy of the trail. Only stored and validated
// here; the copy itself is not part of this store.
struct ExternalSettings {
  bool enabled = false;
  std::string connection;
  std::string table = std::string(EXT_DEFAULT_TABLE);
  int days = 0;  // 0: never deleted

  bool operator==(const ExternalSettings&) const = default;
};

struct AuditSettings {
  int days = DEFAULT_DAYS;
  ExternalSettings external;

  bool operator==(const AuditSettings&) const = default;
};

// A refusal of a settings value; answered as 400 bad_value.
class AuditValueError : public Error {
 public:
  explicit AuditValueError(std::string message);
};

// The external block cleaned from a JSON value (null or an object). Throws
// AuditValueError with the Portuguese message of the first bad value.
ExternalSettings clean_external(const Json& ext);
Json to_json(const ExternalSettings& e);
// {"days": ..., "external": {...}}
Json to_json(const AuditSettings& s);

// --- queries --------------------------------------------------------------------

struct QueryOptions {
  std::int64_t start = 0;  // epoch ms, inclusive
  std::int64_t end = 0;    // epoch ms, inclusive
  std::optional<std::vector<std::string>> kinds;
  std::string user;
  std::string text;
  std::int64_t limit = 500;
  std::optional<std::int64_t> before_id;
};

// A clock the tests can drive; defaults to the system clock.
struct Clock {
  virtual ~Clock() = default;
  virtual std::int64_t now_ms() const;
};

// Knows whether a connection of the external database manager exists (exact
// name, then ignoring case). Absent: the name is not looked up.
using ConnectionLookup = std::function<bool(std::string_view name)>;

// --- the store ----------------------------------------------------------------------

class AuditStore {
 public:
  // Reads the settings file (a missing file gives the defaults, a bad one is
  // logged and the defaults apply). Opens no database, starts no thread.
  AuditStore(std::filesystem::path folder, std::optional<std::filesystem::path> settings_file = std::nullopt,
             ConnectionLookup databases = {}, std::optional<std::filesystem::path> buffer_dir = std::nullopt,
             std::shared_ptr<const Clock> clock = nullptr);
  // stop() and close()
  ~AuditStore();
  AuditStore(const AuditStore&) = delete;
  AuditStore& operator=(const AuditStore&) = delete;

  const std::filesystem::path& folder() const;
  // folder / "audit.db"
  std::filesystem::path path() const;
  const std::filesystem::path& buffer_dir() const;
  const std::optional<std::filesystem::path>& settings_file() const;

  // --- recording: never throws, never waits on the disk ---------------------
  void record(Event event);
  // All events of one call are stored in one transaction; an empty list does
  // nothing.
  void record_many(std::vector<Event> events);
  // A list of JSON maps (see event_from_json); a map without a kind drops
  // the whole list (logged).
  void record_many(const Json& events);

  // Blocks until every event queued before the call is stored (or dropped
  // after a failure), at most `timeout_ms`. False on time-out. Starts no
  // thread: without a running worker the caller stores the queue itself.
  bool flush(std::int64_t timeout_ms = 10000);

  // --- reads: block; call through a worker pool --------------------------------
  // Each first stores what is queued, so a read sees every earlier record.
  Json query(const QueryOptions& options);
  std::vector<std::string> users();
  Json stats();

  // --- settings -------------------------------------------------------------------
  AuditSettings settings() const;
  Json public_settings() const;
  // Validates both values first; writes the file, then applies them and
  // purges by age at once. Throws AuditValueError (nothing changes then) or
  // the file error (nothing changes either).
  Json update_settings(std::optional<Json> days, std::optional<Json> external);

  // --- life -----------------------------------------------------------------------
  // Starts the worker thread "orvantix-audit"; a second start while it runs
  // does nothing.
  void start();
  // Stores what is queued and ends the worker (waits for it up to 5 s).
  // Idempotent; recording after a stop is stored by the next flush/start/close.
  void stop();
  // Stores what is queued and closes both connections; a later operation
  // opens them again.
  void close();
  bool running() const;

  // Events dropped because the queue was full or a write failed.
  std::uint64_t dropped() const;
  // Events written since construction.
  std::uint64_t written() const;

  // Bound of the queue of events waiting for the worker.
  static constexpr std::size_t MAX_QUEUE = 200000;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ox::audit
