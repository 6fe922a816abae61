#pragma once
// The tag engine's registry of tags: built with the scan classes, filled from
// the stored tag definitions, and able to list those definitions back for the
// tag definition file. Lives on the event-loop thread; takes no locks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvantix/json.hpp"

namespace ox::tags {

// A hash map that counts its own changes: every insertion, replacement or
// removal (and `touch`) adds 1 to `version()`, counted before the map changes.
// Caches derived from the map keep the version they were built from and
// rebuild themselves when it has moved.
template <class K, class V, class Hash = std::hash<K>>
class VersionedMap {
 public:
  using Map = std::unordered_map<K, V, Hash>;
  using const_iterator = typename Map::const_iterator;

  std::uint64_t version() const noexcept { return version_; }
  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  bool contains(const K& key) const { return map_.find(key) != map_.end(); }
  // The value stored under `key`, or nullptr.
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
  // True when an entry was removed; the version moves either way.
  bool erase(const K& key) {
    ++version_;
    return map_.erase(key) > 0;
  }
  void clear() {
    ++version_;
    map_.clear();
  }
  // Marks the derived caches stale without changing an entry.
  void touch() noexcept { ++version_; }

 private:
  Map map_;
  std::uint64_t version_ = 0;
};

// One registered tag: its id (from the engine's counter, starting at 1 and
// never reused while the process runs), its path and its definition record
// as stored in the tag definition file (member order kept).
struct Tag {
  std::int64_t id = 0;
  std::string path;
  std::shared_ptr<const Json> def;
};

// A device variable, identified by its device and its name within it.
struct Variable {
  std::string device;
  std::string name;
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

using TagDict = VersionedMap<std::int64_t, std::shared_ptr<Tag>>;
using VarDict = VersionedMap<VariableKey, std::shared_ptr<Variable>, VariableKeyHash>;

// Scan class name -> polling period in milliseconds, in the configuration's
// order.
using ScanClasses = std::vector<std::pair<std::string, std::int64_t>>;

class TagEngine {
 public:
  // `scan_classes`: a JSON object of name -> period (an integer, a real
  // truncated toward zero, or a text of digits). Throws Error "bad_value" when
  // it is empty or a period does not convert.
  explicit TagEngine(const Json& scan_classes);
  ~TagEngine();
  TagEngine(const TagEngine&) = delete;
  TagEngine& operator=(const TagEngine&) = delete;

  // Registers the stored definitions in their order. A record that is not an
  // object with a text `path` is not a tag, but it is kept as it is and
  // listed again by export_defs, so that a save never drops it.
  void load(const Json& defs);

  // A new list of the definition records, sorted by each record's `path`
  // compared in lower case (records without a path first).
  Json export_defs() const;

  ScanClasses scan_classes;
  TagDict tags_by_id;
  VarDict variables;

 private:
  std::int64_t next_id_ = 1;
  std::vector<std::shared_ptr<const Json>> kept_;
};

}  // namespace ox::tags
