// Our Sparkplug B codec against an independent one (npm sparkplug-payload,
// pinned in tests/peers/sparkplug): what we encode, it reads as we meant it,
// and what it encodes, we read as it meant it, 64-bit integers to the bit.
//
// Two known differences of that codec are left out of the tables: it reads
// UInt32 from long_value only (we write int_value, as Edge Nodes of the
// schema's other implementations do), and it reads Int8 and Int16 from the
// low 32 bits, so the narrow two's complement we write for their negatives
// (-1 as FF 01 for an Int8) reads there as 255.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "drivers/mqtt/sparkplug_payload.hpp"
#include "tests/drivers/mqtt/sparkplug_support.hpp"

namespace ox::drivers::mqtt::sparkplug {
namespace {

using test::describe;
using test::hex;
using test::unhex;

const std::filesystem::path SPB_PEER_DIR = std::filesystem::path(OX_SOURCE_DIR) / "tests/peers/sparkplug";

// Runs the peer in `mode` over the lines and gives its output lines; the
// peer must end well.
std::vector<std::string> spb_peer(const char* mode, const std::vector<std::string>& lines) {
  const auto input = std::filesystem::path(::testing::TempDir()) /
                     ("spb_peer_" + std::to_string(::getpid()) + "_" + mode + ".txt");
  {
    std::ofstream f(input, std::ios::binary);
    for (const auto& l : lines) f << l << '\n';
  }
  const std::string cmd = "node '" + (SPB_PEER_DIR / "peer.js").string() + "' " + mode + " < '" +
                          input.string() + "'";
  std::vector<std::string> out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string line;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      out.push_back(line);
      line.clear();
    }
  }
  const int status = ::pclose(p);
  std::filesystem::remove(input);
  EXPECT_EQ(status, 0) << cmd;
  return out;
}

bool spb_peer_missing() { return !std::filesystem::exists(SPB_PEER_DIR / "node_modules"); }

struct SpbOursCase {
  const char* what;
  std::string payload;
  const char* expected;  // the peer's reading, as peer.js writes it
};

TEST(SparkplugPeer, ThePeerReadsWhatWeEncode) {
  if (spb_peer_missing()) {
    GTEST_SKIP() << "tests/peers/sparkplug/node_modules is missing: `make peers` installs it";
  }
  const SpbOursCase cases[] = {
      {"every datatype",
       encode_payload(
           {{.name = "i8", .datatype = INT8, .value = std::int64_t{100}},
            {.name = "i16", .datatype = INT16, .value = std::int64_t{30000}},
            {.name = "i32", .datatype = INT32, .value = std::int64_t{-2147483648}},
            {.name = "i64", .datatype = INT64, .value = std::numeric_limits<std::int64_t>::min()},
            {.name = "u8", .datatype = UINT8, .value = std::int64_t{255}},
            {.name = "u16", .datatype = UINT16, .value = std::int64_t{65535}},
            {.name = "u64", .datatype = UINT64, .value = std::numeric_limits<std::uint64_t>::max()},
            {.name = "f", .datatype = FLOAT, .value = 0.1},
            {.name = "d", .datatype = DOUBLE, .value = 0.1},
            {.name = "b", .datatype = BOOLEAN, .value = true},
            {.name = "s", .datatype = STRING, .value = std::string("Motor \xC3\xA7")},
            {.name = "t", .datatype = TEXT, .value = std::string("x")},
            {.name = "u", .datatype = UUID, .value = std::string("u")},
            {.name = "dt", .datatype = DATETIME, .value = std::uint64_t{1700000000123}}},
           1700000000000, 7),
       R"({"timestamp":"1700000000000","seq":"7","metrics":[)"
       R"({"name":"i8","type":"Int8","value":"i:100"},)"
       R"({"name":"i16","type":"Int16","value":"i:30000"},)"
       R"({"name":"i32","type":"Int32","value":"i:-2147483648"},)"
       R"({"name":"i64","type":"Int64","value":"i:-9223372036854775808"},)"
       R"({"name":"u8","type":"UInt8","value":"i:255"},)"
       R"({"name":"u16","type":"UInt16","value":"i:65535"},)"
       R"({"name":"u64","type":"UInt64","value":"i:18446744073709551615"},)"
       R"({"name":"f","type":"Float","value":"f:3dcccccd"},)"
       R"({"name":"d","type":"Double","value":"d:3fb999999999999a"},)"
       R"({"name":"b","type":"Boolean","value":"b:true"},)"
       R"({"name":"s","type":"String","value":"s:Motor ç"},)"
       R"({"name":"t","type":"Text","value":"s:x"},)"
       R"({"name":"u","type":"UUID","value":"s:u"},)"
       R"({"name":"dt","type":"DateTime","value":"i:1700000000123"}]})"},
      {"aliases, timestamps, nulls and properties",
       encode_payload({{.alias = 5, .timestamp = 1000, .datatype = INT32, .value = std::int64_t{7}},
                       {.name = "n", .datatype = INT32},
                       {.name = "p",
                        .datatype = DOUBLE,
                        .value = 2.5,
                        .properties = {{"a", true},
                                       {"b", std::int64_t{-1}},
                                       {"c", 1.5},
                                       {"d", Value{}},
                                       {"e", std::string("x")}}}},
                      std::nullopt, 0),
       R"({"seq":"0","metrics":[)"
       R"({"alias":"5","timestamp":"1000","type":"Int32","value":"i:7"},)"
       R"({"name":"n","type":"Int32","value":null},)"
       R"({"name":"p","type":"Double","value":"d:4004000000000000","properties":)"
       R"({"a":"b:true","b":"i:-1","c":"d:3ff8000000000000","d":null,"e":"s:x"}}]})"},
      {"the rebirth request",
       encode_payload({{.name = "Node Control/Rebirth",
                        .timestamp = 1700000000000,
                        .datatype = BOOLEAN,
                        .value = true}},
                      1700000000000),
       R"({"timestamp":"1700000000000","metrics":[)"
       R"({"name":"Node Control/Rebirth","timestamp":"1700000000000","type":"Boolean",)"
       R"("value":"b:true"}]})"},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    std::string h = hex(c.payload);
    std::erase(h, ' ');
    lines.push_back(h);
  }
  const auto got = spb_peer("decode", lines);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], cases[i].expected) << cases[i].what;
  }
}

