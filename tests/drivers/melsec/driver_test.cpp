#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <string>
#include <vector>

#include "drivers/melsec/driver.hpp"
#include "orvantix/async/errors.hpp"
#include "orvantix/async/task.hpp"
#include "orvantix/async/timeout.hpp"
#include "tests/drivers/melsec/peer.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::test::melsec_driver {

using namespace ox::drivers::melsec;
using ox::drivers::DriverStatus;
using ox::test::melsec::ClosedPort;
using ox::test::melsec::McPeer;
using namespace std::chrono_literals;

std::string hex_of(const Bytes& b) {
  std::string out;
  for (auto x : b) out += fmt::format("{:02X}", x);
  return out;
}

// What the driver's read and write do around each request: the lock, the
// connection, and a drop after a communication failure.
asio::awaitable<Bytes> locked_read(MelsecDriver& d, std::string device, std::int64_t start, std::int64_t n) {
  auto guard = co_await d._lock.lock();
  co_await d._ensure_connected();
  std::string failure;
  try {
    co_return co_await d._read_words(device, start, n);
  } catch (const CommError& e) {
    failure = e.what();
  }
  co_await d._drop(failure, failure.find("não respondeu") != std::string::npos);
  throw CommError(failure);
}

asio::awaitable<void> locked_write(MelsecDriver& d, std::string device, std::int64_t start, Bytes data) {
  auto guard = co_await d._lock.lock();
  co_await d._ensure_connected();
  co_await d._write_words(device, start, std::move(data));
}

asio::awaitable<void> locked_bit(MelsecDriver& d, std::string device, std::int64_t n, bool v) {
  auto guard = co_await d._lock.lock();
  co_await d._ensure_connected();
  co_await d._write_bit(device, n, v);
}

// --- transport -------------------------------------------------------------

CO_TEST(MelsecTransport, FailuresNameWhatToCheck) {
  auto ex = co_await asio::this_coro::executor;
  Transport never(ex, "127.0.0.1", 1, false, "3E", 2.0);
  std::string got;
  try {
    co_await never.exchange(read_words_3e(0xA8, 0, 1, 4));
  } catch (const CommError& e) {
    got = e.what();
  }
  EXPECT_EQ(got, "sem conexão com o CLP");

  ClosedPort closed;
  Transport refused(ex, "127.0.0.1", closed.port, false, "3E", 2.0);
  try {
    co_await refused.connect();
  } catch (const CommError& e) {
    got = e.what();
  }
  EXPECT_EQ(got, fmt::format("127.0.0.1:{} recusou a conexão (a porta do MC Protocol/SLMP está aberta no CLP? "
                             "TCP ou UDP certo?)",
                             closed.port));
  EXPECT_FALSE(refused.open());

  Transport unknown(ex, "no-such-host.invalid", 5000, false, "3E", 2.0);
  try {
    co_await unknown.connect();
  } catch (const CommError& e) {
    got = e.what();
  }
  EXPECT_EQ(got.rfind("não foi possível conectar em no-such-host.invalid:5000: ", 0), 0u) << got;
}

struct FaultCase {
  const char* transport;
  const char* frame;
  const char* fault;
  double timeout;
  std::string message;
};

