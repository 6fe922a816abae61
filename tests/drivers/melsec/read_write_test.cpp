#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drivers/melsec/driver.hpp"
#include "tests/drivers/melsec/peer.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::test::melsec_rw {

using namespace ox::drivers::melsec;
using ox::drivers::DriverError;
using ox::drivers::DriverStatus;
using ox::drivers::DriverTagPtr;
using ox::drivers::Quality;
using ox::drivers::TagValues;
using ox::drivers::Value;
using ox::test::melsec::ClosedPort;
using ox::test::melsec::McPeer;

// "D100", "D100:Float", "D0:String:300", on the driver's own family.
DriverTagPtr rw_tag(const MelsecDriver& d, const std::string& spec) {
  const auto c1 = spec.find(':');
  const std::string addr = spec.substr(0, c1);
  Json type, length = 0;
  if (c1 != std::string::npos) {
    const auto c2 = spec.find(':', c1 + 1);
    type = spec.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    if (c2 != std::string::npos) length = std::stoi(spec.substr(c2 + 1));
  }
  return d.build_tag("P/" + addr, addr, type, length);
}

std::vector<DriverTagPtr> rw_tags(const MelsecDriver& d, const std::vector<std::string>& specs) {
  std::vector<DriverTagPtr> out;
  for (const auto& s : specs) out.push_back(rw_tag(d, s));
  return out;
}

std::string rw_hex(const Bytes& b) {
  std::string h;
  for (auto x : b) h += fmt::format("{:02x}", x);
  return h;
}

// The 3E read and write requests of a driver with the test timeout (1 s:
// monitoring timer 4).
std::string read3e(std::uint8_t code, std::int64_t start, std::int64_t words) {
  return rw_hex(read_words_3e(code, start, words, 4));
}
std::string write3e(std::uint8_t code, std::int64_t start, Bytes data) {
  return rw_hex(write_words_3e(code, start, data, 4));
}

std::string rw_error(const TagValues& r, const std::string& path) {
  auto it = r.find(path);
  if (it == r.end()) return "<missing>";
  return it->second.error.value_or("");
}

asio::awaitable<std::string> write_error(MelsecDriver& d, DriverTagPtr t, Value v) {
  try {
    co_await d.write(std::move(t), std::move(v));
  } catch (const DriverError& e) {
    co_return e.message();
  }
  co_return "";
}

// --- reads -----------------------------------------------------------------

CO_TEST(MelsecRead, DecodesEveryDeviceKindFromPlannedBlocks) {
  McPeer peer("tcp", "3E",
              {"--w", "D100=0xCCCD,0x4144", "--w", "D104=0x0008", "--w", "D110=0xFFFE", "--bits", "M20=1",
               "--bits", "M15=0", "--bits", "X1F=1", "--bits", "Y2=1", "--w", "W1A=0x0102", "--w", "ZR5=7",
               "--w", "R3=0x0001,0x0002", "--w", "SD0=42", "--w", "TN4=9", "--w", "CN6=11", "--bits", "L7=1",
               "--bits", "B10=1", "--w", "D200=0x4241,0x0043"});
  MelsecDriver d(peer.device("iQ-R", "tcp"));
  co_await d.start();
  const auto tags = rw_tags(d, {"D100:Float", "D104.3", "D110", "M20", "M15", "X1F", "Y2", "W1A", "ZR5",
                                "R3:UInt32", "SD0", "TN4", "CN6", "L7", "B10", "D200:String:3"});
  const TagValues r = co_await d.read(tags);
  struct Want {
    const char* path;
    Json value;
  };
  const Want want[] = {
      {"P/D100", 12.3}, {"P/D104.3", true}, {"P/D110", -2},     {"P/M20", true},    {"P/M15", false},
      {"P/X1F", true},  {"P/Y2", true},     {"P/W1A", 0x0102},  {"P/ZR5", 7},       {"P/R3", 0x00020001},
      {"P/SD0", 42},    {"P/TN4", 9},       {"P/CN6", 11},      {"P/L7", true},     {"P/B10", true},
      {"P/D200", "ABC"},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.path);
    auto it = r.find(w.path);
    CO_ASSERT_TRUE(it != r.end());
    EXPECT_EQ(it->second.quality, Quality::GOOD) << it->second.error.value_or("");
    EXPECT_EQ(ox::drivers::to_json(it->second.value), w.value);
  }
  // D100..D110 share one request, M15 and M20 another.
  const auto reqs = peer.requests();
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), read3e(0xA8, 100, 11)), reqs.end());
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), read3e(0x90, 0, 2)), reqs.end());
  EXPECT_EQ(d.stats.requests, static_cast<std::int64_t>(reqs.size()));
  EXPECT_EQ(d.stats.errors, 0);
}

