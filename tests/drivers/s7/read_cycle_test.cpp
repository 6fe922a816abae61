// The read cycle of the S7 driver: Read Var jobs packed to the PDU, the
// answer's items taken apart, refused blocks isolated and read again one
// variable per item, the diagnostics of isolated addresses, the messages of
// refused writes, and the guards of starts, stops and String writes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drivers/s7/client.hpp"
#include "drivers/s7/driver.hpp"
#include "tests/drivers/s7/peer.hpp"
#include "tests/support/co_test.hpp"

namespace ox::drivers::s7 {
namespace {

using test::s7::S7Sim;

S7DeviceConfig cycle_device(int port, Json extra = Json::object()) {
  Json d = {{"name", "CLP1"}, {"host", "127.0.0.1"}, {"port", port}, {"timeout", 0.5}};
  for (const auto& [k, v] : extra.items()) d[k] = v;
  return S7DeviceConfig::from_dict(d);
}

std::vector<DriverTagPtr> cycle_tags(std::initializer_list<std::pair<const char*, const char*>> defs) {
  std::vector<DriverTagPtr> out;
  for (const auto& [path, addr] : defs)
    out.push_back(std::make_shared<const S7Tag>(S7Tag::build(path, addr, Json())));
  return out;
}

std::vector<ReadBlock> blocks_of_sizes(std::initializer_list<int> sizes) {
  std::vector<ReadBlock> out;
  int start = 0;
  for (int s : sizes) {
    out.push_back(ReadBlock{Area::DB, 1, start, s, {}});
    start += s + 1000;
  }
  return out;
}

std::vector<std::vector<int>> batch_sizes(const PackedReads& p) {
  std::vector<std::vector<int>> out;
  for (const auto& b : p.batches) {
    out.emplace_back();
    for (const auto& blk : b) out.back().push_back(blk.size);
  }
  return out;
}

std::vector<int> big_sizes(const PackedReads& p) {
  std::vector<int> out;
  for (const auto& b : p.big) out.push_back(b.size);
  return out;
}

TEST(S7PackRequests, BatchesFitThePdu) {
  struct Case {
    const char* name;
    std::vector<ReadBlock> blocks;
    int pdu;
    std::vector<std::vector<int>> batches;
    std::vector<int> big;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 240, {}, {}},
      {"big block set apart", blocks_of_sizes({100, 100, 30, 300, 10}), 240, {{100, 100}, {30, 10}},
       {300}},
      {"222 packed, 223 big", blocks_of_sizes({222, 223}), 240, {{222}}, {223}},
      {"big between small keeps the batch", blocks_of_sizes({2, 400, 2}), 240, {{2, 2}}, {400}},
      {"19 items on 240", blocks_of_sizes({2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                           2, 2, 2, 2, 2}),
       240,
       {{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, {2, 2, 2, 2, 2, 2}},
       {}},
      {"20 items on 480", blocks_of_sizes({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                           1}),
       480,
       {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {1}},
       {}},
      // 14 + 104 + 104 + 18 = 240 exactly: fits; one byte more does not.
      {"answer of exactly the pdu", blocks_of_sizes({100, 100, 14}), 240, {{100, 100, 14}}, {}},
      {"one byte over the pdu", blocks_of_sizes({100, 100, 15}), 240, {{100, 100}, {15}}, {}},
      {"tiny pdu still one per batch", blocks_of_sizes({1, 1}), 30, {{1}, {1}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PackedReads p = pack_requests(c.blocks, c.pdu);
    EXPECT_EQ(batch_sizes(p), c.batches);
    EXPECT_EQ(big_sizes(p), c.big);
  }
}

// An outcome as text: "12 34" for bytes, "!10 <message>" for a refusal,
// "comm: <message>" for a failed answer.
std::string outcomes_text(std::vector<std::uint8_t> raw, std::size_t count) {
  try {
    std::string out;
    for (const auto& o : parse_items(raw, count)) {
      if (!out.empty()) out += " | ";
      if (const auto* e = std::get_if<ItemError>(&o))
        out += fmt::format("!{} {}", e->code, e->what());
      else
        out += proto::hex(std::get<std::vector<std::uint8_t>>(o));
    }
    return out;
  } catch (const CommError& e) {
    return std::string("comm: ") + e.what();
  }
}

TEST(S7ParseItems, TakesTheDataSectionApart) {
  struct Case {
    std::vector<std::uint8_t> raw;
    std::size_t count;
    std::string want;
  };
  const Case cases[] = {
      {{0xFF, 0x04, 0x00, 0x10, 0x12, 0x34}, 1, "12 34"},
      {{0xFF, 0x04, 0x00, 0x08, 0xAA, 0x00, 0xFF, 0x04, 0x00, 0x10, 0x12, 0x34}, 2, "AA | 12 34"},
      {{0x0A, 0x00, 0x00, 0x00, 0xFF, 0x04, 0x00, 0x10, 0x12, 0x34},
       2,
       "!10 objeto não existe (DB inexistente no CLP) | 12 34"},
      // A refused item is its header alone, whatever its length says.
      {{0x05, 0x00, 0x00, 0x04, 0xFF, 0x04, 0x00, 0x08, 0x41},
       2,
       "!5 endereço fora da área (o DB ou a área é menor que o endereço) | 41"},
      {{0x0B, 0x00, 0x00, 0x00}, 1, "!11 erro 0x0B do CLP"},
      {{0xFF, 0x09, 0x00, 0x03, 0x41, 0x42, 0x43}, 1, "41 42 43"},
      {{0xFF, 0x04, 0x00, 0x09, 0x41, 0x42}, 1, "41 42"},
      {{0xFF, 0x07, 0x00, 0x04, 1, 2, 3, 4}, 1, "01 02 03 04"},
      {{0xFF, 0x04, 0x00, 0x08, 0xAA}, 1, "AA"},
      {{0xFF, 0x04, 0x00, 0x10, 0x12}, 1, "comm: resposta do CLP incompleta (dados do item 1)"},
      {{0xFF, 0x04, 0x00, 0x10, 0x12, 0x34}, 2, "comm: resposta do CLP incompleta (item 2 de 2)"},
      {{0xFF, 0x04, 0xFF, 0xFF}, 1, "comm: resposta do CLP incompleta (dados do item 1)"},
      {{}, 3, "comm: resposta do CLP incompleta (item 1 de 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(proto::hex(c.raw));
    EXPECT_EQ(outcomes_text(c.raw, c.count), c.want);
  }
}

TEST(S7Diagnostics, KeyText) {
  const std::pair<S7Key, const char*> cases[] = {
      {{"DB", 1, 10, 4}, "DB1.byte 10 (4 byte(s))"},
      {{"M", 0, 10, 2}, "Mbyte 10 (2 byte(s))"},
      {{"Q", 0, 0, 1}, "Qbyte 0 (1 byte(s))"},
  };
  for (const auto& [k, want] : cases) EXPECT_EQ(key_text(k), want);
}

TEST(S7Driver, WriteRefusalMessages) {
  S7Driver s300(cycle_device(102, {{"model", "S7-300"}, {"enabled", false}}));
  S7Driver s1200(cycle_device(102, {{"model", "S7-1200"}, {"enabled", false}}));
  struct Case {
    S7Driver* d;
    ProtocolError e;
    std::string want;
  };
  const Case cases[] = {
      {&s300, ProtocolError("CPU : function refused, error code 0x8500"),
       "a CPU recusou o pedido (0x8500: PDU maior que a negociada)"},
      {&s300, ProtocolError("CPU : function refused, error code 0x8404"),
       "a CPU recusou a escrita (0x8404)"},
      {&s300, ProtocolError("error code unknown"), "a CPU recusou a escrita (0x0000)"},
      {&s1200, ProtocolError("whatever", 0x8104), "a CPU recusou o pedido (0x8104): " +
                                                      std::string(PUT_GET_HINT)},
      {&s300, ProtocolError("CPU : item refused by the CPU (0x05)"),
       "endereço fora da área (o DB ou a área é menor que o endereço)"},
      {&s1200, ProtocolError("CPU : item refused by the CPU (0x05)"),
       "endereço fora da área (o DB ou a área é menor que o endereço) – " +
           std::string(OPTIMIZED_HINT)},
      {&s300, ProtocolError("refused (0x0A)"), "a CPU recusou a escrita: refused (0x0A)"},
      {&s300, ProtocolError("both (0x03) and (0x01)"), "falha de hardware no CLP"},
      {&s1200, ProtocolError("CPU : item refused by the CPU (0x0a)"),
       "objeto não existe (DB inexistente no CLP) – confira o número do DB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.what());
    EXPECT_EQ(c.d->write_msg(c.e), c.want);
  }
}

// A block of three variables refused for one of them: the three are read
// again one item each in the same call, and planned apart from then on
// until the isolation is reset.
CO_TEST(S7Driver, ARefusedBlockIsolatesItsVariables) {
  S7Sim sim({"--db", "1:16", "--set", "DB1@0=0007", "--set", "DB1@4=0009"});
  S7Driver d(cycle_device(sim.port, {{"model", "S7-300"}}));
  co_await d.start();
  const auto tags = cycle_tags({{"A", "DB1.DBW0"}, {"B", "DB1.DBW4"}, {"X", "DB1.DBW16"}});
  const std::string refused =
      "DB1.DBW16: endereço fora da área (o DB ou a área é menor que o endereço)";
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    auto r = co_await d.read(tags);
    EXPECT_EQ(r["A"].value, Value(std::int64_t{7}));
    EXPECT_EQ(r["B"].value, Value(std::int64_t{9}));
    EXPECT_EQ(r["X"].quality, Quality::BAD);
    EXPECT_EQ(r["X"].error, refused);
    EXPECT_EQ(r["A"].timestamp, r["X"].timestamp);
    // The repeated refusal of the same address is not another error.
    EXPECT_EQ(d.diagnostics()["errors"], 1);
    EXPECT_EQ(d.diagnostics()["last_error"], refused);
  }
  EXPECT_EQ(sim.events_of("readvar"),
            (std::vector<std::string>{"readvar n=1 DB1@0+18",
                                      "readvar n=3 DB1@0+2 DB1@4+2 DB1@16+2",
                                      "readvar n=3 DB1@0+2 DB1@4+2 DB1@16+2"}));
  const Json g = d.diagnostics();
  EXPECT_EQ(g["isolated_addresses"], 1);
  EXPECT_EQ(g["isolated"],
            Json::array({"DB1.byte 16 (2 byte(s)): endereço fora da área (o DB ou a área é menor "
                         "que o endereço)"}));
  EXPECT_TRUE(d.connected());

  d.reset_isolation();
  EXPECT_EQ(d.diagnostics()["isolated_addresses"], 0);
  co_await d.read(tags);
  const auto after = sim.events_of("readvar");
  CO_ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[3], "readvar n=1 DB1@0+18");
  EXPECT_EQ(after[4], "readvar n=3 DB1@0+2 DB1@4+2 DB1@16+2");
}

// A short item and a refused job are the controller's answers about one
// item or one job: nothing is isolated.
CO_TEST(S7Driver, NegativeRefusalsIsolateNothing) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--short-item"}, "DB1.DBW0: o CLP devolveu 5 de 6 byte(s)"},
      {{"--header-error", "8104"},
       "DB1.DBW0: a CPU recusou o pedido (0x8104: serviço não disponível nesta CPU)"},
  };
  for (const auto& [flags, want] : cases) {
    SCOPED_TRACE(want);
    std::vector<std::string> args{"--db", "1:16"};
    args.insert(args.end(), flags.begin(), flags.end());
    S7Sim sim(args);
    S7Driver d(cycle_device(sim.port, {{"model", "S7-300"}}));
    co_await d.start();
    auto r = co_await d.read(cycle_tags({{"A", "DB1.DBW0"}, {"B", "DB1.DBW4"}}));
    EXPECT_EQ(r["A"].error, want);
    EXPECT_EQ(r["B"].quality, Quality::BAD);
    EXPECT_EQ(sim.events_of("readvar").size(), 1u) << "no second round";
    EXPECT_EQ(d.diagnostics()["isolated_addresses"], 0);
    EXPECT_TRUE(d.connected());
  }
}

// Bytes that make no value turn only their own variable Bad, with the
// codec's message and no address in front; the block's other variables
// read on.
CO_TEST(S7Driver, AnUndecodableVariableLeavesItsBlockGood) {
  S7Sim sim({"--db", "1:32", "--set", "DB1@0=0a14", "--set", "DB1@24=0005"});
  S7Driver d(cycle_device(sim.port));
  co_await d.start();
  auto r = co_await d.read(cycle_tags({{"S", "DB1.STRING0.20"}, {"W", "DB1.DBW24"}}));
  EXPECT_EQ(r["S"].quality, Quality::BAD);
  EXPECT_EQ(r["S"].error,
            "String inválida no CLP (tamanho atual 20, máximo 10): confira o endereço e o tamanho "
            "(DB1.STRING0.20)");
  EXPECT_EQ(r["W"].value, Value(std::int64_t{5}));
  EXPECT_EQ(r["S"].timestamp, r["W"].timestamp);
  EXPECT_EQ(sim.events_of("readvar"), std::vector<std::string>{"readvar n=1 DB1@0+26"});
  EXPECT_EQ(d.diagnostics()["errors"], 0);
  EXPECT_EQ(d.diagnostics()["isolated_addresses"], 0);
}

CO_TEST(S7Driver, DiagnosticsListRefusedAddressesInKeyOrder) {
  S7Sim sim({"--db", "2:4", "--m", "4", "--i", "4"});
  S7Driver d(cycle_device(sim.port, {{"model", "S7-300"}, {"max_gap", 0}}));
  const Json fresh = d.diagnostics();
  EXPECT_EQ(fresh["status"], "Parado");
  EXPECT_EQ(fresh["isolated_addresses"], 0);
  EXPECT_EQ(fresh["isolated"], Json::array());
  EXPECT_EQ(fresh["requests"], 0);
  co_await d.start();
  co_await d.read(cycle_tags({{"M", "MW10"}, {"A", "DB10.DBB0"}, {"B", "DB2.DBW8"}, {"I", "IB9"}}));
  const Json g = d.diagnostics();
  std::vector<std::string> keys;
  for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "driver", "status", "connected", "host",
                                            "model", "rack", "slot", "pdu_length", "cpu",
                                            "cpu_state", "isolated_addresses", "isolated",
                                            "requests", "errors", "timeouts", "last_error",
                                            "last_error_at", "last_ok_at", "avg_response_ms"}));
  EXPECT_EQ(g["isolated_addresses"], 4);
  const std::string out_of_area = "endereço fora da área (o DB ou a área é menor que o endereço)";
  EXPECT_EQ(g["isolated"],
            Json::array({"DB2.byte 8 (2 byte(s)): " + out_of_area,
                         "DB10.byte 0 (1 byte(s)): objeto não existe (DB inexistente no CLP) – "
                         "confira o número do DB",
                         "Ibyte 9 (1 byte(s)): " + out_of_area,
                         "Mbyte 10 (2 byte(s)): " + out_of_area}));
}