CO_TEST(MelsecTransport, AnswersCutSilentOrLate) {
  const FaultCase cases[] = {
      {"tcp", "3E", "1=cut", 1.0, "o CLP fechou a conexão"},
      {"tcp", "3E", "1=close", 1.0, "o CLP fechou a conexão"},
      {"tcp", "3E", "1=silent", 0.5, "o CLP não respondeu em 0.5 s"},
      {"tcp", "1E", "1=cut", 1.0, "o CLP fechou a conexão"},
      {"tcp", "1E", "1=silent", 0.2, "o CLP não respondeu em 0.2 s"},
      {"udp", "3E", "1=silent", 0.5, "o CLP não respondeu em 0.5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.transport) + " " + c.frame + " " + c.fault);
    McPeer peer(c.transport, c.frame, {"--fault", c.fault});
    Transport t(co_await asio::this_coro::executor, "127.0.0.1", peer.port, std::string(c.transport) == "udp",
                c.frame, c.timeout);
    co_await t.connect();
    std::string got;
    try {
      co_await t.exchange(std::string(c.frame) == "1E" ? read_words_1e("D", 0, 2, 4) : read_words_3e(0xA8, 0, 2, 4), 4);
    } catch (const CommError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.message);
    // Its answer may still come: the link is not used again.
    EXPECT_FALSE(t.open());
  }
}

CO_TEST(MelsecTransport, WholeAnswersOverTcpAndUdp) {
  struct Case {
    const char* transport;
    const char* frame;
    std::vector<std::string> options;
    Bytes request;
    std::size_t expect;
    std::string answer;
  };
  const Case cases[] = {
      {"tcp", "3E", {"--w", "D100=0x1234,0x5678"}, read_words_3e(0xA8, 100, 2, 4), 0,
       "D00000FFFF03000600000034127856"},
      {"udp", "3E", {"--w", "D100=0x1234,0x5678"}, read_words_3e(0xA8, 100, 2, 4), 0,
       "D00000FFFF03000600000034127856"},
      {"tcp", "3E", {"--limit", "D=8000"}, read_words_3e(0xA8, 8000, 2, 4), 0, "D00000FFFF0300020056C0"},
      {"tcp", "1E", {"--w", "D100=0x1234"}, read_words_1e("D", 100, 1, 4), 2, "81003412"},
      {"tcp", "1E", {"--limit", "D=8000"}, read_words_1e("D", 8000, 10, 4), 20, "815B10"},
      {"tcp", "1E", {}, write_words_1e("D", 5, Bytes{1, 0}, 4), 0, "8300"},
      {"udp", "1E", {"--w", "D100=0x1234"}, read_words_1e("D", 100, 1, 4), 2, "81003412"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.transport) + " " + c.frame + " " + c.answer);
    McPeer peer(c.transport, c.frame, c.options);
    Transport t(co_await asio::this_coro::executor, "127.0.0.1", peer.port, std::string(c.transport) == "udp",
                c.frame, 2.0);
    co_await t.connect();
    EXPECT_EQ(hex_of(co_await t.exchange(c.request, c.expect)), c.answer);
    EXPECT_TRUE(t.open());
    EXPECT_EQ(peer.requests().back(), [&] {
      std::string h;
      for (auto b : c.request) h += fmt::format("{:02x}", b);
      return h;
    }());
  }
}

// --- driver lifecycle ------------------------------------------------------

CO_TEST(MelsecDriver, StartIsLazyAndDisabledStaysStopped) {
  McPeer peer("tcp", "3E");
  auto cfg = peer.device("iQ-R", "tcp");
  cfg.enabled = false;
  MelsecDriver off(cfg);
  co_await off.start();
  EXPECT_FALSE(off._running);
  EXPECT_EQ(off._status, DriverStatus::STOPPED);
  EXPECT_EQ(off.status(), DriverStatus::DISABLED);

  LogCapture logs;
  MelsecDriver on(peer.device("iQ-R", "tcp"));
  EXPECT_EQ(on.status(), DriverStatus::STOPPED);
  co_await on.start();
  EXPECT_EQ(on.status(), DriverStatus::CONNECTING);
  co_await sleep_for(50ms);
  EXPECT_EQ(peer.connections(), 0);
  {
    auto guard = co_await on._lock.lock();
    co_await on._ensure_connected();
  }
  EXPECT_EQ(on.status(), DriverStatus::CONNECTED);
  EXPECT_TRUE(peer.requests().empty());  // TCP needs no probe
  const auto lines = logs.messages(log::INFO, "orvantix.drivers.melsec");
  CO_ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("PLC: conectado em 127.0.0.1:{} (iQ-R, frame 3E, TCP)", peer.port));
  co_await on.stop();
  EXPECT_EQ(on.status(), DriverStatus::STOPPED);
  EXPECT_EQ(on._t, nullptr);
}

CO_TEST(MelsecDriver, WordsAndBitsRoundTripOverEveryTransport) {
  struct Case {
    const char* transport;
    const char* plc_type;
    const char* frame;
  };
  const Case cases[] = {
      {"tcp", "iQ-R", "3E"}, {"udp", "iQ-R", "3E"}, {"tcp", "FX3", "1E"}, {"udp", "FX3", "1E"}, {"tcp", "Q", "3E"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.transport) + " " + c.plc_type);
    McPeer peer(c.transport, c.frame, {"--w", "D100=0x1234,0x5678", "--bits", "M16=1,0,1"});
    MelsecDriver d(peer.device(c.plc_type, c.transport));
    co_await d.start();
    EXPECT_EQ(hex_of(co_await locked_read(d, "D", 100, 2)), "34127856");
    EXPECT_EQ(hex_of(co_await locked_read(d, "M", 16, 1)), "0500");
    co_await locked_write(d, "D", 200, Bytes{0xCD, 0xCC, 0x44, 0x41});
    EXPECT_EQ(hex_of(co_await locked_read(d, "D", 200, 2)), "CDCC4441");
    co_await locked_bit(d, "M", 17, true);
    co_await locked_bit(d, "M", 16, false);
    EXPECT_EQ(hex_of(co_await locked_read(d, "M", 16, 1)), "0600");
    EXPECT_EQ(d.status(), DriverStatus::CONNECTED);
    EXPECT_EQ(peer.connections(), std::string(c.transport) == "tcp" ? 1 : 0);
    // Reads are counted, writes are not (their callers count them).
    EXPECT_EQ(d.stats.requests, 4 + (std::string(c.transport) == "udp" ? 1 : 0));
    EXPECT_EQ(d.stats.errors, 0);
    co_await d.stop();
  }
}

