#pragma once
// A hash map in insertion order that counts its own changes, and the device
// variable table built on it. Heavy (Boost.MultiIndex): included by the files
// that walk or change such a map, never by the engine's header.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include "orvantix/tags/model.hpp"

namespace ox::tags {

// Every insertion, replacement or removal (and `touch`) adds 1 to
// `version()`, counted before the map changes. A replaced entry keeps its
// place.
template <class K, class V, class Hash = std::hash<K>>
class VersionedMap {
 public:
  struct Entry {
    K key;
    mutable V value;
  };

 private:
  using Container = boost::multi_index_container<
      Entry, boost::multi_index::indexed_by<
                 boost::multi_index::sequenced<>,
                 boost::multi_index::hashed_unique<boost::multi_index::member<Entry, K, &Entry::key>, Hash>>>;

 public:
  using const_iterator = typename Container::template nth_index<0>::type::const_iterator;

  std::uint64_t version() const noexcept { return version_; }
  std::size_t size() const noexcept { return c_.size(); }
  bool empty() const noexcept { return c_.empty(); }
  bool contains(const K& key) const { return find(key) != nullptr; }
  const V* find(const K& key) const {
    const auto& idx = c_.template get<1>();
    auto it = idx.find(key);
    return it == idx.end() ? nullptr : &it->value;
  }
  // Entries in insertion order; each binds as [key, value].
  const_iterator begin() const { return c_.template get<0>().begin(); }
  const_iterator end() const { return c_.template get<0>().end(); }

  void set(const K& key, V value) {
    ++version_;
    auto& idx = c_.template get<1>();
    auto it = idx.find(key);
    if (it != idx.end()) {
      it->value = std::move(value);
      return;
    }
    c_.template get<0>().push_back(Entry{key, std::move(value)});
  }
  bool erase(const K& key) {
    ++version_;
    return c_.template get<1>().erase(key) > 0;
  }
  void clear() {
    ++version_;
    c_.clear();
  }
  void touch() noexcept { ++version_; }

 private:
  Container c_;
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

// The device variables of the engine by (device, name), in insertion order.
// Every change goes through one of these operations and each one moves
// version() before the table changes, so whatever is cached from the table
// (read plans, driver bindings) is rebuilt after any change. A variable is
// always filed under its own device and name.
class VariableRegistry {
 public:
  using const_iterator = VarDict::const_iterator;

  std::uint64_t version() const noexcept { return map_.version(); }
  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  bool contains(const VariableKey& key) const { return map_.contains(key); }
  const VariablePtr* find(const VariableKey& key) const { return map_.find(key); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }

  // Files `var` under its own key; a variable already there is replaced in
  // its place.
  void put(VariablePtr var) {
    VariableKey key{var->device, var->name};
    map_.set(key, std::move(var));
  }
  // Files `var` under its own key at the end; false, and nothing changes,
  // when the key is taken.
  bool add(VariablePtr var) {
    if (map_.contains(VariableKey{var->device, var->name})) return false;
    put(std::move(var));
    return true;
  }
  // False when the key held nothing (the version moves all the same).
  bool remove(const VariableKey& key) { return map_.erase(key); }
  // Moves the variable of `key` to `device` under the same name: the same
  // object (a read in flight still finds it), filed at the end, its driver
  // binding forgotten. Null when the key holds nothing.
  VariablePtr move_to_device(const VariableKey& key, const std::string& device) {
    const VariablePtr* found = map_.find(key);
    if (!found) return nullptr;
    VariablePtr var = *found;
    map_.erase(key);
    var->device = device;
    var->_drv.reset();
    put(var);
    return var;
  }
  // Forgets the driver bindings of the device's variables (a new driver
  // object serves the device) and gives those variables, in table order.
  std::vector<VariablePtr> rebind(const std::string& device) {
    std::vector<VariablePtr> out;
    for (const auto& [key, var] : map_) {
      if (key.device != device) continue;
      var->_drv.reset();
      out.push_back(var);
    }
    map_.touch();
    return out;
  }
  // Variables changed in place in a way their readers must see.
  void touch() noexcept { map_.touch(); }
  void clear() { map_.clear(); }

 private:
  VarDict map_;
};

}  // namespace ox::tags
