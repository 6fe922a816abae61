// Our S7 client against our simulator: connection and PDU negotiation,
// multi-item reads with refused items, writes, area reads split to the PDU,
// CPU identification, the failure texts, answers matched by PDU reference,
// and a fault-injection pass that cuts the link at every byte.
#include "drivers/s7/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>

#include "orvantix/async/timeout.hpp"
#include "tests/drivers/s7/peer.hpp"
#include "tests/support/co_test.hpp"

namespace ox::drivers::s7 {
namespace {

using namespace std::chrono_literals;
using test::s7::S7Sim;

constexpr int PG_RACK0_SLOT1 = 0x0101;

asio::awaitable<std::unique_ptr<S7Client>> connected_client(const S7Sim& sim, int pdu = 480) {
  auto c = std::make_unique<S7Client>(co_await asio::this_coro::executor);
  co_await c->connect("127.0.0.1", sim.port, 0x0100, PG_RACK0_SLOT1, pdu);
  co_return c;
}

// The exception a coroutine threw, as its type and text.
struct Failure {
  std::string kind;
  std::string text;
  int error_code = 0;
  int return_code = -1;
};

template <class T>
asio::awaitable<Failure> failure_of(asio::awaitable<T> op) {
  Failure f{"none", ""};
  try {
    co_await std::move(op);
  } catch (const ProtocolError& e) {
    f = {"protocol", e.what(), e.error_code, e.return_code};
  } catch (const ConnectionError& e) {
    f = {"connection", e.what()};
  } catch (const S7Error& e) {
    f = {"s7", e.what()};
  }
  co_return f;
}

CO_TEST(S7Client, NegotiatesThePduAndCallsTheRemoteTsap) {
  S7Sim sim({"--pdu-max", "480"});
  S7Client c(co_await asio::this_coro::executor);
  co_await c.connect("127.0.0.1", sim.port, 0x0100, S7Client::rack_slot_tsap(1, 0, 2), 960);
  EXPECT_TRUE(c.connected());
  EXPECT_EQ(c.pdu_length(), 480);
  EXPECT_EQ(sim.events_of("cotp"), std::vector<std::string>{"cotp calling=0100 called=0102"});
  EXPECT_EQ(sim.events_of("setup"), std::vector<std::string>{"setup req=960 pdu=480"});
  c.close();
  EXPECT_FALSE(c.connected());
  EXPECT_EQ(c.pdu_length(), 0);
}

CO_TEST(S7Client, ReadsManyItemsWithTheirRefusals) {
  S7Sim sim({"--db", "1:64", "--set", "DB1@4=012c", "--set", "DB1@8=4144cccd", "--m", "32", "--set",
             "M@10=a5"});
  auto c = co_await connected_client(sim);
  const auto r = co_await c->read_var({{Area::DB, 1, 4, 2},
                                       {Area::DB, 1, 7, 5},
                                       {Area::DB, 9, 0, 2},
                                       {Area::DB, 1, 63, 2},
                                       {Area::M, 0, 10, 1}});
  CO_ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].return_code, 0xFF);
  EXPECT_EQ(r[0].data, (proto::Bytes{0x01, 0x2C}));
  EXPECT_EQ(r[1].data, (proto::Bytes{0x00, 0x41, 0x44, 0xCC, 0xCD}));
  EXPECT_EQ(r[2].return_code, 0x0A);  // no such DB
  EXPECT_EQ(r[3].return_code, 0x05);  // past the end of the DB
  EXPECT_EQ(r[4].data, (proto::Bytes{0xA5}));
  EXPECT_EQ(sim.events_of("readvar"),
            std::vector<std::string>{"readvar n=5 DB1@4+2 DB1@7+5 DB9@0+2 DB1@63+2 M@10+1"});
}

CO_TEST(S7Client, WritesBitsAndBytes) {
  S7Sim sim({"--db", "1:16", "--q", "4"});
  auto c = co_await connected_client(sim);
  co_await c->write_var(Area::DB, 1, 4 * 8 + 3, proto::Transport::BIT, {1});
  co_await c->write_var(Area::DB, 1, 6, proto::Transport::BYTE, {0x61, 0x62, 0x63});
  co_await c->write_var(Area::Q, 0, 1, proto::Transport::BYTE, {0x7F});
  const auto r = co_await c->read_var({{Area::DB, 1, 4, 5}, {Area::Q, 0, 0, 2}});
  EXPECT_EQ(r[0].data, (proto::Bytes{0x08, 0x00, 0x61, 0x62, 0x63}));
  EXPECT_EQ(r[1].data, (proto::Bytes{0x00, 0x7F}));
  EXPECT_EQ(sim.events_of("writevar"),
            (std::vector<std::string>{"writevar bit DB1@35 01", "writevar byte DB1@6 616263",
                                      "writevar byte Q@1 7f"}));
  const Failure f =
      co_await failure_of(c->write_var(Area::DB, 9, 0, proto::Transport::BYTE, {1, 2}));
  EXPECT_EQ(f.kind, "protocol");
  EXPECT_EQ(f.return_code, 0x0A);
  EXPECT_NE(f.text.find("(0x0a)"), std::string::npos) << f.text;
  EXPECT_EQ(f.text.find("error code"), std::string::npos) << f.text;
  EXPECT_TRUE(c->connected());
}

