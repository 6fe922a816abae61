// The insertion-ordered maps of the session accumulators, checked against a
// plain model over random operations (place kept on replace, given up on
// erase, everything gone after a take).
#include "orvantix/realtime/ordered_map.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ox::realtime {
namespace {

// The model: a list of (key, value) in order.
struct Model {
  std::vector<std::pair<std::int64_t, int>> items;
  void set(std::int64_t k, int v) {
    for (auto& [key, val] : items)
      if (key == k) {
        val = v;
        return;
      }
    items.emplace_back(k, v);
  }
  bool erase(std::int64_t k) {
    for (auto it = items.begin(); it != items.end(); ++it)
      if (it->first == k) {
        items.erase(it);
        return true;
      }
    return false;
  }
  std::vector<int> values() const {
    std::vector<int> out;
    for (auto& [k, v] : items) out.push_back(v);
    return out;
  }
};

template <class Map, class Key>
void run_against_model(Key (*key_of)(std::int64_t), unsigned seed) {
  std::mt19937 rng(seed);
  Map map;
  Model model;
  for (int step = 0; step < 20000; ++step) {
    const std::int64_t k = static_cast<std::int64_t>(rng() % 300);
    const int op = static_cast<int>(rng() % 100);
    if (op < 60) {
      map.set(key_of(k), step);
      model.set(k, step);
    } else if (op < 95) {
      ASSERT_EQ(map.erase(key_of(k)), model.erase(k)) << "step " << step;
    } else {
      ASSERT_EQ(map.take_values(), model.values()) << "step " << step;
      model.items.clear();
    }
    ASSERT_EQ(map.size(), model.items.size()) << "step " << step;
    ASSERT_EQ(map.contains(key_of(k)), map.find(key_of(k)) != nullptr);
  }
  ASSERT_EQ(map.take_values(), model.values());
  EXPECT_TRUE(map.empty());
}

std::uint32_t as_slot(std::int64_t k) { return static_cast<std::uint32_t>(k); }
std::string as_text(std::int64_t k) { return "k" + std::to_string(k); }

TEST(OrderedMaps, BehaveLikeAnOrderedList) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    run_against_model<SlotQueue<int>, std::uint32_t>(as_slot, seed);
    run_against_model<OrderedMap<std::string, int>, std::string>(as_text, seed);
  }
}

TEST(OrderedMaps, SlotsStoredAgainAfterAnErasureGoLast) {
  SlotQueue<int> q;
  q.set(1, 10);
  q.set(2, 20);
  q.erase(1);
  q.set(1, 11);
  q.set(2, 21);  // replaced in its place
  EXPECT_EQ(q.take_values(), (std::vector<int>{21, 11}));
  // A churn of subscribe/unsubscribe between two takes.
  for (int i = 0; i < 10000; ++i) {
    q.set(5, i);
    q.erase(5);
  }
  q.set(7, 70);
  q.set(5, 50);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.take_values(), (std::vector<int>{70, 50}));
  EXPECT_TRUE(q.take_values().empty());
}

}  // namespace
}  // namespace ox::realtime
