#pragma once
// The tag engine: every tag of the server in memory, their validation,
// registration, lookup and change notification.
//
// Threading: the engine lives on the event-loop thread. Every call into it
// (and every listener it calls) runs there, so it takes no locks; other
// threads hop to the loop or read a snapshot taken on it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvantix/error.hpp"
#include "orvantix/json.hpp"
#include "orvantix/tags/model.hpp"
#include "orvantix/tags/path_dict.hpp"

namespace ox::tags {

// A refusal of the tag registry or of a write: a stable code ("not_found",
// "conflict", "bad_value", "read_only", "disabled", "device_error",
// "standby") and a Portuguese message.
class TagError : public Error {
 public:
  TagError(std::string code, std::string message) : Error(std::move(code), std::move(message)) {}
};

// A hash map that counts its own changes: every insertion, replacement or
// removal (and `touch`) adds 1 to `version()`, counted before the map changes.
template <class K, class V, class Hash = std::hash<K>>
class VersionedMap {
 public:
  using Map = std::unordered_map<K, V, Hash>;
  using const_iterator = typename Map::const_iterator;

  std::uint64_t version() const noexcept { return version_; }
  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  bool contains(const K& key) const { return map_.find(key) != map_.end(); }
  const V* find(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }

  void set(const K& key, V value) {
    ++version_;
    map_.insert_or_assign(key, std::move(value));
  }
  bool erase(const K& key) {
    ++version_;
    return map_.erase(key) > 0;
  }
  void clear() {
    ++version_;
    map_.clear();
  }
  void touch() noexcept { ++version_; }