CO_TEST(MelsecDriver, UdpProbeProvesTheController) {
  struct Case {
    const char* plc_type;
    const char* frame;
    std::vector<std::string> options;
    std::string probe;
    DriverStatus status;
  };
  const Case cases[] = {
      {"iQ-R", "3E", {}, "500000ffff03000c00010001040000000000a90100", DriverStatus::CONNECTED},
      {"FX3", "1E", {}, "01ff01000000000020440100", DriverStatus::CONNECTED},
      // An end code is an answer: the controller is there.
      {"iQ-R", "3E", {"--end", "SD0=0xC05B"}, "500000ffff03000c00010001040000000000a90100", DriverStatus::CONNECTED},
      {"iQ-R", "3E", {"--fault", "1=silent"}, "500000ffff03000c00010001040000000000a90100", DriverStatus::CONNECTING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plc_type) + " " + c.probe);
    McPeer peer("udp", c.frame, c.options);
    MelsecDriver d(peer.device(c.plc_type, "udp", 0.3));
    co_await d.start();
    std::string failure;
    {
      auto guard = co_await d._lock.lock();
      try {
        co_await d._ensure_connected();
      } catch (const CommError& e) {
        failure = e.what();
      }
    }
    EXPECT_EQ(d.status(), c.status);
    CO_ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0], c.probe);
    if (c.status == DriverStatus::CONNECTED) {
      EXPECT_TRUE(failure.empty()) << failure;
      EXPECT_NE(d._t, nullptr);
    } else {
      EXPECT_EQ(failure, "o CLP não respondeu em 0.3 s");
      EXPECT_EQ(d._t, nullptr);
    }
  }
}

CO_TEST(MelsecDriver, AttemptsAreSpacedByTheReconnectionDelay) {
  ClosedPort closed;
  MelsecDeviceConfig cfg;
  cfg.name = "PLC";
  cfg.host = "127.0.0.1";
  cfg.port = closed.port;
  cfg.plc_type = "iQ-R";
  cfg.reconnect_delay = 5.0;
  MelsecDriver d(cfg);
  double now = 100.0;
  d.monotonic = [&] { return now; };
  co_await d.start();
  const std::string refused =
      fmt::format("127.0.0.1:{} recusou a conexão (a porta do MC Protocol/SLMP está aberta no CLP? TCP ou UDP certo?)",
                  closed.port);
  auto attempt = [&]() -> asio::awaitable<std::string> {
    try {
      co_await locked_read(d, "D", 0, 1);
    } catch (const CommError& e) {
      co_return std::string(e.what());
    }
    co_return std::string("(read)");
  };
  // Before any error is recorded the wait has its own text.
  d._next_try = 200.0;
  EXPECT_EQ(co_await attempt(), "aguardando para reconectar");
  d._next_try = 0.0;
  EXPECT_EQ(co_await attempt(), refused);
  EXPECT_EQ(d._next_try, 105.0);
  d.stats.record_error(refused);  // what the read cycle records for a failed connect
  now = 103.0;
  EXPECT_EQ(co_await attempt(), refused);
  EXPECT_EQ(d._next_try, 105.0);
  now = 105.0;
  EXPECT_EQ(co_await attempt(), refused);
  EXPECT_EQ(d._next_try, 110.0);
}

