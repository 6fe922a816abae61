#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "tests/tags/fake_ports.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::tags {
namespace {

class ListenerTest : public ::testing::Test {
 protected:
  TagEngine engine{json::parse(R"({"Normal": 1000})")};
  TagPtr tag = engine.add_tag(json::parse(R"({"path": "T"})"), false);
  std::vector<std::string> calls;
};

TEST_F(ListenerTest, AFailingListenerIsLoggedAndTheOthersStillRun) {
  test::LogCapture logs;
  engine.add_listener([&](const TagPtr&) {
    calls.push_back("first");
    throw std::runtime_error("quebrou");
  });
  engine.add_listener([&](const TagPtr& t) { calls.push_back("second " + t->path); });
  engine.notify_value(tag);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second [default]T"}));
  const auto records = logs.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(logs.messages(log::ERROR, "orvantix.tags"), std::vector<std::string>{"erro em listener de tag"});

  engine.add_struct_listener([&](std::string_view, const TagPtr&) { throw std::runtime_error("x"); });
  engine.add_struct_listener([&](std::string_view ev, const TagPtr&) { calls.push_back(std::string(ev)); });
  engine.notify_struct("removed", tag);
  EXPECT_EQ(calls.back(), "removed");
  EXPECT_EQ(logs.messages(log::ERROR, "orvantix.tags").back(), "erro em listener de estrutura");
}

TEST_F(ListenerTest, EachRegistrationIsCalledAndRemovedOnItsOwn) {
  auto cb = [&](const TagPtr&) { calls.push_back("cb"); };
  const ListenerId a = engine.add_listener(cb);
  engine.add_listener(cb);
  engine.notify_value(tag);
  EXPECT_EQ(calls.size(), 2u);
  engine.remove_listener(a);
  engine.remove_listener(a);
  engine.remove_listener(12345);
  engine.notify_value(tag);
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(ListenerTest, AListenerMayRemoveItselfDuringANotification) {
  ListenerId self = 0;
  self = engine.add_listener([&](const TagPtr&) {
    calls.push_back("once");
    engine.remove_listener(self);
  });
  engine.add_listener([&](const TagPtr&) { calls.push_back("always"); });
  engine.notify_value(tag);
  engine.notify_value(tag);
  EXPECT_EQ(calls, (std::vector<std::string>{"once", "always", "always"}));
}

TEST_F(ListenerTest, AlarmPrioritiesNotifyOnlyOnAChange) {
  engine.add_alarm_pri_listener([&](const TagPtr&) { calls.push_back("apri"); });
  engine.add_listener([&](const TagPtr&) { calls.push_back("value"); });
  engine.set_alarm_pri(tag, {0, 0, 0});
  EXPECT_TRUE(calls.empty());
  engine.set_alarm_pri(tag, {3, 1, 0});
  engine.set_alarm_pri(tag, {3, 1, 0});
  EXPECT_EQ(calls, std::vector<std::string>{"apri"});
  EXPECT_EQ(tag->alarm_pri, (std::array<int, 3>{3, 1, 0}));
}

TEST_F(ListenerTest, DerivedHooksRunOnlyWhileDerivedTagsExist) {
  fakes::FakeDerived dx(engine);
  dx.changed = [&](const TagPtr&) { calls.push_back("dx_changed"); };
  dx.structure = [&](std::string_view ev, const TagPtr&) { calls.push_back("dx_struct " + std::string(ev)); };
  engine.notify_value(tag);
  engine.notify_struct("added", tag);
  EXPECT_TRUE(calls.empty());
  engine.add_tag(json::parse(R"({"path": "E", "kind": "expression", "expression": "{T} * 2"})"), false);
  engine.notify_value(tag);
  engine.notify_struct("updated", tag);
  EXPECT_EQ(calls, (std::vector<std::string>{"dx_changed", "dx_struct updated"}));
}

}  // namespace
}  // namespace ox::tags