// A block too large for one answer is read in pieces; the controller's
// refusal of it is the refusal of its variable alone, by item code or by
// the request's header.
CO_TEST(S7Driver, ARefusedLargeBlockSaysWhy) {
  const std::tuple<std::vector<std::string>, const char*, std::string, int> cases[] = {
      {{}, "DB9.STRING0.254",
       "DB9.STRING0.254: objeto não existe (DB inexistente no CLP) – confira o número do DB", 1},
      {{}, "DB1.STRING100.254",
       "DB1.STRING100.254: endereço fora da área (o DB ou a área é menor que o endereço)", 1},
      {{"--header-error", "8104"}, "DB1.STRING0.254",
       "DB1.STRING0.254: a CPU recusou o pedido (0x8104: serviço não disponível nesta CPU)", 0},
  };
  for (const auto& [flags, addr, want, isolated] : cases) {
    SCOPED_TRACE(addr);
    std::vector<std::string> args{"--pdu-max", "240", "--db", "1:300"};
    args.insert(args.end(), flags.begin(), flags.end());
    S7Sim sim(args);
    S7Driver d(cycle_device(sim.port, {{"model", "S7-300"}}));
    co_await d.start();
    auto r = co_await d.read(cycle_tags({{"S", addr}}));
    EXPECT_EQ(r["S"].error, want);
    EXPECT_EQ(d.diagnostics()["isolated_addresses"], isolated);
    EXPECT_TRUE(d.connected());
  }
}

