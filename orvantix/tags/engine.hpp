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
#include <map>
#include <memory>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvantix/async/asio.hpp"
#include "orvantix/async/service.hpp"
#include "orvantix/async/task.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/tags/collection_registry.hpp"
#include "orvantix/tags/engine_fwd.hpp"
#include "orvantix/tags/model.hpp"
#include "orvantix/tags/packed_def.hpp"
#include "orvantix/tags/ports.hpp"
#include "orvantix/tags/tag_error.hpp"

namespace ox {
class SerialWriter;
}

namespace ox::tags {

// Scan class name -> period in ms, in the configuration's order.
using ScanClasses = std::vector<std::pair<std::string, std::int64_t>>;

// Reader of boolean settings: null and "" give `fallback`; a text is false
// exactly for "0", "false", "nao", "não", "no", "off" (trimmed, any case);
// other values by their truth value.
bool read_bool(const Json& v, bool fallback = false);

using ListenerId = std::uint64_t;

// One read result of the device I/O for one variable.
struct ReadResult {
  Json value;
  Quality quality = Quality::BAD;
  double timestamp = 0.0;  // wall-clock seconds since the Unix epoch
  std::optional<std::string> error;
  // A failed or withheld read: no value, Bad, stamped now, with the reason.
  static ReadResult bad(std::string error);
};

// The clock of the engine's loops: a monotonic reading in seconds and a
// cancellable sleep. Tests put in a clock they drive themselves.
struct LoopClock {
  std::function<double()> now;
  std::function<asio::awaitable<void>(double seconds)> sleep;
  static LoopClock steady();
};

// The memory-tag values as saved: tag path -> value, in tag order.
using MemSnapshot = std::vector<std::pair<std::string, Json>>;

class DerivedTags;
class TagCollections;
struct UdtEntry;

class TagEngine : public Service {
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
  // path (stable): registered tags as they were defined (or, once edited or
  // renamed through a profile, as to_def writes them), refused entries and
  // instance records unchanged.
  Json export_defs() const;
  // Number of stored definitions that load refused (kept for export).
  std::size_t refused_count() const noexcept { return kept_.size(); }

  // --- edit, delete, definition records ----------------------------------
  // The definition record of a tag as the definition file holds it.
  Json to_def(const Tag& tag) const;
  // Edits one tag from a patch; returns the tag as registered afterwards.
  TagPtr update_tag(const Json& path, const Json& patch);
  TagPtr delete_tag(const Json& path);

  // --- value updates and writes ------------------------------------------
  // Applies a value (null keeps the old one) with the deadband and quality
  // rules; true when the tag changed. A conversion error reaches the caller.
  bool update(const TagPtr& tag, const Json& value, Quality quality = Quality::GOOD,
              std::optional<std::int64_t> ts = std::nullopt, bool notify = true);
  // TagError "standby" while this server is on standby.
  void check_standby() const;
  // TagError "read_only" for system and remote tags.
  void check_not_system(const Tag& tag) const;
  // Sets a memory (or query) tag; TagError with the refusal otherwise.
  TagPtr write(const Json& ref, const Json& raw);
  // An unchanged good value is applied in full again at least this often.
  static constexpr std::int64_t RESYNC_MS = 60000;
  // Stores a read result (null: the driver gave none) on a variable and
  // copies a change to the active tags it feeds, then tells the variable
  // listeners. An unchanged good value only moves the variable's timestamp.
  void apply_var(const VariablePtr& var, const ReadResult* result, bool notify = true);
  void apply_var(const VariablePtr& var, const ReadResult& result, bool notify = true) {
    apply_var(var, &result, notify);
  }
  // Copies the variable's quality, value, timestamp and error into one tag.
  void copy_from_var(const TagPtr& tag, const Variable& var, bool notify = true);
  // Marks one tag Bad with `error` (logged once per new text).
  void set_bad(const TagPtr& tag, const std::string& error);
  // --- writes routed by kind ------------------------------------------------
  // A reference tag is followed to its source at most this deep (depth 0 is
  // the caller's tag), so at most nine references in a row.
  static constexpr int MAX_REF_DEPTH = 8;
  // The general tag write: an active reference tag writes the raw value to
  // its source, an active remote tag goes to the linked-server half, an active
  // device tag to write_variable, any other tag to the synchronous write.
  // Completes with the tag `ref` names; every refusal is a TagError. The
  // arguments are taken by value: they live in the coroutine's frame.
  asio::awaitable<TagPtr> write_async(Json ref, Json raw, int depth = 0);
  // Writes one device variable through its device's driver and reads it back
  // at once, so the variable and its tags show what the device holds before
  // this completes. Refused while on standby, for a variable that is not
  // writable, a value that does not convert or is not a finite number, and
  // (by the device layer) while the device's driver is stopped.
  asio::awaitable<VariablePtr> write_variable(std::string device, std::string name, Json raw);