CO_TEST(S7Client, AreaReadsAreSplitToThePdu) {
  std::string fill;
  for (int i = 0; i < 600; ++i) fill += fmt::format("{:02x}", i & 0xFF);
  S7Sim sim({"--pdu-max", "240", "--db", "1:1024", "--set", "DB1@0=" + fill});
  auto c = co_await connected_client(sim, 480);
  EXPECT_EQ(c->pdu_length(), 240);
  const auto data = co_await c->read_area(Area::DB, 1, 0, 600);
  CO_ASSERT_EQ(data.size(), 600u);
  for (int i = 0; i < 600; ++i) CO_ASSERT_EQ(data[static_cast<std::size_t>(i)], i & 0xFF);
  EXPECT_EQ(sim.events_of("readvar"),
            (std::vector<std::string>{"readvar n=1 DB1@0+222", "readvar n=1 DB1@222+222",
                                      "readvar n=1 DB1@444+156"}));
  EXPECT_TRUE(sim.events_of("overpdu").empty());
  const Failure f = co_await failure_of(c->read_area(Area::DB, 1, 1000, 100));
  EXPECT_EQ(f.return_code, 0x05);
}

CO_TEST(S7Client, CpuNameAndState) {
  struct Case {
    std::vector<std::string> args;
    const char* szl;
    CpuState state;
  };
  const Case cases[] = {
      {{"--cpu", "CPU 1516-3 PN/DP"}, "szl 011c/0007", CpuState::RUN},
      // A CPU without the one-record list: the whole list is read.
      {{"--cpu", "CPU 1516-3 PN/DP", "--szl", "001c", "--state", "stop"},
       "szl 001c/0000",
       CpuState::STOP},
  };
  for (const auto& k : cases) {
    S7Sim sim(k.args);
    auto c = co_await connected_client(sim);
    const std::string name = co_await c->cpu_module_name();
    EXPECT_EQ(name.substr(0, 16), "CPU 1516-3 PN/DP");
    EXPECT_EQ(name.size(), 32u);
    EXPECT_EQ(co_await c->cpu_state(), k.state);
    const auto szl = sim.events_of("szl");
    EXPECT_NE(std::find(szl.begin(), szl.end(), k.szl), szl.end());
  }
}

