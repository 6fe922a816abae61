// Live values of the real server over its WebSocket: subscribe, batched
// updates, writes answered with write_ack, JSON and MessagePack frames, and
// memory values that survive a killed process.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvantix/http/gzip.hpp"
#include "orvantix/base/msgpack.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace {

using Json = nlohmann::ordered_json;
using ox::test::ServerProcess;
using ox::test::WsClient;
namespace fs = std::filesystem;

using ox::test::write_json;

Json next_frame(WsClient& ws) {
  auto m = ws.receive(std::chrono::seconds(5));
  if (!m) throw std::runtime_error("socket closed");
  return m->binary ? ox::msgpack::unpack(m->data) : Json::parse(m->data);
}

// Frames until one of `op` whose rows carry `value` for `id` (or any frame
// of `op` when value is null).
Json wait_for(WsClient& ws, const std::string& op, const Json& id = nullptr, const Json& value = nullptr) {
  for (int i = 0; i < 50; ++i) {
    Json f = next_frame(ws);
    if (f.value("op", "") != op) continue;
    if (value.is_null()) return f;
    for (const auto& row : f["v"]) {
      if (row[0] == id && row[1] == value) return f;
    }
  }
  throw std::runtime_error("no " + op + " frame");
}

class Realtime : public ::testing::Test {
 protected:
  void SetUp() override {
    write_json(server.root() / "config" / "server.json", {{"auth_enabled", false}, {"batch_ms", "50"}});
    write_json(server.root() / "data" / "tags.json",
               Json::array({{{"path", "Setpoint"}, {"kind", "memory"}, {"datatype", "Float"}, {"value", 1.5}}}));
  }
  // Subscribes to Setpoint and answers its id, after its first row.
  Json subscribe(WsClient& ws, const Json& expect) {
    ws.send_text(R"({"op":"subscribe","req":1,"paths":["Setpoint"]})");
    Json sub = wait_for(ws, "subscribed");
    EXPECT_EQ(sub["req"], 1);
    EXPECT_TRUE(sub["errors"].empty()) << sub.dump();
    Json id = sub["ids"].begin().value();
    wait_for(ws, "update", id, expect);
    return id;
  }
  ServerProcess server;
};

TEST_F(Realtime, SubscribeWriteAndReceiveInJsonAndMessagePack) {
  int port = server.start_listening();
  WsClient json_ws(port, "/ws/tags");
  WsClient pack_ws(port, "/ws/tags?fmt=msgpack");
  Json id = subscribe(json_ws, 1.5);
  Json pid = subscribe(pack_ws, 1.5);

  json_ws.send_text(R"({"op":"write","req":7,"path":"Setpoint","value":42.25})");
  Json ack = wait_for(json_ws, "write_ack");
  EXPECT_EQ(ack["req"], 7);
  EXPECT_EQ(ack["ok"], true) << ack.dump();
  // Both sessions see the new value, each in its own encoding.
  wait_for(json_ws, "update", id, 42.25);
  wait_for(pack_ws, "update", pid, 42.25);

  json_ws.send_text(R"({"op":"write","req":8,"path":"Nowhere","value":1})");
  Json refused = wait_for(json_ws, "write_ack");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(server.stop(), 0);
}

TEST_F(Realtime, MemoryValuesSurviveAKilledProcess) {
  int port = server.start_listening();
  {
    WsClient ws(port, "/ws/tags");
    subscribe(ws, 1.5);
    ws.send_text(R"({"op":"write","req":2,"path":"Setpoint","value":7.75})");
    EXPECT_EQ(wait_for(ws, "write_ack")["ok"], true);
  }
  // The values reach the disk within a few seconds, without a clean stop.
  fs::path file = server.root() / "data" / "memory_values.json";
  bool saved = false;
  for (int i = 0; i < 100 && !saved; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    saved = text.find("7.75") != std::string::npos;
  }
  ASSERT_TRUE(saved) << server.output();
  EXPECT_EQ(server.stop(9), 128 + 9);

  port = server.start_listening();
  WsClient ws(port, "/ws/tags");
  subscribe(ws, 7.75);
  EXPECT_NE(server.output().find("tags internas: 1 valor(es) guardado(s) recuperado(s)"), std::string::npos)
      << server.output();
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace

namespace {

// A large JSON answer of the real server (a long audit listing) is gzipped
// for clients that accept it, with the exact headers, and sent as is to the
// others.
TEST(BigJsonAnswers, AreCompressedForClientsThatAcceptGzip) {
  ServerProcess server;
  write_json(server.root() / "config" / "server.json", {{"auth_enabled", false}});
  write_json(server.root() / "data" / "tags.json",
             Json::array({{{"path", "Txt"}, {"kind", "memory"}, {"datatype", "String"}, {"value", ""}}}));
  int port = server.start_listening();
  {
    WsClient ws(port, "/ws/tags");
    // Each write is one audit event carrying the old and the new text.
    for (int i = 0; i < 120; ++i) {
      Json w = {{"op", "write"}, {"req", i}, {"path", "Txt"}, {"value", std::string(1500, 'a' + i % 26)}};
      ws.send_text(w.dump());
      ASSERT_EQ(wait_for(ws, "write_ack")["ok"], true);
    }
  }
  const std::string target = "/api/audit/query?limit=5000&kinds=write";
  auto plain = ox::test::http_request(port, "GET", target);
  ASSERT_EQ(plain.status, 200);
  ASSERT_GE(plain.body.size(), 262144u) << "the listing is too small to show the rule";
  EXPECT_FALSE(plain.has_header("content-encoding"));

  auto packed = ox::test::http_request(port, "GET", target, {}, {{"Accept-Encoding", "gzip, deflate"}});
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(packed.header("content-encoding"), "gzip");
  EXPECT_EQ(packed.header("vary"), "Accept-Encoding");
  EXPECT_EQ(packed.header("content-length"), std::to_string(packed.body.size()));
  EXPECT_LT(packed.body.size(), plain.body.size());
  EXPECT_EQ(ox::http::gzip_decompress(packed.body, 16 << 20), plain.body);
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