  // The device tags fed by a variable (by their source), a fresh list each
  // call. The index behind it is rebuilt only when the tag map has moved.
  std::vector<TagPtr> var_tags(const Variable& var);
  std::vector<TagPtr> var_tags(const VariableKey& key);
  // How often that index was built (it lies on the read path of every scan).
  std::uint64_t var_index_builds() const noexcept { return vt_builds_; }

  // --- device variables --------------------------------------------------
  // The variable `name` (normalised) of `device` (exact); TagError
  // "not_found" naming both as passed.
  VariablePtr get_variable(std::string_view device, std::string_view name) const;
  // The device's variables (exact device name), sorted by lower-cased name
  // (stable: equal names keep their table order).
  std::vector<VariablePtr> device_variables(std::string_view device) const;
  // Stores the device's variable rows in the device registry (which saves the
  // devices file) through the device layer; a device the registry
  // does not know is skipped. The registry's write errors reach the caller.
  void save_device_vars(const std::string& device);
  // `path` when no tag holds it, else the first free "<path>_N" for N = 2, 3...
  std::string free_path(const std::string& path) const;
  // Paths of the device tags whose source names `device` (exact), sorted.
  std::vector<std::string> device_usage(std::string_view device) const;
  // How many member tags the UDT instances hold together.
  std::size_t instance_tag_count() const;

  // --- scan loops, start and stop ------------------------------------------
  static constexpr std::string_view PUSH_TASK = " mqtt";
  static constexpr std::string_view MEM_TASK = " memory";
  static constexpr double MEM_SAVE_S = 2.0;
  static constexpr double PUSH_CHECK_S = 1.0;
  // start(): one loop per scan class, the push and memory-save loops (after
  // restoring the memory values) and the derived-tag loop.
  // stop(): ends every loop, then the device layer's work, and saves the
  // memory values when they changed.
  bool running() const noexcept { return running_; }
  // The keys of the running tasks (scan-class names, PUSH_TASK, MEM_TASK)
  // and their task names, in start order.
  std::vector<std::pair<std::string, std::string>> tasks() const;

  // --- scan classes ----------------------------------------------------------
  void set_scan_class(const Json& name, const Json& ms);
  void delete_scan_class(const std::string& name);
  // Every scan class with the number of non-MQTT variables that use it.
  ScanClasses scan_class_usage() const;

  // --- memory tag persistence --------------------------------------------
  MemSnapshot mem_snapshot() const;
  // Writes the memory-values file when the values changed (or `force`);
  // true when written. Blocks for the write and its flushes to disk.
  bool save_memory(bool force = false);
  // The same check and write with the loop left free: the values are copied
  // on the loop, the file is written on the engine's writer thread (one
  // write at a time; a request made while one runs shares the next).
  // Completes when the write that carries the values as they are now ended.
  asio::awaitable<void> save_memory_async();
  // Takes the saved values back into the memory tags; the number restored.
  int restore_memory();

  // --- history and alarm store names ---------------------------------------
  std::vector<std::string> history_usage(std::string_view store, bool enabled_only = true) const;
  int rename_history_store(const std::string& old_name, const Json& new_name);
  int rename_alarm_store(const std::string& old_name, const std::string& new_name);
  int rename_alarm_status_store(const std::string& old_name, const std::string& new_name);