CO_TEST(S7Client, FailureTexts) {
  // A port nobody listens on: bind one and close it.
  int closed_port = 0;
  {
    asio::ip::tcp::acceptor a(co_await asio::this_coro::executor,
                              asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  S7Client c(co_await asio::this_coro::executor);
  Failure f = co_await failure_of(c.connect("127.0.0.1", closed_port, 0x0100, 0x0101, 480));
  EXPECT_EQ(f.kind, "connection");
  EXPECT_EQ(f.text, "[Errno 111] Connection refused");

  {
    S7Sim sim({"--called-tsap", "0102"});
    f = co_await failure_of(c.connect("127.0.0.1", sim.port, 0x0100, 0x0101, 480));
    EXPECT_EQ(f.kind, "connection");
    EXPECT_NE(f.text.find("COTP"), std::string::npos) << f.text;
    EXPECT_EQ(f.text.find("refused"), std::string::npos) << f.text;
    EXPECT_EQ(sim.events_of("cotp"), std::vector<std::string>{"cotp refused called=0101"});
  }
  {
    S7Sim sim({"--setup-error", "8104"});
    f = co_await failure_of(c.connect("127.0.0.1", sim.port, 0x0100, 0x0101, 480));
    EXPECT_EQ(f.kind, "protocol");
    EXPECT_NE(f.text.find("PDU"), std::string::npos) << f.text;
    std::string low = f.text;
    for (char& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* w :
         {"iso", "cotp", "reset", "closed", "disconnect", "refused", "timeout", "timed out"})
      EXPECT_EQ(low.find(w), std::string::npos) << w << " in " << f.text;
  }
  {
    S7Sim sim({"--db", "1:8", "--header-error", "8104"});
    co_await c.connect("127.0.0.1", sim.port, 0x0100, 0x0101, 480);
    f = co_await failure_of(c.read_var({{Area::DB, 1, 0, 2}}));
    EXPECT_EQ(f.kind, "protocol");
    EXPECT_EQ(f.error_code, 0x8104);
    EXPECT_NE(f.text.find("error code"), std::string::npos) << f.text;
    EXPECT_TRUE(f.text.ends_with("0x8104")) << f.text;
    EXPECT_TRUE(c.connected());  // a refused job leaves the link up
  }
  {
    S7Sim sim({"--db", "1:8", "--malformed"});
    co_await c.connect("127.0.0.1", sim.port, 0x0100, 0x0101, 480);
    f = co_await failure_of(c.read_var({{Area::DB, 1, 0, 2}}));
    EXPECT_EQ(f.kind, "protocol");
    EXPECT_FALSE(c.connected());  // an answer that does not add up ends the link
  }
  {
    S7Sim sim({"--close-after-setup"});
    co_await c.connect("127.0.0.1", sim.port, 0x0100, 0x0101, 480);
    f = co_await failure_of(c.cpu_module_name());
    EXPECT_EQ(f.kind, "connection");
    // The close may come as an end of stream or, with our job still unread
    // on its side, as a reset.
    EXPECT_TRUE(f.text == "connection closed by peer" || f.text == "[Errno 104] Connection reset by peer") << f.text;
    EXPECT_FALSE(c.connected());
  }
}

CO_TEST(S7Client, ALateAnswerIsNeverTakenForTheNextJob) {
  S7Sim sim({"--db", "1:16", "--set", "DB1@0=1111", "--set", "DB1@4=4444", "--delay-ms", "300"});
  auto c = co_await connected_client(sim);
  bool timed_out = false;
  try {
    co_await with_timeout(c->read_var({{Area::DB, 1, 0, 2}}), 50ms);
  } catch (const TimeoutError&) {
    timed_out = true;
  }
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(c->connected());
  // The answer to the abandoned read comes first; this read gets its own.
  const auto r = co_await c->read_var({{Area::DB, 1, 4, 2}});
  EXPECT_EQ(r[0].data, (proto::Bytes{0x44, 0x44}));
  const auto again = co_await c->read_var({{Area::DB, 1, 0, 2}});
  EXPECT_EQ(again[0].data, (proto::Bytes{0x11, 0x11}));
}

CO_TEST(S7Client, AnAnswerWithAnotherReferenceIsSkipped) {
  S7Sim sim({"--db", "1:16", "--set", "DB1@0=abcd", "--stale-first"});
  auto c = co_await connected_client(sim);
  const auto r = co_await c->read_var({{Area::DB, 1, 0, 2}});
  EXPECT_EQ(r[0].data, (proto::Bytes{0xAB, 0xCD}));
}

// One whole use of a connection: what a driver does after connecting.
asio::awaitable<void> one_session(S7Client& c, int port) {
  co_await c.connect("127.0.0.1", port, 0x0100, 0x0101, 480);
  co_await c.cpu_module_name();
  co_await c.cpu_state();
  co_await c.read_var({{Area::DB, 1, 0, 4}, {Area::M, 0, 0, 3}});
  co_await c.write_var(Area::DB, 1, 1, proto::Transport::BIT, {1});
  co_await c.write_var(Area::DB, 1, 2, proto::Transport::BYTE, {5, 6});
  co_await c.read_area(Area::DB, 1, 0, 230);
}

// The link is cut after K bytes received by the server, then after K bytes
// sent by it, for every K until the session goes through: every cut ends in
// an S7 error within the time limit, the client is left closed, and no file
// descriptor stays open.
asio::awaitable<void> cut_at_every_byte() {
  {
    // The loop's own descriptors (epoll, its interrupter, the timer) come
    // with the first socket; count from after them.
    asio::ip::tcp::socket first(co_await asio::this_coro::executor);
    first.open(asio::ip::tcp::v4());
  }
  const std::size_t fds_before = test::s7::open_fds();
  for (const char* side : {"--cut-in", "--cut-out"}) {
    bool succeeded = false;
    for (int k = 0; !succeeded && k < 2000; ++k) {
      SCOPED_TRACE(fmt::format("{} {}", side, k));
      S7Sim sim({"--db", "1:512", "--pdu-max", "240", side, std::to_string(k)});
      S7Client c(co_await asio::this_coro::executor);
      Failure f{"none", ""};
      try {
        co_await with_timeout(one_session(c, sim.port), 3s);
        succeeded = true;
      } catch (const S7Error& e) {
        f = {"s7", e.what()};
      } catch (const TimeoutError&) {
        f = {"hang", ""};
      }
      if (!succeeded) {
        CO_ASSERT_EQ(f.kind, "s7");
        EXPECT_FALSE(c.connected());
      }
    }
    EXPECT_TRUE(succeeded) << side;
  }
  EXPECT_EQ(test::s7::open_fds(), fds_before);
}

TEST(S7Client, FaultInjectionCutsAtEveryByte) { test::run_co_test(cut_at_every_byte(), 300s); }

}  // namespace
}  // namespace ox::drivers::s7