CO_TEST(MelsecDriver, ADroppedConnectionReopensOnceTheDelayHasPassed) {
  McPeer peer("tcp", "3E", {"--w", "D0=7"});
  auto cfg = peer.device("iQ-R", "tcp");
  cfg.reconnect_delay = 5.0;
  MelsecDriver d(cfg);
  double now = 100.0;
  d.monotonic = [&] { return now; };
  co_await d.start();
  EXPECT_EQ(hex_of(co_await locked_read(d, "D", 0, 1)), "0700");
  auto drop = [&](std::string why) -> asio::awaitable<void> {
    auto guard = co_await d._lock.lock();
    co_await d._drop(std::move(why));
  };
  // A connection that lived a minute is opened again by the next request.
  now = 160.0;
  co_await drop("o CLP fechou a conexão");
  EXPECT_EQ(hex_of(co_await locked_read(d, "D", 0, 1)), "0700");
  EXPECT_EQ(peer.connections(), 2);
  // One that lived a second waits for the rest of the delay.
  now = 161.0;
  co_await drop("conexão com o CLP caiu: reset");
  std::string got;
  try {
    co_await locked_read(d, "D", 0, 1);
  } catch (const CommError& e) {
    got = e.what();
  }
  EXPECT_EQ(got, "conexão com o CLP caiu: reset");
  EXPECT_EQ(peer.connections(), 2);
  now = 165.0;
  EXPECT_EQ(hex_of(co_await locked_read(d, "D", 0, 1)), "0700");
  EXPECT_EQ(peer.connections(), 3);
}

CO_TEST(MelsecDriver, DropCountsLogsAndCloses) {
  McPeer peer("tcp", "3E");
  MelsecDriver d(peer.device("iQ-R", "tcp"));
  co_await d.start();
  LogCapture logs;
  {
    auto guard = co_await d._lock.lock();
    co_await d._ensure_connected();
    co_await d._drop("o CLP não respondeu em 1 s", true);
  }
  EXPECT_EQ(d._t, nullptr);
  EXPECT_EQ(d.status(), DriverStatus::DISCONNECTED);
  EXPECT_EQ(d.stats.errors, 1);
  EXPECT_EQ(d.stats.timeouts, 1);
  EXPECT_EQ(d.stats.last_error, "o CLP não respondeu em 1 s");
  EXPECT_EQ(logs.messages(log::WARNING, "orvantix.drivers.melsec"),
            std::vector<std::string>{"PLC: o CLP não respondeu em 1 s"});
}

CO_TEST(MelsecDriver, StopWaitsForTheRequestInProgress) {
  McPeer peer("tcp", "3E", {"--fault", "1=delay:300"});
  MelsecDriver d(peer.device("iQ-R", "tcp"));
  co_await d.start();
  auto ex = co_await asio::this_coro::executor;
  bool read_done = false;
  auto read_then_mark = [](MelsecDriver& drv, bool& done) -> asio::awaitable<void> {
    co_await locked_read(drv, "D", 0, 1);
    done = true;
  };
  TaskGroup tasks(ex, "test");
  auto reader = tasks.spawn("read", read_then_mark(d, read_done));
  co_await sleep_for(100ms);
  CO_ASSERT_TRUE(d._lock.locked());
  co_await d.stop();
  EXPECT_TRUE(read_done);
  co_await reader.wait();
  EXPECT_EQ(reader.error(), nullptr);
  EXPECT_EQ(d.status(), DriverStatus::STOPPED);
  EXPECT_EQ(d._t, nullptr);
}

CO_TEST(MelsecDriver, TimerAndRequestSize) {
  const std::tuple<double, int> timers[] = {{0.2, 1}, {0.7, 2}, {3.0, 12}, {60.0, 240}};
  for (const auto& [timeout, timer] : timers) {
    MelsecDeviceConfig c;
    c.timeout = timeout;
    EXPECT_EQ(MelsecDriver(c)._timer(), timer) << timeout;
  }
  MelsecDeviceConfig fx;
  fx.plc_type = "FX3";
  EXPECT_EQ(MelsecDriver(fx)._max_words(), 64);
  EXPECT_EQ(MelsecDriver(MelsecDeviceConfig{})._max_words(), 960);
  co_return;
}

CO_TEST(MelsecDriver, ShortAnswersAndRefusalsCountNothing) {
  McPeer peer("tcp", "3E", {"--fault", "1=short", "--limit", "D=8000"});
  MelsecDriver d(peer.device("iQ-R", "tcp"));
  co_await d.start();
  auto guard = co_await d._lock.lock();
  co_await d._ensure_connected();
  std::string got;
  try {
    co_await d._read_words("D", 0, 3);
  } catch (const CommError& e) {
    got = e.what();
  }
  EXPECT_EQ(got, "resposta do CLP menor que o pedido");
  int code = 0;
  try {
    co_await d._read_words("D", 8000, 1);
  } catch (const PlcError& e) {
    code = e.code;
  }
  EXPECT_EQ(code, 0xC056);
  EXPECT_EQ(d.stats.requests, 0);
  EXPECT_TRUE(d._t->open());  // an end code leaves the connection usable
}