  // --- collections (engine_collections.cpp) ----------------------------------
  std::string collection_of(std::string_view path) const;
  // The tags under "[coll]" (the name as given), from a cache kept while
  // the tag map is unchanged. A new list on every call.
  std::vector<TagPtr> collection_tags(std::string_view coll) const;
  std::int64_t kind_count(std::string_view kind) const;
  Json create_collection(const Json& name, const Json& description = "");
  // Null arguments leave the member unchanged; a change of `enabled` takes
  // the collection's tags out of service or brings them back.
  Json update_collection(const Json& name, const Json& description = nullptr, const Json& enabled = nullptr,
                         const Json& shared = nullptr);
  // Removes the collection's instances and tags, then the collection; the
  // number of tags removed (instance members not counted).
  std::int64_t delete_collection(const Json& name);

  // --- UDTs and instances (udt_instances.cpp) --------------------------------
  using InstancePtr = std::shared_ptr<Json>;
  using MemberMap = std::vector<std::pair<std::string, TagPtr>>;
  // The UDT table of a collection (name -> definition), cached; read-only.
  const Json& udts(std::string_view coll);
  std::vector<InstancePtr> udt_instances(std::string_view coll, const std::optional<std::string>& name = std::nullopt,
                                         bool nested = false);
  Json save_udt(std::string_view coll, const Json& raw, const std::optional<std::string>& old_name = std::nullopt,
                bool rebuild = true);
  void delete_udt(std::string_view coll, const std::string& name);
  // Defers the saves of UDT changes until the last hold ends (one write).
  class UdtSaveHold {
   public:
    explicit UdtSaveHold(TagEngine& e);
    ~UdtSaveHold();  // a failed deferred save is logged here
    UdtSaveHold(const UdtSaveHold&) = delete;
    UdtSaveHold& operator=(const UdtSaveHold&) = delete;
    void release();  // ends the hold now; a failed save is raised

   private:
    TagEngine* e_;
  };
  [[nodiscard]] UdtSaveHold hold_udt_saves() { return UdtSaveHold(*this); }
  // The instance record of an instance input: full path with the stored
  // collection name, trimmed UDT name, params, overrides and values; throws
  // InvalidValue for an input that makes no instance.
  Json clean_instance(const Json& d) const;
  // Refuses (TagError "conflict") a path taken by a tag that is no member of
  // the instance `inst_path`, by another instance, or lying above or below one.
  void check_free(const std::string& path, const std::optional<std::string>& inst_path = std::nullopt) const;
  // The member tags an instance record gives, with the device variables they
  // need; InvalidValue "<path>: <reason>" when it does not expand.
  std::vector<UdtEntry> expand_instance(const Json& inst);
  std::vector<TagPtr> add_instance(const Json& d, bool notify = true, bool strict = true);
  // The stored record itself (the path's letter case ignored); TagError
  // not_found.
  InstancePtr get_instance(const Json& path) const;
  MemberMap instance_tags(const Json& path) const;
  Json instance_def(const Json& inst) const;
  InstancePtr update_instance(const Json& path, const Json& d);
  Json remove_instance(const Json& path);
  Json member_base_def(const TagPtr& tag);
  struct MemberOutcome {
    TagPtr tag;
    std::exception_ptr error;
  };
  std::vector<MemberOutcome> update_members(const std::vector<std::pair<TagPtr, Json>>& items);
  TagPtr update_member(const TagPtr& tag, const Json& d);
  TagPtr reset_member(const Json& tag_path, const std::vector<std::string>& fields = {});
  // The device variables (records with device, name, address, var_type,
  // writable, datatype) that the members of `insts` need and that the engine
  // does not have yet, each once, in the order first met. An instance that
  // does not expand raises its expansion error.
  Json missing_variables(const std::vector<Json>& insts);
  // Rebuilds every instance (of one collection when given); the failures.
  Json reapply_instances(std::string_view coll = {});
  // Hands every UDT member definition and instance override to `fn` (true:
  // it changed the object); saves the changed UDTs once. True when any changed.
  using DefFix = std::function<bool(Json&)>;
  bool udt_walk(const DefFix& fn);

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