CO_TEST(MelsecRead, IsolatesWhatTheControllerRefusesAndRecovers) {
  McPeer peer("tcp", "3E", {"--limit", "D=8000", "--w", "D7999=5"});
  MelsecDriver d(peer.device("iQ-R", "tcp"));
  co_await d.start();
  const auto tags = rw_tags(d, {"D7999", "D8000"});
  const std::string refused = "D8000: endereço acima da faixa do dispositivo no CLP";

  TagValues r = co_await d.read(tags);
  EXPECT_EQ(r.at("P/D7999").quality, Quality::GOOD);
  EXPECT_EQ(ox::drivers::to_json(r.at("P/D7999").value), 5);
  EXPECT_EQ(r.at("P/D8000").quality, Quality::BAD);
  EXPECT_EQ(rw_error(r, "P/D8000"), refused);
  EXPECT_EQ(peer.requests(), (std::vector<std::string>{read3e(0xA8, 7999, 2), read3e(0xA8, 7999, 1),
                                                       read3e(0xA8, 8000, 1)}));
  Json diag = d.diagnostics();
  EXPECT_EQ(diag["isolated_addresses"], 1);
  EXPECT_EQ(diag["isolated"], Json::array({refused}));
  EXPECT_EQ(diag["requests"], 2);
  EXPECT_EQ(diag["errors"], 1);
  EXPECT_EQ(diag["last_error"], refused);
  EXPECT_TRUE(d.connected());

  // The same refusal again is not a new error; both are read alone now.
  r = co_await d.read(tags);
  EXPECT_EQ(rw_error(r, "P/D8000"), refused);
  EXPECT_EQ(peer.requests().size(), 5u);
  EXPECT_EQ(peer.requests()[3], read3e(0xA8, 7999, 1));
  EXPECT_EQ(d.stats.errors, 1);

  d.reset_isolation();
  EXPECT_EQ(d.diagnostics()["isolated_addresses"], 0);
  r = co_await d.read(rw_tags(d, {"D7999", "D7998"}));
  EXPECT_EQ(peer.requests().back(), read3e(0xA8, 7998, 2));
  EXPECT_EQ(r.at("P/D7998").quality, Quality::GOOD);
}

CO_TEST(MelsecRead, AVariableThatReadsFineAgainLeavesTheListButStaysAlone) {
  McPeer peer("tcp", "3E", {"--end", "D11=0xC05B"});
  MelsecDriver d(peer.device("iQ-R", "tcp"));
  co_await d.start();
  // D11 refused inside the block: D10 and D11 are read alone.
  TagValues r = co_await d.read(rw_tags(d, {"D10", "D11"}));
  EXPECT_EQ(r.at("P/D10").quality, Quality::GOOD);
  EXPECT_EQ(rw_error(r, "P/D11"), "D11: o CLP não permite ler ou escrever esse dispositivo");
  EXPECT_EQ(d.diagnostics()["isolated_addresses"], 1);
  // D10 alone keeps its empty entry: it is still planned alone.
  const auto before = peer.requests().size();
  r = co_await d.read(rw_tags(d, {"D10", "D12"}));
  EXPECT_EQ(peer.requests().size(), before + 2);
  EXPECT_EQ(peer.requests()[before], read3e(0xA8, 10, 1));
}

CO_TEST(MelsecRead, ACodecRefusalSpoilsOnlyItsVariable) {
  // 0x7FC00000: a NaN, which the codec does not hand out as a value.
  McPeer peer("tcp", "3E", {"--w", "D0=0x0000,0x7FC0,0x0005"});
  MelsecDriver d(peer.device("iQ-R", "tcp"));
  co_await d.start();
  TagValues r = co_await d.read(rw_tags(d, {"D0:Float", "D2"}));
  EXPECT_EQ(r.at("P/D0").quality, Quality::BAD);
  EXPECT_FALSE(rw_error(r, "P/D0").empty());
  EXPECT_EQ(r.at("P/D2").quality, Quality::GOOD);
  EXPECT_EQ(ox::drivers::to_json(r.at("P/D2").value), 5);
  EXPECT_EQ(d.diagnostics()["isolated_addresses"], 0);
}

