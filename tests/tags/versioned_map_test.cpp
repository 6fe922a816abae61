// The device variable registry: every operation that changes the table
// moves its version (read plans and bindings are rebuilt on that), a refused
// one changes nothing, and a variable is always filed under its own device
// and name.
#include "orvantix/tags/versioned_map.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ox::tags {
namespace {

VariablePtr make(std::string device, std::string name) {
  auto v = std::make_shared<Variable>();
  v->device = std::move(device);
  v->name = std::move(name);
  v->_drv = std::make_shared<int>(1);
  return v;
}

std::vector<std::string> order(const VariableRegistry& r) {
  std::vector<std::string> out;
  for (const auto& [key, var] : r) {
    EXPECT_EQ(key.device, var->device);
    EXPECT_EQ(key.name, var->name);
    out.push_back(key.device + "/" + key.name);
  }
  return out;
}

TEST(VariableRegistry, EveryChangeMovesTheVersionAndKeepsKeysTrue) {
  struct Case {
    const char* what;
    std::function<void(VariableRegistry&)> change;
    std::vector<std::string> after;
    bool moves = true;
  };
  const std::vector<Case> cases{
      {"put replaces in place", [](VariableRegistry& r) { r.put(make("A", "x")); }, {"A/x", "A/y", "B/z"}},
      {"add at the end", [](VariableRegistry& r) { EXPECT_TRUE(r.add(make("B", "w"))); },
       {"A/x", "A/y", "B/z", "B/w"}},
      {"add of a taken key", [](VariableRegistry& r) { EXPECT_FALSE(r.add(make("A", "y"))); },
       {"A/x", "A/y", "B/z"}, false},
      {"remove", [](VariableRegistry& r) { EXPECT_TRUE(r.remove({"A", "x"})); }, {"A/y", "B/z"}},
      {"remove of nothing", [](VariableRegistry& r) { EXPECT_FALSE(r.remove({"A", "nada"})); },
       {"A/x", "A/y", "B/z"}},
      {"move to another device",
       [](VariableRegistry& r) { EXPECT_NE(r.move_to_device({"A", "x"}, "C"), nullptr); },
       {"A/y", "B/z", "C/x"}},
      {"rebind", [](VariableRegistry& r) { EXPECT_EQ(r.rebind("A").size(), 2u); }, {"A/x", "A/y", "B/z"}},
      {"touch", [](VariableRegistry& r) { r.touch(); }, {"A/x", "A/y", "B/z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VariableRegistry r;
    r.put(make("A", "x"));
    r.put(make("A", "y"));
    r.put(make("B", "z"));
    const auto before = r.version();
    c.change(r);
    EXPECT_EQ(r.version() > before, c.moves);
    EXPECT_EQ(order(r), c.after);
  }
}

TEST(VariableRegistry, MovingAndRebindingKeepTheObjectsAndDropOnlyTheirBindings) {
  VariableRegistry r;
  const VariablePtr x = make("A", "x");
  const VariablePtr other = make("B", "x");
  r.put(x);
  r.put(other);
  // A read in flight holds the same object under its new key.
  EXPECT_EQ(r.move_to_device({"A", "x"}, "C"), x);
  EXPECT_EQ(*r.find({"C", "x"}), x);
  EXPECT_FALSE(r.contains({"A", "x"}));
  EXPECT_EQ(x->_drv, nullptr);
  EXPECT_EQ(r.move_to_device({"A", "x"}, "D"), nullptr);

  x->_drv = std::make_shared<int>(2);
  EXPECT_EQ(r.rebind("C"), std::vector<VariablePtr>{x});
  EXPECT_EQ(x->_drv, nullptr);
  EXPECT_NE(other->_drv, nullptr);
}

}  // namespace
}  // namespace ox::tags