  // --- registries ------------------------------------------------------------
  // Tags by path (every accepted spelling reaches its tag) and by id, and the
  // UDT instance records by instance path. Read-only here: tags change through
  // the operations above. Walking them needs orvantix/tags/path_dict.hpp.
  const PathDict<TagPtr>& tags_by_path() const noexcept { return paths_; }
  const TagDict& tags_by_id() const noexcept { return ids_; }
  const PathDict<InstancePtr>& instances() const noexcept { return insts_; }
  // The device variables, changed by the device layer through the registry's
  // operations (orvantix/tags/versioned_map.hpp).
  VariableRegistry& variables() noexcept { return vars_; }
  const VariableRegistry& variables() const noexcept { return vars_; }

  // --- the device layer and the derived-tag half (ports.hpp) -----------------
  // The device layer installs its port once; std::logic_error for a second.
  void install_device_io(std::unique_ptr<DeviceIoPort> port);
  // Takes the device layer's port out again: the engine then has no devices.
  std::unique_ptr<DeviceIoPort> remove_device_io() noexcept;
  DeviceIoPort* device_io() const noexcept { return device_io_.get(); }
  // The derived half installs itself when it is built and leaves when it is
  // destroyed; std::logic_error while another port is installed.
  void install_derived(DerivedPort& port);
  // Removes `port` if it is the one installed.
  void remove_derived(const DerivedPort& port) noexcept;
  DerivedPort* derived_port() const noexcept { return derived_port_; }
  // The linked-server half, likewise once; removed by the same port only.
  void install_remote(RemotePort& port);
  void remove_remote(const RemotePort& port) noexcept;

  // --- state ---------------------------------------------------------------
  ScanClasses scan_classes;
  std::shared_ptr<CollectionRegistry> collections;

  std::optional<std::filesystem::path> memory_file;
  Resolver history_resolver;
  Resolver alarm_store_resolver;
  Resolver alarm_status_resolver;
  std::optional<std::string> standby;
  bool standby_cold = true;

  LoopClock clock = LoopClock::steady();

  // The derived-tag half (expression and reference tags), created with the
  // engine; it installs its port and removes it when destroyed.
  std::unique_ptr<DerivedTags> derived;
  // The loop the engine's tasks run on (taken by start), for the derived half.
  const std::optional<Executor>& loop_executor() const noexcept { return executor_; }

 private:
  template <class F>
  struct Registered {
    ListenerId id;
    F cb;
  };
  // The maps (engine_state.hpp), held apart so that this header does not
  // pull their containers into every includer; the references name them.
  struct State;
  // Tests put the maps in states that no operation produces.
  friend struct EngineTestAccess;
  std::unique_ptr<State> state_;
  PathDict<TagPtr>& paths_;
  TagDict& ids_;
  VariableRegistry& vars_;
  // UDT instance records by instance path. A record keeps its identity for
  // its whole life: an update changes it in place. Changed only through the
  // UDT operations, which keep the lower-cased path index in step.
  PathDict<InstancePtr>& insts_;
  std::unique_ptr<DeviceIoPort> device_io_;
  DerivedPort* derived_port_ = nullptr;
  RemotePort* remote_port_ = nullptr;
  void register_tag(const TagPtr& tag);
  void adopt_reference_datatypes();
  void start_loop(const std::string& name);
  asio::awaitable<void> scan_loop(std::string name);
  asio::awaitable<void> push_loop();
  asio::awaitable<void> mem_loop();
  // Rewrites a stored definition record from the tag (after an edit).
  void refresh_def(const Tag& tag);
  int rename_alarm_key(const char* key, const std::string& old_name, const std::string& new_name);
  // A digest of the saved values of the memory tags, as the file compares
  // them; `mem_last_` keeps the one of the last file written.
  std::uint64_t mem_digest() const;
  // (value generation, tag map version) when the memory values were saved.
  using MemGen = std::pair<std::uint64_t, std::uint64_t>;
  // What the next memory save writes, with its generation; nothing when
  // the values are as last saved (or not read back yet) and not `force`.
  std::optional<std::pair<MemSnapshot, MemGen>> mem_changes(bool force);