CO_TEST(MelsecRead, FailuresMakeEveryVariableBadAndAreCountedOnce) {
  struct Case {
    const char* name;
    bool enabled;
    bool started;
    std::string error;
  };
  ClosedPort closed;
  const std::string refusal = fmt::format(
      "127.0.0.1:{} recusou a conexão (a porta do MC Protocol/SLMP está aberta no CLP? TCP ou UDP certo?)",
      closed.port);
  const Case cases[] = {
      {"disabled wins over stopped", false, false, "Dispositivo desabilitado"},
      {"disabled", false, true, "Dispositivo desabilitado"},
      {"stopped", true, false, "Driver parado"},
      {"unreachable", true, true, refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MelsecDeviceConfig cfg;
    cfg.name = "P";
    cfg.host = "127.0.0.1";
    cfg.port = closed.port;
    cfg.plc_type = "iQ-R";
    cfg.enabled = c.enabled;
    cfg.reconnect_delay = 60.0;
    MelsecDriver d(cfg);
    if (c.started) co_await d.start();
    EXPECT_TRUE((co_await d.read({})).empty());
    const auto tags = rw_tags(d, {"D0", "D1"});
    TagValues r = co_await d.read(tags);
    EXPECT_EQ(rw_error(r, "P/D0"), c.error);
    EXPECT_EQ(rw_error(r, "P/D1"), c.error);
    const std::int64_t errors = c.error == refusal ? 1 : 0;
    EXPECT_EQ(d.stats.errors, errors);
    // Inside the reconnection delay: the same answer, not counted again.
    r = co_await d.read(tags);
    EXPECT_EQ(rw_error(r, "P/D1"), c.error);
    EXPECT_EQ(d.stats.errors, errors);
    EXPECT_EQ(d.stats.timeouts, 0);
  }
}

CO_TEST(MelsecRead, ALostConnectionSpoilsTheWholeCall) {
  // The second block's answer never comes.
  McPeer peer("tcp", "3E", {"--fault", "2=silent", "--w", "D0=1", "--w", "D500=2"});
  auto cfg = peer.device("iQ-R", "tcp", 0.3);
  MelsecDriver d(cfg);
  co_await d.start();
  TagValues r = co_await d.read(rw_tags(d, {"D0", "D500"}));
  EXPECT_EQ(rw_error(r, "P/D0"), "o CLP não respondeu em 0.3 s");
  EXPECT_EQ(rw_error(r, "P/D500"), "o CLP não respondeu em 0.3 s");
  EXPECT_EQ(d.stats.errors, 1);
  EXPECT_EQ(d.stats.timeouts, 1);
  EXPECT_EQ(d.status(), DriverStatus::DISCONNECTED);
  EXPECT_FALSE(d.connected());
  // The next read connects again and reads both.
  r = co_await d.read(rw_tags(d, {"D0", "D500"}));
  EXPECT_EQ(r.at("P/D0").quality, Quality::GOOD);
  EXPECT_EQ(r.at("P/D500").quality, Quality::GOOD);
  EXPECT_EQ(peer.connections(), 2);
}

// --- writes ----------------------------------------------------------------

CO_TEST(MelsecWrite, BitsWordsAndBitsOfWords) {
  struct Case {
    const char* tag;
    Value value;
    std::vector<std::string> requests;  // after the initial D100=0x0100
  };
  const Case cases[] = {
      {"D100.3", true, {read3e(0xA8, 100, 1), write3e(0xA8, 100, {0x08, 0x01})}},
      {"D100.8", false, {read3e(0xA8, 100, 1), write3e(0xA8, 100, {0x00, 0x00})}},
      {"D100.F", std::int64_t{1}, {read3e(0xA8, 100, 1), write3e(0xA8, 100, {0x00, 0x81})}},
      {"D100.0", true, {read3e(0xA8, 100, 1), write3e(0xA8, 100, {0x01, 0x01})}},
      {"M7", std::int64_t{2}, {rw_hex(write_bits_3e(0x90, 7, {true}, 4))}},
      {"Y10", false, {rw_hex(write_bits_3e(0x9D, 16, {false}, 4))}},
      {"D100:Float", 1.5, {write3e(0xA8, 100, {0x00, 0x00, 0xC0, 0x3F})}},
      {"D100:Int32", std::int64_t{-2}, {write3e(0xA8, 100, {0xFE, 0xFF, 0xFF, 0xFF})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    McPeer peer("tcp", "3E", {"--w", "D100=0x0100"});
    MelsecDriver d(peer.device("iQ-R", "tcp"));
    co_await d.start();
    LogCapture logs;
    EXPECT_EQ(co_await write_error(d, rw_tag(d, c.tag), c.value), "");
    EXPECT_EQ(peer.requests(), c.requests);
    // A bit of a word counts its read and the whole write.
    EXPECT_EQ(d.stats.requests, c.requests.size() == 2 ? 2 : 1);
    const auto lines = logs.messages(log::INFO, "orvantix.drivers.melsec");
    CO_ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(fmt::format("PLC: escrita P/{} (", std::string(c.tag).substr(0, std::string(c.tag).find(':'))), 0), 0u)
        << lines.back();
  }
}

CO_TEST(MelsecWrite, LogLineShowsTheValueLiterally) {
  McPeer peer("tcp", "3E");
  MelsecDriver d(peer.device("iQ-R", "tcp"));
  co_await d.start();
  LogCapture logs;
  co_await d.write(rw_tag(d, "D100.3"), true);
  co_await d.write(rw_tag(d, "D0:String:4"), std::string("ab"));
  const auto lines = logs.messages(log::INFO, "orvantix.drivers.melsec");
  CO_ASSERT_EQ(lines.size(), 3u);  // the connection, then the two writes
  EXPECT_EQ(lines[1], "PLC: escrita P/D100.3 (D100.3) = True");
  EXPECT_EQ(lines[2], "PLC: escrita P/D0 (D0) = 'ab'");
}

CO_TEST(MelsecWrite, RefusalsSendNothing) {
  struct Case {
    const char* name;
    bool enabled;
    bool started;
    const char* tag;
    Value value;
    std::string error;
  };
  const Case cases[] = {
      {"disabled, even an input", false, true, "X10", true, "Dispositivo desabilitado"},
      {"an input", true, true, "X10", true, "X10: entrada não se escreve"},
      {"a direct input", true, true, "DX10", true, "DX10: entrada não se escreve"},
      {"a stopped driver", true, false, "D0", std::int64_t{1}, "PLC: driver parado, escrita não enviada"},
      {"not a number", true, true, "D0:Float", std::numeric_limits<double>::quiet_NaN(), ""},
      {"infinite", true, true, "D0:Double", std::numeric_limits<double>::infinity(), ""},
      {"infinite into an integer", true, true, "D0:Int16", -std::numeric_limits<double>::infinity(), ""},
      {"not a number as text", true, true, "D0:Float", std::string("nan"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McPeer peer("tcp", "3E");
    auto cfg = peer.device("iQ-R", "tcp");
    cfg.enabled = c.enabled;
    MelsecDriver d(cfg);
    if (c.started) co_await d.start();
    const std::string got = co_await write_error(d, rw_tag(d, c.tag), c.value);
    if (c.error.empty())
      EXPECT_EQ(got.rfind("P/D0: ", 0), 0u) << got;
    else
      EXPECT_EQ(got, c.error);
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_EQ(d.stats.requests, 0);
    EXPECT_EQ(d.stats.errors, 0);
  }
}

CO_TEST(MelsecWrite, ControllerRefusalKeepsTheConnection) {
  McPeer peer("tcp", "3E", {"--limit", "D=8000"});
  MelsecDriver d(peer.device("iQ-R", "tcp"));
  co_await d.start();
  const std::string got = co_await write_error(d, rw_tag(d, "D9000"), std::int64_t{5});
  EXPECT_EQ(got, "P/D9000: D9000: endereço acima da faixa do dispositivo no CLP");
  EXPECT_EQ(d.stats.last_error, "escrita D9000: endereço acima da faixa do dispositivo no CLP");
  EXPECT_EQ(d.stats.errors, 1);
  EXPECT_TRUE(d.connected());
  EXPECT_EQ(co_await write_error(d, rw_tag(d, "D1"), std::int64_t{5}), "");
  EXPECT_EQ(peer.connections(), 1);
}

CO_TEST(MelsecWrite, ALostConnectionIsDroppedAndNamed) {
  McPeer peer("tcp", "3E", {"--fault", "1=close"});
  MelsecDriver d(peer.device("iQ-R", "tcp"));
  co_await d.start();
  EXPECT_EQ(co_await write_error(d, rw_tag(d, "D1"), std::int64_t{5}), "P/D1: o CLP fechou a conexão");
  EXPECT_EQ(d.status(), DriverStatus::DISCONNECTED);
  EXPECT_EQ(d.stats.errors, 1);
  EXPECT_EQ(d.stats.timeouts, 0);
}

CO_TEST(MelsecWrite, LongValuesGoOutInPiecesUnder1E) {
  McPeer peer("tcp", "1E");
  auto cfg = peer.device("FX3", "tcp");
  MelsecDriver d(cfg);
  co_await d.start();
  EXPECT_EQ(co_await write_error(d, rw_tag(d, "D0:String:300"), std::string(300, 'A')), "");
  const auto reqs = peer.requests();
  CO_ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].substr(0, 24), "03ff0400000000002044" "40" "00");
  EXPECT_EQ(reqs[1].substr(0, 24), "03ff0400400000002044" "40" "00");
  EXPECT_EQ(reqs[2].substr(0, 24), "03ff0400800000002044" "16" "00");
  EXPECT_EQ(d.stats.requests, 1);
  // Read back through the planner: one block larger than the 1E limit.
  const TagValues r = co_await d.read({rw_tag(d, "D0:String:300")});
  EXPECT_EQ(r.at("P/D0").error.value_or(""), "");
  EXPECT_EQ(ox::drivers::to_json(r.at("P/D0").value), std::string(300, 'A'));
}

// --- status and diagnostics ------------------------------------------------

CO_TEST(MelsecDiagnostics, AStartedDriverNotYetConnected) {
  MelsecDeviceConfig cfg;
  cfg.name = "P";
  cfg.host = "127.0.0.1";
  cfg.port = 15000;
  cfg.plc_type = "iQ-R";
  MelsecDriver d(cfg);
  EXPECT_EQ(d.diagnostics()["status"], "Parado");
  co_await d.start();
  EXPECT_EQ(d.diagnostics().dump(),
            R"({"name":"P","driver":"melsec","status":"Conectando","connected":false,"host":"127.0.0.1:15000",)"
            R"("plc_type":"iQ-R","frame":"3E","protocol":"TCP","isolated_addresses":0,"isolated":[],"requests":0,)"
            R"("errors":0,"timeouts":0,"last_error":null,"last_error_at":null,"last_ok_at":null,)"
            R"("avg_response_ms":0.0})");
  co_await d.stop();
  EXPECT_EQ(d.diagnostics()["status"], "Parado");
  cfg.enabled = false;
  cfg.protocol = "udp";
  cfg.plc_type = "FX3";
  MelsecDriver off(cfg);
  co_await off.start();
  const Json diag = off.diagnostics();
  EXPECT_EQ(diag["status"], "Desabilitado");
  EXPECT_EQ(diag["protocol"], "UDP");
  EXPECT_EQ(diag["frame"], "1E");
}

TEST(MelsecDiagnostics, IsolatedAddressesInKeyOrderWithTheFamilyBase) {
  struct Case {
    const char* family;
    std::vector<McTag::Key> keys;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"iQ-R",
       {{"M", 1, "Bool", 0}, {"D", 100, "Int16", 0}, {"SD", 0, "Int16", 0}, {"D", 20, "Int16", 0},
        {"X", 31, "Bool", 0}, {"W", 16, "Int16", 0}},
       {"D20: E", "D100: E", "M1: E", "SD0: E", "W10: E", "X1F: E"}},
      {"iQ-F", {{"X", 15, "Bool", 0}, {"D", 5, "Int32", 0}, {"D", 5, "Float", 0}}, {"D5: E", "D5: E", "X17: E"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    MelsecDeviceConfig cfg;
    cfg.name = "P";
    cfg.plc_type = c.family;
    MelsecDriver d(cfg);
    for (const auto& k : c.keys) d._isolated[k] = "E";
    d._isolated[{"D", 7, "Int16", 0}] = "";  // reads fine: not shown
    const Json diag = d.diagnostics();
    EXPECT_EQ(diag["isolated_addresses"], c.keys.size());
    EXPECT_EQ(diag["isolated"].get<std::vector<std::string>>(), c.shown);
  }
  MelsecDeviceConfig cfg;
  cfg.name = "P";
  MelsecDriver many(cfg);
  for (std::uint32_t n = 0; n < 60; ++n) many._isolated[{"D", 59 - n, "Int16", 0}] = "E";
  const Json diag = many.diagnostics();
  EXPECT_EQ(diag["isolated_addresses"], 60);
  ASSERT_EQ(diag["isolated"].size(), 50u);
  EXPECT_EQ(diag["isolated"][0], "D0: E");
  EXPECT_EQ(diag["isolated"][49], "D49: E");
}

}  // namespace ox::test::melsec_rw