 private:
  Map map_;
  std::uint64_t version_ = 0;
};

struct VariableKey {
  std::string device;
  std::string name;
  bool operator==(const VariableKey&) const = default;
};

struct VariableKeyHash {
  std::size_t operator()(const VariableKey& k) const noexcept {
    std::size_t h = std::hash<std::string>{}(k.device);
    return h ^ (std::hash<std::string>{}(k.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

using VarDict = VersionedMap<VariableKey, VariablePtr, VariableKeyHash>;

// Scan class name -> period in ms, in the configuration's order.
using ScanClasses = std::vector<std::pair<std::string, std::int64_t>>;

// What the engine needs of the Tag Collection store.
class CollectionRegistry {
 public:
  virtual ~CollectionRegistry() = default;
  // The stored spelling of the collection named `name` (case and blanks
  // ignored; "System" for the system collection), or nullopt.
  virtual std::optional<std::string> find(std::string_view name) const = 0;
  // The remote-link settings of a mirrored collection, or null.
  virtual Json remote(std::string_view name) const = 0;
  // False only for a registered collection switched off.
  virtual bool is_enabled(std::string_view name) const = 0;
};

// A collection store without a file: holds the "default" collection until
// the caller adds others. Used when the engine is built without a store.
class MemoryCollections final : public CollectionRegistry {
 public:
  struct Entry {
    std::string name;
    bool enabled = true;
    Json remote;
  };
  MemoryCollections();
  std::optional<std::string> find(std::string_view name) const override;
  Json remote(std::string_view name) const override;
  bool is_enabled(std::string_view name) const override;
  std::vector<Entry> entries;
};

// Reader of boolean settings: null and "" give `fallback`; a text is false
// exactly for "0", "false", "nao", "não", "no", "off" (trimmed, any case);
// other values by their truth value.
bool read_bool(const Json& v, bool fallback = false);

using ListenerId = std::uint64_t;

class TagEngine {
 public:
  using Listener = std::function<void(const TagPtr&)>;
  using StructListener = std::function<void(std::string_view event, const TagPtr&)>;
  using VarListener = std::function<void(const VariablePtr&)>;
  // (tag path, settings, strict) -> settings that replace the given ones.
  using Resolver = std::function<Json(const std::string& path, Json settings, bool strict)>;

  // Throws InvalidValue "é preciso ao menos um Device Update Rate" for no
  // scan class, TagError "bad_value" for an invalid one.
  explicit TagEngine(const Json& scan_classes, std::shared_ptr<CollectionRegistry> collections = nullptr);
  ~TagEngine();
  TagEngine(const TagEngine&) = delete;
  TagEngine& operator=(const TagEngine&) = delete;

  // Checks one scan class and returns its period as an integer.
  static std::int64_t validate_scan_class(const Json& name, const Json& ms);
  std::string default_scan_class() const;
  double uptime_s() const;

  // --- definitions ---------------------------------------------------------
  // Validates a definition and builds a new, unregistered tag. Throws
  // InvalidValue with the refusal message.
  TagPtr build_tag(const Json& d, std::int64_t tag_id, bool strict = true) const;
  std::string user_collection(std::string_view coll) const;

  // --- registry ------------------------------------------------------------
  // Registers stored definitions in order; refused entries are logged,
  // counted and kept so that export_defs writes them back unchanged.
  void load(const Json& defs);
  TagPtr add_tag(const Json& d, bool notify = true, bool strict = true);
  TagPtr add_system_tag(std::string_view path, std::string datatype = "Int", std::string description = "",
                        Json value = 0, bool notify = false);
  void remove_system_tag(std::string_view path);
  // By id (an integer that is not a boolean) or by path; TagError not_found.
  TagPtr get(const Json& ref) const;
  TagPtr get(std::int64_t id) const;
  TagPtr get(std::string_view path) const;
  std::vector<TagPtr> all_tags() const;
  // The shortest UDT instance path that holds `path` (itself included).
  std::optional<std::string> inside_instance(std::string_view path) const;
  std::int64_t next_id() const noexcept { return next_id_; }

  // The definition records for the tag definition file, sorted by lower-cased
  // path (stable): registered tags as they were defined, refused entries and
  // instance records unchanged.
  Json export_defs() const;
  // Number of stored definitions that load refused (kept for export).
  std::size_t refused_count() const noexcept { return kept_.size(); }

  // --- listeners -----------------------------------------------------------
  ListenerId add_listener(Listener cb);
  void remove_listener(ListenerId id);
  ListenerId add_struct_listener(StructListener cb);
  void remove_struct_listener(ListenerId id);
  ListenerId add_alarm_pri_listener(Listener cb);
  ListenerId add_var_listener(VarListener cb);
  void set_alarm_pri(const TagPtr& tag, std::array<int, 3> pri);
  void notify_value(const TagPtr& tag);
  void notify_struct(std::string_view event, const TagPtr& tag);
  void notify_variable(const VariablePtr& var);

  // --- state ---------------------------------------------------------------
  ScanClasses scan_classes;
  std::shared_ptr<CollectionRegistry> collections;
  PathDict<TagPtr> tags_by_path;
  TagDict tags_by_id;
  VarDict variables;
  // UDT instance records by instance path (filled by the UDT half).
  PathDict<Json> instances;

  std::optional<std::filesystem::path> memory_file;
  Resolver history_resolver;
  Resolver alarm_store_resolver;
  Resolver alarm_status_resolver;
  std::optional<std::string> standby;
  bool standby_cold = true;

  // Hooks of the derived-tag half, called only while derived tags exist.
  std::function<void(const TagPtr&)> dx_changed;
  std::function<void(std::string_view, const TagPtr&)> dx_struct;
  // Evaluates every derived tag once after a load (check_cycles true).
  std::function<void()> dx_recalc_all;
  // Refuses a tag that would close a reference cycle (strict adds).
  std::function<void(const TagPtr&)> dx_check;
  // Evaluates one derived tag without notifying.
  std::function<void(const TagPtr&)> dx_recalc;

 private:
  template <class F>
  struct Registered {
    ListenerId id;
    F cb;
  };
  void register_tag(const TagPtr& tag);
  void adopt_reference_datatypes();

  std::int64_t next_id_ = 1;
  ListenerId next_listener_ = 1;
  double t0_;
  std::vector<Registered<Listener>> listeners_;
  std::vector<Registered<StructListener>> struct_listeners_;
  std::vector<Registered<Listener>> apri_listeners_;
  std::vector<Registered<VarListener>> var_listeners_;
  // Definitions as given, by tag id, for export.
  std::unordered_map<std::int64_t, std::shared_ptr<const Json>> defs_;
  // Stored entries that were refused or are not tags: written back as they are.
  std::vector<std::shared_ptr<const Json>> kept_;
};

}  // namespace ox::tags