// --- cancellation and faults ---------------------------------------------

// A read given up after its request went out must not leave its answer for
// the next read: over TCP the late answer would sit first in the stream, over
// UDP it would arrive after the next request was sent.
CO_TEST(MelsecDriver, AbandonedReadNeverAnswersTheNextOne) {
  const std::pair<const char*, const char*> cases[] = {{"tcp", "3E"}, {"udp", "3E"}, {"tcp", "1E"}, {"udp", "1E"}};
  for (const auto& [transport, frame] : cases) {
    SCOPED_TRACE(std::string(transport) + " " + frame);
    const bool udp = std::string(transport) == "udp";
    McPeer peer(transport, frame, {"--w", "D100=0x1111", "--w", "D200=0x2222", "--fault", udp ? "2=delay:300" : "1=delay:300"});
    MelsecDriver d(peer.device(std::string(frame) == "1E" ? "FX3" : "iQ-R", transport, 2.0));
    co_await d.start();
    bool timed_out = false;
    try {
      co_await with_timeout(locked_read(d, "D", 100, 1), 100ms);
    } catch (const TimeoutError&) {
      timed_out = true;
    }
    EXPECT_TRUE(timed_out);
    EXPECT_FALSE(d._lock.locked());
    EXPECT_EQ(hex_of(co_await locked_read(d, "D", 200, 1)), "2222");
    co_await sleep_for(400ms);  // the late answer arrives now, on a closed link
    EXPECT_EQ(hex_of(co_await locked_read(d, "D", 200, 1)), "2222");
    EXPECT_EQ(d.stats.errors, 0);
  }
}

// Every step of a short session gets each fault once: a value comes back for
// its own address or the request fails, and the driver recovers.
asio::awaitable<void> fault_pass(std::string transport, std::string frame) {
  const char* faults[] = {"cut", "close", "silent", "garble", "short", "delay:600"};
  for (const char* fault : faults) {
    if (transport == "udp" && (std::string(fault) == "cut" || std::string(fault) == "close")) continue;
    for (int step = 1; step <= 3; ++step) {
      SCOPED_TRACE(fmt::format("{} {} {} at {}", transport, frame, fault, step));
      McPeer peer(transport, frame,
                  {"--w", "D10=0x0A0A", "--w", "D20=0x1414", "--w", "D30=0x1E1E", "--fault",
                   fmt::format("{}={}", step, fault)});
      MelsecDriver d(peer.device(frame == "1E" ? "FX3" : "iQ-R", transport, 0.3));
      co_await d.start();
      const std::pair<int, std::string> reads[] = {{10, "0A0A"}, {20, "1414"}, {30, "1E1E"}, {10, "0A0A"}, {20, "1414"}};
      int failed = 0;
      for (const auto& [number, want] : reads) {
        try {
          EXPECT_EQ(hex_of(co_await locked_read(d, "D", number, 1)), want) << "D" << number;
        } catch (const CommError&) {
          ++failed;
        }
      }
      // One fault costs the request it hit, and at most the one after it
      // (a late answer that the next request must not take).
      EXPECT_LE(failed, 2);
      EXPECT_EQ(hex_of(co_await locked_read(d, "D", 30, 1)), "1E1E");
      co_await d.stop();
      EXPECT_EQ(d._t, nullptr);
    }
  }
}

TEST(MelsecDriver, FaultInjectionAtEachStep) {
  const std::pair<const char*, const char*> links[] = {{"tcp", "3E"}, {"tcp", "1E"}, {"udp", "3E"}, {"udp", "1E"}};
  for (const auto& [transport, frame] : links) run_co_test(fault_pass(transport, frame), std::chrono::seconds(120));
}

CO_TEST(MelsecDriver, LongOneERequestsAreRefusedNotTruncated) {
  McPeer peer("tcp", "1E");
  MelsecDriver d(peer.device("FX3", "tcp"));
  co_await d.start();
  auto guard = co_await d._lock.lock();
  co_await d._ensure_connected();
  // A 600-character String takes 300 words: its count byte would read 44.
  bool refused = false;
  try {
    co_await d._read_words("D", 0, 300);
  } catch (const FrameArgumentError&) {
    refused = true;
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(co_await d._read_words("D", 0, 256), Bytes(512, 0));
}

}  // namespace ox::test::melsec_driver
