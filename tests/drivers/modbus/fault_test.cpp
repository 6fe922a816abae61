// Fault injection: a slave of our own that cuts the connection at every step
// of a transaction, answers late, answers for another unit or with a broken
// header. The driver must neither hang nor leak, report each as a bad read,
// and read again once the slave behaves.
#include <dirent.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <nlohmann/json.hpp>

#include "drivers/modbus/driver.hpp"
#include "orvantix/async/task.hpp"
#include "orvantix/async/timeout.hpp"
#include "tests/drivers/modbus/peer.hpp"
#include "tests/support/co_test.hpp"

namespace ox::drivers::modbus {
namespace {

using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using ox::test::modbus::device;

int open_fds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

std::string text_of(const TagValue& v) {
  return v.quality == Quality::GOOD ? to_json(v.value).dump() : "Bad: " + v.error.value_or("");
}

struct Query {
  std::uint16_t tid = 0;
  std::uint8_t unit = 0;
  Bytes pdu;
};

// The answer to "read two holding registers" holding `a` and `b`.
Bytes tcp_answer(std::uint16_t tid, std::uint8_t unit, std::uint16_t a, std::uint16_t b) {
  return {static_cast<std::uint8_t>(tid >> 8),
          static_cast<std::uint8_t>(tid),
          0,
          0,
          0,
          7,
          unit,
          3,
          4,
          static_cast<std::uint8_t>(a >> 8),
          static_cast<std::uint8_t>(a),
          static_cast<std::uint8_t>(b >> 8),
          static_cast<std::uint8_t>(b)};
}

Bytes rtu_answer(std::uint8_t unit, std::uint16_t a, std::uint16_t b) {
  Bytes f{unit,
          3,
          4,
          static_cast<std::uint8_t>(a >> 8),
          static_cast<std::uint8_t>(a),
          static_cast<std::uint8_t>(b >> 8),
          static_cast<std::uint8_t>(b)};
  const auto crc = crc16(f);
  f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  return f;
}

// A slave on loopback that hands each accepted connection to `serve`.
class ScriptedSlave {
 public:
  using Serve = std::function<asio::awaitable<void>(tcp::socket&)>;

  ScriptedSlave(const Executor& ex, Serve serve)
      : acceptor_(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        serve_(std::move(serve)),
        tasks_(ex, "slave") {
    port = acceptor_.local_endpoint().port();
    tasks_.spawn("slave", run());
  }

  asio::awaitable<void> close() {
    co_await tasks_.stop(std::chrono::seconds(5));
    acceptor_.close();
  }

  int port = 0;
  int accepted = 0;

 private:
  asio::awaitable<void> run() {
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      ++accepted;
      co_await serve_(s);
      boost::system::error_code ec;
      s.close(ec);
    }
  }

