#pragma once
// Maps keyed by tag path (every accepted spelling of a path reaches the same
// entry) and by tag id (with change counters that caches compare against).
// Used only on the event-loop thread: plain counters, no locks.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include "orvantix/tags/folder_index.hpp"
#include "orvantix/tags/model.hpp"
#include "orvantix/tags/paths.hpp"

namespace ox::tags {

// A missing key: carries the normalised key that was looked up.
class KeyNotFound : public std::out_of_range {
 public:
  explicit KeyNotFound(std::string key) : std::out_of_range(key), key_(std::move(key)) {}
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

// Insertion-ordered map from normalised full path to V. Lookups try the key
// as given first (stored keys are canonical, so a stored path is found
// without parsing), then its normalised form; writes always normalise.
template <class V>
class PathDict {
  struct Entry {
    std::string key;
    mutable V value;
  };
  // Hashes texts and views alike, so a lookup needs no copy of the key.
  struct KeyHash {
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Container = boost::multi_index_container<
      Entry, boost::multi_index::indexed_by<
                 boost::multi_index::sequenced<>,
                 boost::multi_index::hashed_unique<
                     boost::multi_index::member<Entry, std::string, &Entry::key>, KeyHash>>>;

 public:
  class const_iterator {
   public:
    using inner = typename Container::template nth_index<0>::type::const_iterator;
    explicit const_iterator(inner it) : it_(it) {}
    std::pair<const std::string&, V&> operator*() const { return {it_->key, it_->value}; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return it_ == o.it_; }
    bool operator!=(const const_iterator& o) const { return it_ != o.it_; }

   private:
    inner it_;
  };

  std::size_t size() const noexcept { return c_.size(); }
  bool empty() const noexcept { return c_.empty(); }
  const_iterator begin() const { return const_iterator(c_.template get<0>().begin()); }
  const_iterator end() const { return const_iterator(c_.template get<0>().end()); }

  // The value under `key` (exact spelling first, then normalised), or null.
  V* find(std::string_view key) const {
    if (V* v = find_exact(key)) return v;
    return find_exact(normalize_path(key));
  }
  V* find(const std::string& key) const { return find(std::string_view(key)); }
  V* find(const char* key) const { return find(std::string_view(key)); }
  V* find(const Json& key) const {
    if (key.is_string()) return find(std::string_view(key.get_ref<const std::string&>()));
    return find_exact(normalize_path(key));
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  V& at(std::string_view key) const {
    if (V* v = find(key)) return *v;
    throw KeyNotFound(normalize_path(key));
  }

  // Stores or replaces under the normalised key; a replaced entry keeps its
  // place.
  void set(std::string_view key, V value) {
    std::string k = normalize_path(key);
    auto& idx = c_.template get<1>();
    auto it = idx.find(k);
    if (it != idx.end()) {
      it->value = std::move(value);
      return;
    }
    const auto added = c_.template get<0>().push_back(Entry{std::move(k), std::move(value)});
    if (folders_) folders_->add(added.first->key, &*added.first);
  }
  // Removes the entry under the normalised key; throws KeyNotFound.
  V pop(std::string_view key) {
    std::string k = normalize_path(key);
    auto& idx = c_.template get<1>();
    auto it = idx.find(k);
    if (it == idx.end()) throw KeyNotFound(std::move(k));
    V v = std::move(it->value);
    if (folders_) folders_->remove(it->key, &*it);
    idx.erase(it);
    return v;
  }
  void erase(std::string_view key) { pop(key); }
  void clear() {
    c_.clear();
    if (folders_) folders_->clear();
  }
  void reserve(std::size_t n) { c_.template get<1>().reserve(n); }

  // Counts the keys under each folder from now on, for `first_under`.
  void index_folders() {
    if (folders_) return;
    folders_ = std::make_unique<FolderIndex>();
    for (const Entry& e : c_) folders_->add(e.key, &e);
  }
  // A key under the folder `folder_lower` (lower case, no trailing "/"),
  // without regard to letter case, whose value `skip` does not refuse, and
  // its value; nulls when there is none. With the folder index, one lookup
  // unless the entry it remembers has gone or is the one skipped.
  template <class Skip>
  std::pair<const std::string*, V*> first_under(std::string_view folder_lower, Skip&& skip) const {
    const std::string prefix = std::string(folder_lower) + "/";
    FolderIndex::Folder* folder = nullptr;
    if (folders_) {
      folder = folders_->find(folder_lower);
      if (folder == nullptr) return {nullptr, nullptr};
      if (const auto* e = static_cast<const Entry*>(folder->witness)) {
        const bool under = lower_starts_with(e->key, prefix);
        if (under && !skip(e->value)) return {&e->key, &e->value};
        // The one key under the folder is the skipped one.
        if (under && folder->count == 1) return {nullptr, nullptr};
      }
    }
    for (const Entry& e : c_) {
      if (!lower_starts_with(e.key, prefix) || skip(e.value)) continue;
      if (folder != nullptr && folder->witness == nullptr) folder->witness = &e;
      return {&e.key, &e.value};
    }
    return {nullptr, nullptr};
  }

 private:
  V* find_exact(std::string_view k) const {
    const auto& idx = c_.template get<1>();
    auto it = idx.find(k, KeyHash{}, std::equal_to<>{});
    return it == idx.end() ? nullptr : &it->value;
  }

  Container c_;
  std::unique_ptr<FolderIndex> folders_;
};

// Tags by id, in id order (ids grow with each registration, so this is the
// registration order, and a replacement keeps its place). `version` moves
// on every change; `derived_version` only on changes that can touch an
// expression or reference tag; `derived` holds the ids of those tags.
class TagDict {
 public:
  using Map = std::map<std::int64_t, TagPtr>;
  using const_iterator = Map::const_iterator;

  std::uint64_t version() const noexcept { return version_; }
  std::uint64_t derived_version() const noexcept { return derived_version_; }
  const std::unordered_set<std::int64_t>& derived() const noexcept { return derived_; }
  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  bool contains(std::int64_t id) const { return map_.count(id) > 0; }
  const TagPtr* find(std::int64_t id) const {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second;
  }

  void set(std::int64_t id, TagPtr tag) {
    ++version_;
    const bool now_derived = tag && is_derived_kind(tag->kind);
    if (derived_.count(id) || now_derived) ++derived_version_;
    if (now_derived)
      derived_.insert(id);
    else
      derived_.erase(id);
    map_.insert_or_assign(id, std::move(tag));
  }
  // Throws KeyNotFound when absent, after the counters moved.
  TagPtr pop(std::int64_t id) {
    ++version_;
    if (derived_.erase(id)) ++derived_version_;
    auto it = map_.find(id);
    if (it == map_.end()) throw KeyNotFound(std::to_string(id));
    TagPtr t = std::move(it->second);
    map_.erase(it);
    return t;
  }
  void erase(std::int64_t id) { pop(id); }
  void clear() {
    ++version_;
    ++derived_version_;
    derived_.clear();
    map_.clear();
  }

 private:
  Map map_;
  std::unordered_set<std::int64_t> derived_;
  std::uint64_t version_ = 0;
  std::uint64_t derived_version_ = 0;
};

}  // namespace ox::tags
