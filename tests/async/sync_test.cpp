#include "orvantix/async/sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "orvantix/async/task.hpp"
#include "orvantix/async/timeout.hpp"
#include "tests/support/co_test.hpp"

namespace ox {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> take_turn(AsyncMutex& m, std::vector<int>& order, int id) {
  auto guard = co_await m.lock();
  order.push_back(id);
  co_await sleep_for(1ms);  // hold it across a suspension
}

asio::awaitable<void> await_all(std::vector<Task> tasks) {
  for (auto& t : tasks) co_await t.wait();
}

CO_TEST(AsyncMutex, FirstComeFirstServedAndACancelledWaiterLeavesTheLine) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup group(ex, "test");
  AsyncMutex m;
  std::vector<int> order;
  auto held = co_await m.lock();
  EXPECT_FALSE(m.try_lock());

  std::vector<Task> tasks;
  for (int id : {1, 2, 3, 4}) {
    tasks.push_back(group.spawn("w" + std::to_string(id), take_turn(m, order, id)));
    co_await sleep_for(1ms);  // queue them in this order
  }
  tasks[1].cancel();
  co_await sleep_for(2ms);
  held.release();

  co_await with_timeout(await_all(tasks), 2s);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
  for (auto& t : tasks) EXPECT_EQ(t.error(), nullptr) << t.name();
  EXPECT_FALSE(m.locked());
  EXPECT_TRUE(m.try_lock());
  m.unlock();
  EXPECT_FALSE(m.locked());
}

asio::awaitable<void> wait_event(AsyncEvent& e, int& woken) {
  co_await e.wait();
  ++woken;
}

CO_TEST(AsyncEvent, SetWakesEveryWaiter) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup group(ex, "test");
  AsyncEvent e;
  int woken = 0;
  std::vector<Task> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(group.spawn("waiter", wait_event(e, woken)));
  co_await sleep_for(5ms);
  EXPECT_EQ(woken, 0);

  e.set();
  co_await with_timeout(await_all(tasks), 2s);
  EXPECT_EQ(woken, 3);
  co_await e.wait();  // set: returns at once

  e.clear();
  EXPECT_FALSE(e.is_set());
  EXPECT_THROW(co_await with_timeout(e.wait(), 10ms), TimeoutError);
}

asio::awaitable<void> push_one(AsyncQueue<int>& q, int v) { co_await q.push(v); }

asio::awaitable<void> pop_one(AsyncQueue<int>& q, std::optional<int>& got) {
  got = co_await q.pop();
}

CO_TEST(AsyncQueue, BoundMakesPushWait) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup group(ex, "test");
  AsyncQueue<int> q(2);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  EXPECT_FALSE(q.try_push(3));
  EXPECT_EQ(q.size(), 2u);

  Task pusher = group.spawn("pusher", push_one(q, 3));
  co_await sleep_for(5ms);
  EXPECT_FALSE(pusher.done());
  EXPECT_EQ(co_await q.pop(), 1);
  co_await with_timeout(pusher.wait(), 2s);
  EXPECT_EQ(pusher.error(), nullptr);
  EXPECT_EQ(co_await q.pop(), 2);
  EXPECT_EQ(q.try_pop(), 3);
  EXPECT_EQ(q.try_pop(), std::nullopt);

  // A pop waits for the next push.
  std::optional<int> got;
  Task popper = group.spawn("popper", pop_one(q, got));
  co_await sleep_for(5ms);
  EXPECT_FALSE(popper.done());
  EXPECT_TRUE(q.try_push(9));
  co_await with_timeout(popper.wait(), 2s);
  EXPECT_EQ(got, 9);
}

CO_TEST(AsyncQueue, CancelledWaitersLoseNothing) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup group(ex, "test");
  AsyncQueue<int> q(1);

  // A popper cancelled while the queue is empty takes nothing.
  std::optional<int> lost;
  Task popper = group.spawn("popper", pop_one(q, lost));
  co_await sleep_for(5ms);
  popper.cancel();
  co_await with_timeout(popper.wait(), 2s);
  q.try_push(7);
  EXPECT_EQ(lost, std::nullopt);
  EXPECT_EQ(q.try_pop(), 7);

  // A pusher cancelled while the queue is full adds nothing.
  q.try_push(1);
  Task pusher = group.spawn("pusher", push_one(q, 2));
  co_await sleep_for(5ms);
  pusher.cancel();
  co_await with_timeout(pusher.wait(), 2s);
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(co_await q.pop(), 1);
  EXPECT_EQ(q.size(), 0u);

  // Woken by a push and cancelled before it ran: the item is either handed
  // out or still queued, never dropped.
  std::optional<int> got;
  Task racer = group.spawn("racer", pop_one(q, got));
  co_await sleep_for(5ms);
  q.try_push(5);
  racer.cancel();
  co_await with_timeout(racer.wait(), 2s);
  auto left = q.try_pop();
  EXPECT_TRUE(got.has_value() != left.has_value());
  EXPECT_EQ(got.value_or(left.value_or(0)), 5);
}

asio::awaitable<void> pop_expect_closed(AsyncQueue<int>& q, bool& refused) {
  try {
    co_await q.pop();
  } catch (const Error& e) {
    refused = e.code() == "unavailable";
  }
}

asio::awaitable<void> push_expect_closed(AsyncQueue<int>& q, bool& refused) {
  try {
    co_await q.push(3);
  } catch (const Error& e) {
    refused = e.code() == "unavailable";
  }
}

CO_TEST(AsyncQueue, CloseWakesWaitersAndDrainsWhatIsLeft) {
  auto ex = co_await asio::this_coro::executor;
  TaskGroup group(ex, "test");
  AsyncQueue<int> empty;
  bool pop_refused = false;
  Task popper = group.spawn("popper", pop_expect_closed(empty, pop_refused));

  AsyncQueue<int> full(2);
  full.try_push(1);
  full.try_push(2);
  bool push_refused = false;
  Task pusher = group.spawn("pusher", push_expect_closed(full, push_refused));
  co_await sleep_for(5ms);

  empty.close();
  full.close();
  co_await with_timeout(popper.wait(), 2s);
  co_await with_timeout(pusher.wait(), 2s);
  EXPECT_TRUE(pop_refused);
  EXPECT_TRUE(push_refused);

  // Items queued before close are still handed out, then pop refuses.
  EXPECT_EQ(co_await full.pop(), 1);
  EXPECT_EQ(co_await full.pop(), 2);
  bool refused = false;
  co_await pop_expect_closed(full, refused);
  EXPECT_TRUE(refused);
  EXPECT_THROW(full.try_push(4), Error);
}

}  // namespace
}  // namespace ox