  tcp::acceptor acceptor_;
  Serve serve_;
  TaskGroup tasks_;
};

asio::awaitable<Query> read_tcp_query(tcp::socket& s) {
  Bytes head(7);
  co_await asio::async_read(s, asio::buffer(head), asio::use_awaitable);
  Query q;
  q.tid = static_cast<std::uint16_t>((head[0] << 8) | head[1]);
  q.unit = head[6];
  q.pdu.resize(((head[4] << 8) | head[5]) - 1);
  co_await asio::async_read(s, asio::buffer(q.pdu), asio::use_awaitable);
  co_return q;
}

asio::awaitable<Query> read_rtu_query(tcp::socket& s) {
  Bytes frame(8);  // every read request is 8 bytes long
  co_await asio::async_read(s, asio::buffer(frame), asio::use_awaitable);
  Query q;
  q.unit = frame[0];
  q.pdu.assign(frame.begin() + 1, frame.end() - 2);
  co_return q;
}

// Cut at step k of the transaction: 0 at once after accepting, 1 after
// reading the request, 1 + n after writing the first n bytes of the answer.
// Past the last step the whole answer goes out and the read succeeds.
TEST(ModbusFaultInjection, ConnectionCutAtEveryStepNeitherHangsNorLeaks) {
  struct Framing {
    const char* driver;
    std::size_t answer_size;
  };
  const Framing framings[] = {{"modbus_tcp", 13}, {"modbus_rtu_over_tcp", 9}};
  for (const auto& framing : framings) {
    SCOPED_TRACE(framing.driver);
    const int fds_before = open_fds();
    test::run_co([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      const bool rtu = std::string(framing.driver) == "modbus_rtu_over_tcp";
      std::size_t cut = 0;
      auto slave =
          std::make_unique<ScriptedSlave>(ex, [&](tcp::socket& s) -> asio::awaitable<void> {
            if (cut == 0) co_return;
            const Query q = rtu ? co_await read_rtu_query(s) : co_await read_tcp_query(s);
            if (cut == 1) co_return;
            Bytes answer = rtu ? rtu_answer(q.unit, 0x1234, 0x5678)
                               : tcp_answer(q.tid, q.unit, 0x1234, 0x5678);
            if (cut - 1 < answer.size()) {
              answer.resize(cut - 1);
              co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
              co_return;
            }
            // The whole answer: serve the connection on.
            co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
            for (;;) {
              const Query next = rtu ? co_await read_rtu_query(s) : co_await read_tcp_query(s);
              const Bytes a = rtu ? rtu_answer(next.unit, 0x1234, 0x5678)
                                  : tcp_answer(next.tid, next.unit, 0x1234, 0x5678);
              co_await asio::async_write(s, asio::buffer(a), asio::use_awaitable);
            }
          });
      {
        ModbusDriver d(device({{"driver", framing.driver},
                               {"host", "127.0.0.1"},
                               {"port", slave->port},
                               // Long, so a cut that waited for it would show.
                               {"timeout", 3.0},
                               {"reconnect_delay", 5.0}}));
        double now = 1000.0;
        d.transport().set_clock([&now] { return now; });
        co_await d.start();
        const auto t = d.build_tag("P", "HR1", "uint32");
        for (cut = 0; cut <= framing.answer_size + 1; ++cut) {
          SCOPED_TRACE(cut);
          now += 5.0;  // every step may connect again
          const auto before = std::chrono::steady_clock::now();
          const auto r = co_await d.read({t});
          // A cut is seen at once, not after the time-out and its resend.
          EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2500));
          const std::string got = text_of(r.at("P"));
          if (cut <= framing.answer_size) {
            EXPECT_EQ(got.rfind("Bad: Sem resposta (", 0), 0u) << got;
            EXPECT_FALSE(d.transport().connected());
            EXPECT_EQ(d.status(), DriverStatus::DISCONNECTED);
          } else {
            EXPECT_EQ(got, std::to_string(0x12345678));
            EXPECT_EQ(d.status(), DriverStatus::CONNECTED);
          }
        }
        // The connection that served the whole answer stays in use.
        const int accepted = slave->accepted;
        EXPECT_EQ(text_of((co_await d.read({t})).at("P")), std::to_string(0x12345678));
        EXPECT_EQ(slave->accepted, accepted);
        co_await d.stop();
      }
      co_await slave->close();
      slave.reset();
      // Let the cancelled timers and sockets finish on the loop.
      for (int i = 0; i < 5; ++i) co_await sleep_for(std::chrono::milliseconds(2));
    }());
    EXPECT_EQ(open_fds(), fds_before);
  }
}

// Answers that must not be taken for the one awaited.
TEST(ModbusFaultInjection, AnswersThatDoNotBelongAreRefused) {
  struct Case {
    const char* name;
    // Writes what the slave sends for one request.
    std::function<Bytes(const Query&)> answer;
    const char* expected;  // value, or the start of the error
  };
  const Case cases[] = {
      {"another unit", [](const Query& q) { return tcp_answer(q.tid, 9, 1, 2); },
       "Bad: Sem resposta (ModbusIOException): resposta da unidade 9 em vez de 1"},
      {"another protocol",
       [](const Query& q) {
         Bytes a = tcp_answer(q.tid, q.unit, 1, 2);
         a[3] = 1;
         return a;
       },
       "Bad: Sem resposta (ModbusIOException): cabeçalho Modbus TCP inválido"},
      {"a late answer first",
       [](const Query& q) {
         Bytes a = tcp_answer(static_cast<std::uint16_t>(q.tid - 1), q.unit, 9, 9);
         const Bytes b = tcp_answer(q.tid, q.unit, 0, 42);
         a.insert(a.end(), b.begin(), b.end());
         return a;
       },
       "42"},
      {"another function",
       [](const Query& q) {
         Bytes a = tcp_answer(q.tid, q.unit, 1, 2);
         a[7] = 4;
         return a;
       },
       "Bad: Sem resposta (ModbusIOException): função 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::run_co([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      ScriptedSlave slave(ex, [&](tcp::socket& s) -> asio::awaitable<void> {
        for (;;) {
          const Query q = co_await read_tcp_query(s);
          const Bytes a = c.answer(q);
          co_await asio::async_write(s, asio::buffer(a), asio::use_awaitable);
        }
      });
      ModbusDriver d(device({{"host", "127.0.0.1"}, {"port", slave.port}, {"timeout", 0.5}}));
      co_await d.start();
      const auto r = co_await d.read({d.build_tag("P", "HR1", "uint32")});
      const std::string got = text_of(r.at("P"));
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
      co_await slave.close();
    }());
  }
}