struct SpbTheirsCase {
  const char* what;
  const char* payload;   // the peer's own input form
  const char* expected;  // our reading of its bytes
};

TEST(SparkplugPeer, WeReadWhatThePeerEncodes) {
  if (spb_peer_missing()) {
    GTEST_SKIP() << "tests/peers/sparkplug/node_modules is missing: `make peers` installs it";
  }
  const SpbTheirsCase cases[] = {
      {"every datatype",
       R"({"timestamp":{"long":"1700000000000","unsigned":true},"seq":3,"metrics":[)"
       R"({"name":"i8","type":"Int8","value":-1},)"
       R"({"name":"i16","type":"Int16","value":-2},)"
       R"({"name":"i32","type":"Int32","value":-3},)"
       R"({"name":"i64","type":"Int64","value":{"long":"-9223372036854775808"}},)"
       R"({"name":"u8","type":"UInt8","value":255},)"
       R"({"name":"u16","type":"UInt16","value":65535},)"
       R"({"name":"u32","type":"UInt32","value":4294967295},)"
       R"({"name":"u64","type":"UInt64","value":{"long":"18446744073709551615","unsigned":true}},)"
       R"({"name":"f","type":"Float","value":0.1},)"
       R"({"name":"d","type":"Double","value":0.1},)"
       R"({"name":"b","type":"Boolean","value":true},)"
       R"({"name":"s","type":"String","value":"Motor ç"},)"
       R"({"name":"t","type":"Text","value":"x"},)"
       R"({"name":"u","type":"UUID","value":"u-1"},)"
       R"({"name":"dt","type":"DateTime","value":{"long":"1700000000123","unsigned":true}}]})",
       "ts=1700000000000 seq=3 uuid=- [name=i8 dt=1 value=i:-1] [name=i16 dt=2 value=i:-2] "
       "[name=i32 dt=3 value=i:-3] [name=i64 dt=4 value=i:-9223372036854775808] "
       "[name=u8 dt=5 value=u:255] [name=u16 dt=6 value=u:65535] "
       "[name=u32 dt=7 value=u:4294967295] [name=u64 dt=8 value=u:18446744073709551615] "
       "[name=f dt=9 value=d:0.1] [name=d dt=10 value=d:0.1] [name=b dt=11 value=b:true] "
       "[name=s dt=12 value=s:Motor \xC3\xA7] [name=t dt=14 value=s:x] [name=u dt=15 value=s:u-1] "
       "[name=dt dt=13 value=u:1700000000123]"},
      {"aliases, timestamps, flags, nulls and properties",
       R"({"metrics":[)"
       R"({"name":"a","alias":5,"timestamp":1000,"type":"Int32","value":7},)"
       R"({"name":"nul","type":"Int32","value":null},)"
       R"({"name":"h","type":"Int32","value":1,"isHistorical":true,"isTransient":true},)"
       R"({"name":"p","type":"Int32","value":7,"properties":{)"
       R"("lo":{"type":"Int32","value":-2},"on":{"type":"Boolean","value":true},)"
       R"("f":{"type":"Float","value":1.5},"n":{"type":"String","value":null},)"
       R"("s":{"type":"String","value":"x"},"u":{"type":"UInt8","value":200}}}]})",
       "ts=- seq=- uuid=- [name=a alias=5 ts=1000 dt=3 value=i:7] [name=nul dt=3 null value=-] "
       "[name=h dt=3 historical transient value=i:1] "
       "[name=p dt=3 value=i:7 props={lo=i:-2,on=b:true,f=d:1.5,n=-,s=s:x,u=u:200}]"},
      {"datasets, templates and bytes",
       R"({"metrics":[)"
       R"({"name":"ds","type":"DataSet","value":{"numOfColumns":2,"columns":["a","b"],)"
       R"("types":["Int32","String"],"rows":[[1,"x"],[2,"y"]]}},)"
       R"({"name":"tp","type":"Template","value":{"version":"1","isDefinition":false,)"
       R"("templateRef":"T","metrics":[{"name":"m","type":"Int32","value":1}],"parameters":[]}},)"
       R"({"name":"by","type":"Bytes","value":{"bytes":"0102ff"}},)"
       R"({"name":"fi","type":"File","value":{"bytes":"00"}}]})",
       "ts=- seq=- uuid=- [name=ds dt=16 value=- unsupported=DataSet] "
       "[name=tp dt=19 value=- unsupported=Template] "
       "[name=by dt=17 value=x:0102FF unsupported=Bytes] [name=fi dt=18 value=x:00 unsupported=File]"},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.emplace_back(c.payload);
  const auto got = spb_peer("encode", lines);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(describe(decode_payload(unhex(got[i]))), cases[i].expected)
        << cases[i].what << ": " << got[i];
  }
}

}  // namespace
}  // namespace ox::drivers::mqtt::sparkplug