  std::int64_t next_id_ = 1;
  ListenerId next_listener_ = 1;
  double t0_;
  // Replaced whole on every change, so a notification holds the list it
  // started with without copying it.
  std::shared_ptr<const std::vector<Registered<Listener>>> listeners_ =
      std::make_shared<const std::vector<Registered<Listener>>>();
  std::vector<Registered<StructListener>> struct_listeners_;
  std::vector<Registered<Listener>> apri_listeners_;
  std::vector<Registered<VarListener>> var_listeners_;
  // Definitions as given, by tag id, for export: packed, at about a fifth
  // of the size of the tree, since every tag has one.
  std::unordered_map<std::int64_t, PackedDef> defs_;
  // Stored entries that were refused or are not tags: written back as they are.
  std::vector<std::shared_ptr<const Json>> kept_;

  asio::awaitable<void> on_start() override;
  asio::awaitable<void> on_stop() override;

  // Loops: their executor (taken by start), the running flag and, by key,
  // the handles of the loops that the service's group runs.
  bool running_ = false;
  std::optional<Executor> executor_;
  std::vector<std::pair<std::string, Task>> tasks_;
  // The memory values last written (or read back); empty before a restore.
  std::optional<std::uint64_t> mem_last_;
  // Moves with every value that update or write stores; with the tag map's
  // version it lets the save check skip the comparison of every tag while
  // nothing happened (a full comparison still runs every kMemFullCheck turns).
  std::uint64_t value_gen_ = 0;
  std::pair<std::uint64_t, std::uint64_t> mem_gen_{~0ull, ~0ull};
  int mem_skips_ = 0;
  // Writes the memory-values file off the loop; made at the first save.
  std::unique_ptr<SerialWriter> mem_writer_;
  // Device tags by the variable that feeds them (in State), rebuilt when the
  // tag map moved.
  std::unordered_map<VariableKey, std::vector<TagPtr>, VariableKeyHash>& vt_index_;
  std::optional<std::uint64_t> vt_version_;
  std::uint64_t vt_builds_ = 0;

  // Collection caches, keyed by the tag map's version.
  mutable std::optional<std::pair<std::uint64_t, std::unordered_map<std::string, std::vector<TagPtr>>>> by_coll_;
  mutable std::optional<std::pair<std::uint64_t, std::unordered_map<std::string, std::int64_t>>> kind_n_;
  void apply_collection_enabled(const std::string& name, bool on);
  // The collection store with its records, or null for a lookup-only registry.
  TagCollections* coll_store() const;
  // UDT half: member tags by instance path, parsed UDT tables by collection,
  // and the save hold.
  PathDict<MemberMap>& inst_tags_;
  std::unordered_map<std::string, Json> udt_cache_;
  std::map<std::string, std::string> inst_lower_;  // lower-cased path -> path
  void inst_put(const std::string& path, InstancePtr rec);
  void inst_drop(const std::string& path);
  // The stored spelling of an instance path given in any letter case.
  std::optional<std::string> stored_instance_path(const Json& path) const;
  int udt_hold_ = 0;
  bool udt_dirty_ = false;
  std::vector<TagPtr> apply_instance(Json& inst, bool notify = true, const MemberMap* old = nullptr);
  std::pair<InstancePtr, Json> member_override(const TagPtr& tag, const Json& d);
  TagPtr member_value(const Json& inst, const TagPtr& tag, const Json& d);
  std::string udt_coll(std::string_view coll) const;
  void store_udts(const std::string& coll, const Json& defs, const std::set<std::string>* changed = nullptr);
};

}  // namespace ox::tags
