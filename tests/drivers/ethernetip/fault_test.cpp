// Fault injection: the fake controller cuts the connection, stops answering
// or sends half an answer at every step of a connection, a read and a write.
// The client must neither hang nor leak, must report each failure as a lost
// connection, and must work again on a new connection.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "drivers/ethernetip/fast_logix.hpp"
#include "orvantix/async/timeout.hpp"
#include "tests/drivers/ethernetip/fake_plc.hpp"
#include "tests/support/co_test.hpp"

namespace ox::drivers::ethernetip {
namespace {

using ox::test::eip::FakePlc;

std::string chain_text(const CipError& e) {
  std::string out;
  for (auto l = e.chain(); l; l = l->cause) out += l->kind + ": " + l->text + " | ";
  return out;
}

// One full round: connect, read, write, read back, disconnect. "ok", or
// where it stopped and how.
asio::awaitable<std::string> eip_round(const std::string& path, double timeout) {
  auto c = std::make_unique<FastLogix>(co_await asio::this_coro::executor, path, true, true);
  c->io_timeout = timeout;
  std::string step = "connect";
  try {
    if (!co_await c->connect_plc()) co_return "connect: session refused";
    step = "read";
    auto r = co_await c->read_tags({"Contador", "Big[0]{1000}", "Tanque1"});
    if (r[0].error || r[1].error || r[2].error) co_return "read: " + r[0].error.value_or("") + r[1].error.value_or("");
    step = "write";
    auto w = co_await c->write_tag_value("Contador.3", true);
    if (w.error) co_return "write: " + *w.error;
    step = "disconnect";
    co_await c->disconnect_plc();
    co_return "ok";
  } catch (const CipCommError& e) {
    if (c->plc_connected()) co_return step + ": still connected after " + e.what();
    co_return step + ": lost";
  } catch (const CipError& e) {
    if (c->plc_connected()) co_return step + ": still connected after " + e.what();
    co_return step + ": refused";
  }
}

TEST(EipFaults, CutAtEveryStep) {
  const int before = ox::test::eip::open_descriptors();
  int cut = 1;
  std::string last;
  for (; cut < 200; ++cut) {
    for (const char* mode : {"--cut-after", "--half-after"}) {
      FakePlc plc({mode, std::to_string(cut)});
      last = ox::test::run_co(eip_round(plc.path(), 2.0));
      if (last == "ok") break;
      EXPECT_TRUE(last.ends_with(": lost") || last.ends_with(": refused")) << mode << " " << cut << ": " << last;
    }
    if (last == "ok") break;
  }
  EXPECT_EQ(last, "ok");
  EXPECT_GT(cut, 10);
  EXPECT_EQ(ox::test::eip::open_descriptors(), before);
}

// Answers whose CIP part is noise, from each step on: every one is refused
// as an error of its request or of the connection, never taken for a value
// or a done write. Only noise that starts after the write (at the goodbye,
// whose answers nobody needs) lets the round end well.
TEST(EipFaults, NoiseAtEachStepIsRefused) {
  int step = 1;
  std::string got;
  for (; step < 80; ++step) {
    FakePlc plc({"--garble-after", std::to_string(step)});
    got = ox::test::run_co(eip_round(plc.path(), 1.0));
    if (got == "ok") break;
    EXPECT_TRUE(got.ends_with(": lost") || got.ends_with(": refused") || got.starts_with("read: ") ||
                got.starts_with("write: "))
        << step << ": " << got;
  }
  EXPECT_EQ(got, "ok");
  EXPECT_GT(step, 10);
}

TEST(EipFaults, SilenceAtEachStepEndsInATimeOut) {
  for (int step : {1, 2, 3, 4, 8, 16}) {
    FakePlc plc({"--freeze-after", std::to_string(step)});
    const auto t0 = std::chrono::steady_clock::now();
    const std::string got = ox::test::run_co(eip_round(plc.path(), 0.3));
    EXPECT_TRUE(got.ends_with(": lost")) << step << ": " << got;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << step;
  }
}

CO_TEST(EipFaults, ErrorChainsNameTheCause) {
  // A port that was just free: nobody listens there.
  int port = 0;
  {
    asio::ip::tcp::acceptor a(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  FastLogix refused(co_await asio::this_coro::executor, "127.0.0.1:" + std::to_string(port) + "/0", true, true);
  try {
    co_await refused.connect_plc();
    ADD_FAILURE() << "connected";
  } catch (const CipCommError& e) {
    EXPECT_NE(chain_text(e).find("refused"), std::string::npos) << chain_text(e);
    EXPECT_NE(chain_text(e).find("errno 111"), std::string::npos) << chain_text(e);
  }

  FakePlc slow({"--delay-ms", "1500"});
  FastLogix late(co_await asio::this_coro::executor, slow.path(), true, true);
  late.io_timeout = 0.3;
  try {
    co_await late.connect_plc();
    ADD_FAILURE() << "connected";
  } catch (const CipCommError& e) {
    CO_ASSERT_TRUE(e.cause() != nullptr);
    EXPECT_EQ(e.cause()->kind, "TimeoutError");
    EXPECT_NE(chain_text(e).find("timed out"), std::string::npos);
  }

  FakePlc denied({"--mode", "deny-forward-open"});
  FastLogix fwd(co_await asio::this_coro::executor, denied.path(), true, true);
  try {
    co_await fwd.connect_plc();
    ADD_FAILURE() << "connected";
  } catch (const CipCommError& e) {
    ADD_FAILURE() << "not a refusal: " << e.what();
  } catch (const CipError& e) {
    EXPECT_NE(std::string(e.what()).find("forward open"), std::string::npos) << e.what();
    EXPECT_FALSE(fwd.plc_connected());
  }

  FakePlc no_session({"--mode", "refuse-session"});
  FastLogix ns(co_await asio::this_coro::executor, no_session.path(), true, true);
  EXPECT_FALSE(co_await ns.connect_plc());
  EXPECT_FALSE(ns.plc_connected());
}

// A request given up (time-out or cancellation) ends its connection, so its
// late answer can never be read as the answer to the next request.
CO_TEST(EipFaults, AGivenUpRequestEndsTheConnection) {
  // Every answer comes 80 ms late: the caller gives up while it waits.
  FakePlc plc({"--delay-ms", "80"});
  FastLogix c(co_await asio::this_coro::executor, plc.path(), true, false);
  c.io_timeout = 2.0;
  CO_ASSERT_TRUE(co_await c.connect_plc());
  for (const char* name : {"Contador", "Big"}) {
    try {
      co_await with_timeout(c.read_tags({name}), std::chrono::milliseconds(20));
      ADD_FAILURE() << name << " read in time";
    } catch (const TimeoutError&) {
    }
    EXPECT_FALSE(c.plc_connected()) << name;
    try {
      co_await c.read_tags({"Contador"});
      ADD_FAILURE() << "read on a closed connection";
    } catch (const CipCommError&) {
    }
    CO_ASSERT_TRUE(co_await c.connect_plc());
    const auto r = co_await c.read_tags({"Sint", "Contador"});
    EXPECT_EQ(r[0].value, -5) << name;
    EXPECT_EQ(r[1].value, 12345) << name;
  }
}

}  // namespace
}  // namespace ox::drivers::ethernetip
