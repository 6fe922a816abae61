#pragma once
// Private helpers of the users subsystem's .cpp files: not for other modules.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pthread.h>

#include <nlohmann/json_fwd.hpp>

namespace ox::auth::detail {

using Json = nlohmann::ordered_json;

// A map that keeps insertion order, which the files and lists show:
// storing under a present key keeps its place, a new key goes last, erasing
// and storing again moves a key to the end. Lookups are hashed.
template <class V>
class OrderedMap {
 public:
  using Item = std::pair<std::string, V>;
  using List = std::list<Item>;

  V* find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  bool contains(const std::string& key) const { return index_.count(key) != 0; }

  V& set(const std::string& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      return it->second->second;
    }
    items_.emplace_back(key, std::move(value));
    auto last = std::prev(items_.end());
    index_.emplace(key, last);
    return last->second;
  }

  std::optional<V> take(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second->second));
    items_.erase(it->second);
    index_.erase(it);
    return out;
  }
  bool erase(const std::string& key) { return take(key).has_value(); }

  // Removes every item for which pred(key, value) holds.
  template <class P>
  std::size_t erase_if(P pred) {
    std::size_t n = 0;
    for (auto it = items_.begin(); it != items_.end();) {
      if (pred(it->first, it->second)) {
        index_.erase(it->first);
        it = items_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  void clear() {
    items_.clear();
    index_.clear();
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  typename List::iterator begin() { return items_.begin(); }
  typename List::iterator end() { return items_.end(); }
  typename List::const_iterator begin() const { return items_.begin(); }
  typename List::const_iterator end() const { return items_.end(); }

 private:
  List items_;
  std::unordered_map<std::string, typename List::iterator> index_;
};

// A shared mutex that lets a waiting writer in before new readers: tokens
// are resolved all the time, and a change must not wait for a pause in the
// requests. Not recursive: a thread never takes it twice.
class RwLock {
 public:
  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

// One immutable value replaced whole: a reader gets either the old or the
// new value and keeps using the one it took. A leaf lock: nothing else is
// taken while it is held.
template <class T>
class Snapshot {
 public:
  std::shared_ptr<const T> load() const {
    std::lock_guard g(mutex_);
    return value_;
  }
  void store(std::shared_ptr<const T> value) {
    std::lock_guard g(mutex_);
    value_.swap(value);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

// ---- text rules of names, passwords and settings values

// Decodes UTF-8 into code points; an invalid byte becomes U+FFFD.
std::u32string code_points(std::string_view utf8);
std::string to_utf8(std::u32string_view cps);
std::size_t code_point_count(std::string_view utf8);
// The first `n` code points.
std::string cut_code_points(std::string_view utf8, std::size_t n);

// Unicode white space, as names are trimmed and address lists split.
bool is_space(char32_t c);
// `\w` of Unicode patterns: letters and numbers of any script, and "_".
bool is_word_char(char32_t c);
// Unicode decimal digit (general category Nd).
bool is_decimal_digit(char32_t c);

// A text matching "^[\w<extra>]{min,max}$" counted in code points.
bool matches_word_pattern(std::string_view utf8, std::u32string_view extra, std::size_t min,
                          std::size_t max);

// str(v): texts as they are, null "None", booleans "True"/"False", numbers
// in their shortest form, containers as compact JSON.
std::string py_str(const Json& v);
// `str(v or "")`: falsy values give "".
std::string text_or_empty(const Json& v);

// int(v) and float(v) of JSON values: nullopt when the conversion is
// impossible. Texts hold a whole decimal number (int) or a decimal number
// ("nan", "inf" allowed) with white space around it.
std::optional<double> py_float(const Json& v);
// Integers that do not fit 64 bits saturate (they are out of every range).
std::optional<std::int64_t> py_int(const Json& v);

// ---- time

double system_now();
// "%Y-%m-%dT%H:%M:%S" in local time.
std::string local_iso_seconds(double epoch_seconds);

// ---- files

// The module's atomic JSON write: indent 2, raw non-ASCII, no final line
// break, temporary file "<name>.tmp", owner-only permissions.
void write_json_file(const std::filesystem::path& target, const Json& data);
void write_text_file(const std::filesystem::path& target, std::string_view text);
std::string read_file(const std::filesystem::path& path);
// Indent-2 text of the module's files (no final line break).
std::string render_json_file(const Json& data);

}  // namespace ox::auth::detail
