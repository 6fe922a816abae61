// Our S7 client and driver against a server written by others: the Snap7
// server of the npm package node-snap7 (tests/peers/snap7, installed by
// `make peers`). Our frames must be what that server understands, and its
// answers what our parsers take.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "drivers/s7/client.hpp"
#include "drivers/s7/driver.hpp"
#include "tests/drivers/s7/peer.hpp"
#include "tests/support/co_test.hpp"

namespace ox::drivers::s7 {
namespace {

namespace fs = std::filesystem;

fs::path snap7_dir() { return fs::path(OX_SOURCE_DIR) / "tests" / "peers" / "snap7"; }

int free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The node-snap7 server on a free port, ended by the destructor.
class Snap7Server {
 public:
  explicit Snap7Server(std::vector<std::string> args) {
    if (!fs::exists(snap7_dir() / "node_modules" / "node-snap7"))
      throw std::runtime_error("node-snap7 is not installed: run `make peers`");
    port = free_port();
    args.insert(args.begin(),
                {(snap7_dir() / "server.js").string(), "--port", std::to_string(port)});
    proc_ = std::make_unique<test::s7::PeerProcess>("node", args);
    const auto first = proc_->next_line(std::chrono::seconds(10));
    if (!first || *first != fmt::format("port {}", port))
      throw std::runtime_error("the snap7 server did not start");
  }
  int port = 0;

 private:
  std::unique_ptr<test::s7::PeerProcess> proc_;
};

CO_TEST(S7Snap7, ClientReadsWritesAndIdentifiesTheCpu) {
  std::string fill;
  for (int i = 0; i < 600; ++i) fill += fmt::format("{:02x}", (i * 7) & 0xFF);
  Snap7Server srv(
      {"--db", "1:16", "--set", "DB1@4=012c", "--db", "2:1024", "--set", "DB2@0=" + fill});
  S7Client c(co_await asio::this_coro::executor);
  co_await c.connect("127.0.0.1", srv.port, 0x0100, S7Client::rack_slot_tsap(1, 0, 1), 480);
  EXPECT_EQ(c.pdu_length(), 480);

  // A refused item comes as 0A 00 00 04: four bytes whatever its length says.
  const auto r =
      co_await c.read_var({{Area::DB, 1, 4, 2}, {Area::DB, 9, 0, 2}, {Area::DB, 1, 0, 3}});
  CO_ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].data, (proto::Bytes{0x01, 0x2C}));
  EXPECT_EQ(r[1].return_code, 0x0A);
  EXPECT_EQ(r[2].data, (proto::Bytes{0x00, 0x00, 0x00}));

  co_await c.write_var(Area::DB, 1, 8 * 8 + 5, proto::Transport::BIT, {1});
  co_await c.write_var(Area::DB, 1, 10, proto::Transport::BYTE, {0xCA, 0xFE, 0x01});
  const auto back = co_await c.read_var({{Area::DB, 1, 8, 5}});
  EXPECT_EQ(back[0].data, (proto::Bytes{0x20, 0x00, 0xCA, 0xFE, 0x01}));

  const auto area = co_await c.read_area(Area::DB, 2, 0, 600);
  CO_ASSERT_EQ(area.size(), 600u);
  for (int i = 0; i < 600; ++i) CO_ASSERT_EQ(area[static_cast<std::size_t>(i)], (i * 7) & 0xFF);

  const std::string name = co_await c.cpu_module_name();
  EXPECT_EQ(name.substr(0, 15), "CPU 315-2 PN/DP");
  EXPECT_EQ(co_await c.cpu_state(), CpuState::RUN);
}