// A write the controller never answers drops the connection and counts
// one time-out; writes within the reconnection delay fail at once with the
// same text and count nothing more.
CO_TEST(S7Driver, AWriteTimeOutDropsTheConnection) {
  S7Sim sim({"--db", "1:8", "--mute-vars"});
  S7Driver d(cycle_device(sim.port, {{"reconnect_delay", 60}}));
  co_await d.start();
  const auto tag = std::make_shared<const S7Tag>(S7Tag::build("V", "DB1.DBW0", Json("Int")));
  const std::string want = fmt::format("V: o CLP não respondeu em 0.5 s (127.0.0.1:{})", sim.port);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    std::string got = "<accepted>";
    try {
      co_await d.write(tag, std::int64_t{1});
    } catch (const DriverError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(d.status(), DriverStatus::DISCONNECTED);
    EXPECT_EQ(d.diagnostics()["timeouts"], 1);
    EXPECT_EQ(d.diagnostics()["errors"], 1);
  }
  EXPECT_EQ(sim.events_of("cotp").size(), 1u);
}

// Sixty addresses of a missing data block: all are counted, the first fifty
// in key order (by number, not by text) are listed.
CO_TEST(S7Driver, DiagnosticsListTheFirstFiftyRefusedAddresses) {
  S7Sim sim({"--db", "1:8"});
  S7Driver d(cycle_device(sim.port, {{"model", "S7-300"}, {"max_gap", 0}}));
  co_await d.start();
  std::vector<DriverTagPtr> tags;
  for (int i = 59; i >= 0; --i)
    tags.push_back(std::make_shared<const S7Tag>(
        S7Tag::build(fmt::format("v{}", i), fmt::format("DB9.DBB{}", i * 2), Json())));
  co_await d.read(tags);
  const Json g = d.diagnostics();
  EXPECT_EQ(g["isolated_addresses"], 60);
  const std::string why = ": objeto não existe (DB inexistente no CLP) – confira o número do DB";
  Json want = Json::array();
  for (int i = 0; i < 50; ++i) want.push_back(fmt::format("DB9.byte {} (1 byte(s))", i * 2) + why);
  EXPECT_EQ(g["isolated"], want);
}

