#include "orvantix/async/serial_writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvantix/async/sync.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/base/error.hpp"
#include "tests/support/co_test.hpp"

namespace ox {
namespace {

using namespace std::chrono_literals;

// What the writer thread wrote, the state it was asked to write (changed on
// the loop), and a gate that holds the first write on the thread until the
// test opens it, so that the next requests surely arrive while it runs.
struct WriteLog {
  int state = 0;
  std::mutex mutex;
  std::vector<int> written;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  bool gate_first = true;
  std::thread::id loop_thread = std::this_thread::get_id();
  std::vector<std::thread::id> write_threads;
  std::vector<std::thread::id> done_threads;

  std::vector<int> copy() {
    std::lock_guard lock(mutex);
    return written;
  }
};

// A prepare function that copies the state on the loop; the write throws
// `fail_write` for the value `fail_at`, and prepare throws for `fail_prepare`.
struct SwPlan {
  std::optional<int> fail_at;
  std::optional<int> fail_prepare;
};

SerialWriter::Prepare sw_prepare(WriteLog& log, SwPlan plan = {}) {
  return [&log, plan] {
    const int snap = log.state;
    if (plan.fail_prepare == snap) throw std::runtime_error("instantâneo falhou");
    SerialWriter::Job job;
    job.write = [&log, snap, plan, first = std::exchange(log.gate_first, false)] {
      if (first) log.opened.wait();
      std::lock_guard lock(log.mutex);
      log.write_threads.push_back(std::this_thread::get_id());
      if (plan.fail_at == snap) throw std::runtime_error("disco cheio");
      log.written.push_back(snap);
    };
    job.done = [&log](std::exception_ptr) { log.done_threads.push_back(std::this_thread::get_id()); };
    return job;
  };
}

// One request, its end recorded in `outcome` (the error text, "" for success).
struct SwRequest {
  bool ended = false;
  std::string outcome;
};

void sw_spawn(Executor ex, SerialWriter& writer, SerialWriter::Prepare prepare, SwRequest& request) {
  asio::co_spawn(ex, writer.write(std::move(prepare)), [&request](std::exception_ptr e) {
    request.ended = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      request.outcome = x.what();
    }
  });
}

asio::awaitable<void> sw_until(const std::function<bool()>& done) {
  while (!done()) co_await sleep_for(1ms);
}

bool sw_all_ended(const std::vector<SwRequest>& requests) {
  for (const auto& r : requests)
    if (!r.ended) return false;
  return true;
}

CO_TEST(SerialWriter, RequestsMadeDuringAWriteShareTheNextOneWhichCarriesTheLastState) {
  auto ex = co_await asio::this_coro::executor;
  WriteLog log;
  std::vector<SwRequest> requests(10);
  {
    SerialWriter writer("sw-test");
    log.state = 1;
    sw_spawn(ex, writer, sw_prepare(log), requests[0]);
    co_await sw_until([&] { return writer.busy(); });
    for (int i = 2; i <= 10; ++i) {
      log.state = i;
      sw_spawn(ex, writer, sw_prepare(log), requests[i - 1]);
      co_await sleep_for(1ms);
    }
    EXPECT_FALSE(requests[0].ended);  // its write is still held on the thread
    log.gate.set_value();
    co_await sw_until([&] { return sw_all_ended(requests); });
  }
  for (const auto& r : requests) EXPECT_EQ(r.outcome, "");
  // The first write as it was asked for, then one write for the nine others.
  EXPECT_EQ(log.copy(), (std::vector<int>{1, 10}));
  CO_ASSERT_EQ(log.write_threads.size(), 2u);
  for (auto id : log.write_threads) EXPECT_NE(id, log.loop_thread);
  EXPECT_EQ(log.done_threads, std::vector<std::thread::id>(2, log.loop_thread));
}

// A write that fails is reported to every request it carried, and to no
// other; the writer goes on with the next request.
CO_TEST(SerialWriter, AFailureReachesEveryRequestOfItsWriteOnly) {
  struct Case {
    const char* name;
    SwPlan plan;
    const char* error;
  };
  const Case cases[] = {
      {"write", {.fail_at = 4}, "disco cheio"},
      {"prepare", {.fail_prepare = 4}, "instantâneo falhou"},
  };
  auto ex = co_await asio::this_coro::executor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLog log;
    SerialWriter writer("sw-test");
    std::vector<SwRequest> requests(5);
    log.state = 1;
    sw_spawn(ex, writer, sw_prepare(log, c.plan), requests[0]);
    co_await sw_until([&] { return writer.busy(); });
    for (int i = 2; i <= 4; ++i) {
      log.state = i;
      sw_spawn(ex, writer, sw_prepare(log, c.plan), requests[i - 1]);
    }
    log.gate.set_value();
    co_await sw_until([&] { return requests[3].ended; });
    log.state = 5;
    sw_spawn(ex, writer, sw_prepare(log, c.plan), requests[4]);
    co_await sw_until([&] { return sw_all_ended(requests); });
    EXPECT_EQ(requests[0].outcome, "");
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(requests[i].outcome, c.error) << i;
    EXPECT_EQ(requests[4].outcome, "");
    EXPECT_EQ(log.copy(), (std::vector<int>{1, 5}));
  }
}

// Going away, the writer lets the write in progress finish (its file is
// whole), drops the one that has not started and calls nothing of its owner
// any more.
CO_TEST(SerialWriter, DestroyedWhileWritingItFinishesThatWriteAndDropsTheWaitingOne) {
  auto ex = co_await asio::this_coro::executor;
  WriteLog log;
  std::vector<SwRequest> requests(2);
  auto writer = std::make_unique<SerialWriter>("sw-test");
  log.state = 1;
  sw_spawn(ex, *writer, sw_prepare(log), requests[0]);
  co_await sw_until([&] { return writer->busy(); });
  log.state = 2;
  bool prepared_again = false;
  SerialWriter::Prepare second = [&] {
    prepared_again = true;
    return SerialWriter::Job{};
  };
  sw_spawn(ex, *writer, second, requests[1]);
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    log.gate.set_value();
  });
  writer.reset();  // waits for the held write
  opener.join();
  EXPECT_EQ(log.copy(), std::vector<int>{1});
  co_await sw_until([&] { return sw_all_ended(requests); });
  EXPECT_EQ(requests[0].outcome, "");
  EXPECT_EQ(requests[1].outcome, "sw-test está parado");
  EXPECT_FALSE(prepared_again);
  EXPECT_TRUE(log.done_threads.empty());
}

}  // namespace
}  // namespace ox