CO_TEST(S7Snap7, DriverReadsAndWrites) {
  Snap7Server srv({"--db", "1:64", "--set", "DB1@4=012c", "--set", "DB1@8=4144cccd", "--set",
                   "DB1@20=1403616263"});
  S7Driver d(S7DeviceConfig::from_dict(Json{{"name", "CLP1"},
                                            {"host", "127.0.0.1"},
                                            {"port", srv.port},
                                            {"model", "S7-300"},
                                            {"timeout", 1}}));
  co_await d.start();
  EXPECT_EQ(d.status(), DriverStatus::CONNECTED);
  EXPECT_EQ(d.diagnostics()["cpu"], "CPU 315-2 PN/DP");
  auto tag = [](const char* path, const char* a) {
    return std::make_shared<const S7Tag>(S7Tag::build(path, a, Json()));
  };
  co_await d.write(tag("S", "DB1.STRING20.20"), std::string("xyzw"));
  co_await d.write(tag("B", "DB1.DBX6.1"), true);
  auto r = co_await d.read({tag("A", "DB1.DBW4"), tag("R", "DB1.DBD8"), tag("S", "DB1.STRING20.20"),
                            tag("B", "DB1.DBX6.1"), tag("X", "DB7.DBW0")});
  EXPECT_EQ(r["A"].value, Value(std::int64_t{300}));
  EXPECT_EQ(r["R"].value, Value(12.3));
  EXPECT_EQ(r["S"].value, Value(std::string("xyzw")));
  EXPECT_EQ(r["B"].value, Value(true));
  EXPECT_EQ(r["X"].error,
            "DB7.DBW0: objeto não existe (DB inexistente no CLP) – confira o número do DB");
}

// Inputs, outputs and markers, beside a data block, in one read.
CO_TEST(S7Snap7, DriverReadsEveryArea) {
  Snap7Server srv({"--db", "1:8", "--set", "DB1@2=fffe", "--i", "4", "--set", "I@1=81", "--q",
                   "4", "--set", "Q@0=0102", "--m", "16", "--set", "M@10=3fc00000"});
  S7Driver d(S7DeviceConfig::from_dict(Json{{"name", "CLP1"},
                                            {"host", "127.0.0.1"},
                                            {"port", srv.port},
                                            {"model", "S7-300"},
                                            {"timeout", 1}}));
  co_await d.start();
  auto tag = [](const char* path, const char* a, Json type = Json()) {
    return std::make_shared<const S7Tag>(S7Tag::build(path, a, type));
  };
  auto r = co_await d.read({tag("D", "DB1.DBW2", "Int"), tag("I", "IB1"), tag("I7", "I1.7"),
                            tag("Q", "QW0"), tag("M", "MD10", "Real"), tag("M0", "M10.0")});
  const std::pair<const char*, Value> want[] = {
      {"D", std::int64_t{-2}}, {"I", std::int64_t{0x81}}, {"I7", true},
      {"Q", std::int64_t{0x0102}}, {"M", 1.5}, {"M0", true}};
  for (const auto& [path, v] : want) {
    SCOPED_TRACE(path);
    EXPECT_EQ(r[path].quality, Quality::GOOD) << r[path].error.value_or("");
    EXPECT_EQ(r[path].value, v);
  }
}

// A block whose end lies past the data block: the server refuses the item,
// the variables are read again one item each, and only the one past the end
// stays Bad.
CO_TEST(S7Snap7, DriverIsolatesARefusedAddress) {
  Snap7Server srv({"--db", "1:16", "--set", "DB1@10=0007"});
  S7Driver d(S7DeviceConfig::from_dict(Json{{"name", "CLP1"},
                                            {"host", "127.0.0.1"},
                                            {"port", srv.port},
                                            {"model", "S7-300"},
                                            {"timeout", 1}}));
  co_await d.start();
  auto tag = [](const char* path, const char* a) {
    return std::make_shared<const S7Tag>(S7Tag::build(path, a, Json("Int")));
  };
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    auto r = co_await d.read({tag("A", "DB1.DBW10"), tag("X", "DB1.DBW16")});
    EXPECT_EQ(r["A"].value, Value(std::int64_t{7}));
    EXPECT_EQ(r["X"].quality, Quality::BAD);
    CO_ASSERT_TRUE(r["X"].error.has_value());
    EXPECT_TRUE(r["X"].error->starts_with("DB1.DBW16: ")) << *r["X"].error;
  }
  EXPECT_EQ(d.diagnostics()["isolated_addresses"], 1);
  EXPECT_EQ(d.diagnostics()["errors"], 1);
  EXPECT_TRUE(d.connected());
}

}  // namespace
}  // namespace ox::drivers::s7
