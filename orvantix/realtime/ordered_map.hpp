#pragma once
// A map that keeps the order in which keys first arrived: storing under a
// key already present replaces the value in place, erasing a key gives up
// its place. Used for the accumulators of the realtime sessions, which are
// filled by the listeners and emptied whole by the sender.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ox::realtime {

template <class K, class V>
class OrderedMap {
 public:
  void set(const K& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      slots_[it->second]->second = std::move(value);
      return;
    }
    index_.emplace(key, slots_.size());
    slots_.emplace_back(std::in_place, key, std::move(value));
  }
  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    slots_[it->second].reset();
    index_.erase(it);
    // Many erasures without a take: compact so that the holes stay bounded.
    if (slots_.size() > 32 && index_.size() * 2 < slots_.size()) compact();
    return true;
  }
  bool contains(const K& key) const { return index_.count(key) > 0; }
  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &slots_[it->second]->second;
  }
  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  void clear() {
    slots_.clear();
    index_.clear();
  }
  // The values in order; the map is left empty.
  std::vector<V> take_values() {
    std::vector<V> out;
    out.reserve(index_.size());
    for (auto& slot : slots_)
      if (slot) out.push_back(std::move(slot->second));
    clear();
    return out;
  }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& slot : slots_)
      if (slot) f(slot->first, slot->second);
  }

 private:
  void compact() {
    std::vector<std::optional<std::pair<K, V>>> kept;
    kept.reserve(index_.size());
    for (auto& slot : slots_)
      if (slot) {
        index_[slot->first] = kept.size();
        kept.push_back(std::move(slot));
      }
    slots_ = std::move(kept);
  }

  std::vector<std::optional<std::pair<K, V>>> slots_;
  std::unordered_map<K, std::size_t> index_;
};

}  // namespace ox::realtime

namespace ox::realtime {

// The pending rows of one session, addressed by the slot the session gave
// the tag when it subscribed (a small dense number): storing a row is an
// array write, with no hashing and no allocation once the arrays have grown.
// Same contract as OrderedMap: a stored slot keeps its place, an erased one
// gives it up, take_values() empties it.
template <class V>
class SlotQueue {
 public:
  static constexpr std::uint32_t NONE = 0xffffffffu;

  void set(std::uint32_t slot, V value) {
    if (slot >= slots_.size()) slots_.resize(static_cast<std::size_t>(slot) + 1);
    Slot& e = slots_[slot];
    e.value = std::move(value);
    if (e.pos == NONE) {
      e.pos = static_cast<std::uint32_t>(order_.size());
      order_.push_back(slot);
      ++live_;
    }
  }
  bool erase(std::uint32_t slot) {
    if (slot >= slots_.size() || slots_[slot].pos == NONE) return false;
    slots_[slot].pos = NONE;
    slots_[slot].value = V{};
    --live_;
    // Places given up stay in the order until the next take; many of them
    // (subscribe and unsubscribe in a loop) are compacted away.
    if (order_.size() > 64 && order_.size() > live_ * 2) compact();
    return true;
  }
  bool contains(std::uint32_t slot) const {
    return slot < slots_.size() && slots_[slot].pos != NONE;
  }
  const V* find(std::uint32_t slot) const { return contains(slot) ? &slots_[slot].value : nullptr; }
  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  std::vector<V> take_values() {
    std::vector<V> out;
    out.reserve(live_);
    for (std::size_t i = 0; i < order_.size(); ++i) {
      Slot& e = slots_[order_[i]];
      if (e.pos != i) continue;  // erased, or stored again further on
      out.push_back(std::move(e.value));
      e.value = V{};
      e.pos = NONE;
    }
    order_.clear();
    live_ = 0;
    return out;
  }
  void clear() { (void)take_values(); }

 private:
  struct Slot {
    V value{};
    std::uint32_t pos = NONE;
  };
  void compact() {
    std::vector<std::uint32_t> kept;
    kept.reserve(live_);
    for (std::size_t i = 0; i < order_.size(); ++i) {
      Slot& e = slots_[order_[i]];
      if (e.pos != i) continue;
      e.pos = static_cast<std::uint32_t>(kept.size());
      kept.push_back(order_[i]);
    }
    order_ = std::move(kept);
  }

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> order_;
  std::size_t live_ = 0;
};

}  // namespace ox::realtime