// A connection lost in the middle of a pass: the blocks read before keep
// their values; this block and the pass's later ones share the failure.
CO_TEST(ModbusFaultInjection, LostConnectionFailsTheRestOfThePass) {
  const auto ex = co_await asio::this_coro::executor;
  ScriptedSlave slave(ex, [](tcp::socket& s) -> asio::awaitable<void> {
    for (int answered = 0; answered < 2; ++answered) {
      const Query q = co_await read_tcp_query(s);
      const Bytes a = tcp_answer(q.tid, q.unit, 0, 42);
      co_await asio::async_write(s, asio::buffer(a), asio::use_awaitable);
    }
    co_await read_tcp_query(s);  // the third request is never answered
  });
  ModbusDriver d(device({{"host", "127.0.0.1"}, {"port", slave.port}}));
  co_await d.start();
  std::vector<DriverTagPtr> tags;
  for (const char* a : {"HR1", "HR101", "HR201", "HR301", "HR401"})
    tags.push_back(d.build_tag(a, a, "uint32"));
  const auto r = co_await d.read(tags);
  EXPECT_EQ(text_of(r.at("HR1")), "42");
  EXPECT_EQ(text_of(r.at("HR101")), "42");
  const std::string lost = text_of(r.at("HR201"));
  EXPECT_EQ(lost.rfind("Bad: Sem resposta (OSError): ", 0), 0u) << lost;
  EXPECT_EQ(text_of(r.at("HR301")), lost);
  EXPECT_EQ(text_of(r.at("HR401")), lost);
  const auto diag = d.diagnostics();
  EXPECT_EQ(diag["requests"], 3);
  EXPECT_EQ(diag["errors"], 1);
  EXPECT_EQ(diag["timeouts"], 1);
  EXPECT_EQ(diag["status"], "Sem comunicação");
  co_await slave.close();
}

CO_TEST(ModbusFaultInjection, AnswerToATimedOutRequestIsNotTakenForItsResend) {
  const auto ex = co_await asio::this_coro::executor;
  ScriptedSlave slave(ex, [](tcp::socket& s) -> asio::awaitable<void> {
    const Query first = co_await read_tcp_query(s);
    const Query resend = co_await read_tcp_query(s);  // sent after the time-out
    Bytes a = tcp_answer(first.tid, first.unit, 0, 111);
    const Bytes b = tcp_answer(resend.tid, resend.unit, 0, 222);
    a.insert(a.end(), b.begin(), b.end());
    co_await asio::async_write(s, asio::buffer(a), asio::use_awaitable);
    for (;;) co_await read_tcp_query(s);
  });
  ModbusDriver d(
      device({{"host", "127.0.0.1"}, {"port", slave.port}, {"timeout", 0.2}, {"retries", 1}}));
  co_await d.start();
  const auto r = co_await d.read({d.build_tag("P", "HR1", "uint32")});
  EXPECT_EQ(text_of(r.at("P")), "222");
  EXPECT_EQ(d.diagnostics()["errors"], 0);
  co_await slave.close();
}

CO_TEST(ModbusFaultInjection, CancelledReadLeavesTheConnectionToTheNextRead) {
  const auto ex = co_await asio::this_coro::executor;
  ScriptedSlave slave(ex, [](tcp::socket& s) -> asio::awaitable<void> {
    const Query first = co_await read_tcp_query(s);
    co_await sleep_for(std::chrono::milliseconds(150));
    const Bytes a = tcp_answer(first.tid, first.unit, 0, 111);
    co_await asio::async_write(s, asio::buffer(a), asio::use_awaitable);
    for (;;) {
      const Query q = co_await read_tcp_query(s);
      const Bytes b = tcp_answer(q.tid, q.unit, 0, 222);
      co_await asio::async_write(s, asio::buffer(b), asio::use_awaitable);
    }
  });
  ModbusDriver d(device({{"host", "127.0.0.1"}, {"port", slave.port}, {"timeout", 1.0}}));
  co_await d.start();
  const auto t = d.build_tag("P", "HR1", "uint32");
  bool cancelled = false;
  try {
    co_await with_timeout(d.read({t}), std::chrono::milliseconds(50));
  } catch (const TimeoutError&) {
    cancelled = true;
  }
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(d.transport().connected());
  EXPECT_FALSE(d.transport().lock.locked());
  const auto r = co_await d.read({t});
  EXPECT_EQ(text_of(r.at("P")), "222");
  co_await slave.close();
}

}  // namespace
}  // namespace ox::drivers::modbus