CO_TEST(S7Driver, ASecondStartKeepsTheConnection) {
  S7Sim sim({"--db", "1:8"});
  S7Driver d(cycle_device(sim.port));
  co_await d.start();
  co_await d.start();
  EXPECT_TRUE(d.connected());
  EXPECT_EQ(d.status(), DriverStatus::CONNECTED);
  EXPECT_EQ(sim.events_of("cotp").size(), 1u);
}

CO_TEST(S7Driver, AStoppedDriverRefusesWritesWithoutConnecting) {
  S7Sim sim({"--db", "1:8"});
  S7Driver d(cycle_device(sim.port));
  const auto tag = std::make_shared<const S7Tag>(S7Tag::build("V", "DB1.DBW0", Json("Int")));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "never started" : "started, then stopped");
    if (round == 1) {
      co_await d.start();
      co_await d.stop();
    }
    std::string got = "<accepted>";
    try {
      co_await d.write(tag, std::int64_t{1});
    } catch (const DriverError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, "CLP1: driver parado, escrita não enviada");
    EXPECT_EQ(sim.events_of("cotp").size(), static_cast<std::size_t>(round));
    EXPECT_TRUE(sim.events_of("writevar").empty());
  }
}

// A String too long for one job: its characters go first and its current
// length last, so a link lost between the jobs never leaves a new length
// over characters that were not written.
CO_TEST(S7Driver, ALongStringWritesItsLengthLast) {
  S7Sim sim({"--pdu-max", "240", "--db", "1:300", "--set", "DB1@0=fe03616263"});
  S7Driver d(cycle_device(sim.port));
  co_await d.start();
  const auto tag = std::make_shared<const S7Tag>(S7Tag::build("S", "DB1.STRING0.254", Json()));
  co_await d.write(tag, std::string(254, 'x'));
  std::string chars;
  for (int i = 0; i < 205; ++i) chars += "78";
  std::string rest;
  for (int i = 0; i < 49; ++i) rest += "78";
  EXPECT_EQ(sim.events_of("writevar"),
            (std::vector<std::string>{"writevar byte DB1@2 " + chars, "writevar byte DB1@207 " + rest,
                                      "writevar byte DB1@1 fe"}));
  auto r = co_await d.read(std::vector<DriverTagPtr>{tag});
  EXPECT_EQ(r["S"].value, Value(std::string(254, 'x')));
  // A short text fits one job: length and characters land together.
  co_await d.write(tag, std::string("ab"));
  EXPECT_EQ(sim.events_of("writevar").back(), "writevar byte DB1@1 026162");
}

}  // namespace
}  // namespace ox::drivers::s7
