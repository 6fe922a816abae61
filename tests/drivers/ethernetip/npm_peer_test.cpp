// An EtherNet/IP client written by others (the npm package st-ethernet-ip,
// pinned in tests/peers/enip) reads the fake controller: it must find the
// same values our client reads, so that our client and our fake cannot
// share one misreading of the protocol unnoticed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drivers/ethernetip/fast_logix.hpp"
#include "tests/drivers/ethernetip/fake_plc.hpp"
#include "tests/support/co_test.hpp"

namespace ox::drivers::ethernetip {
namespace {

using ox::test::eip::FakePlc;

std::filesystem::path enip_peer_dir() { return ox::test::eip::source_dir() / "tests/peers/enip"; }

TEST(EipNpmPeer, ReadsTheSameValuesAsOurClient) {
  // `make peers` (part of `make test`) installs the package: its absence is
  // a broken set-up, not a reason to pass.
  ASSERT_TRUE(std::filesystem::exists(enip_peer_dir() / "node_modules/st-ethernet-ip"))
      << "tests/peers/enip/node_modules is missing: run `make peers`";
  FakePlc plc({});
  // That client reads no LREAL, so Preciso stays out.
  const std::vector<std::string> names{"Contador",      "Sint",           "Inteiro",          "Grande",
                                       "Temperaturas[3]", "Matriz[1,2]",      "Tanque1.Volume",
                                       "Tanque1.Nivel", "Receita.Passos[7]", "Program:MainProgram.Passo",
                                       "Leitura"};
  std::vector<std::string> args{(enip_peer_dir() / "peer.js").string(), std::to_string(plc.port)};
  args.insert(args.end(), names.begin(), names.end());
  ox::test::ChildProcess node("/usr/bin/node", args);
  std::map<std::string, Json> theirs;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Json line = Json::parse(node.read_line(std::chrono::seconds(20)));
    theirs[line.at("tag").get<std::string>()] = line;
  }

  const auto ours = ox::test::run_co([&]() -> asio::awaitable<std::vector<TagResult>> {
    FastLogix c(co_await asio::this_coro::executor, plc.path(), true, true);
    c.io_timeout = 5.0;
    if (!co_await c.connect_plc()) throw std::runtime_error("session refused");
    co_return co_await c.read_tags(names);
  }());
  for (const TagResult& r : ours) {
    ASSERT_FALSE(r.error) << r.tag << ": " << *r.error;
    ASSERT_TRUE(theirs.contains(r.tag)) << r.tag;
    const Json& t = theirs[r.tag];
    ASSERT_TRUE(t.contains("value")) << t.dump();
    if (r.value.is_number_float() || t["value"].is_number_float())
      EXPECT_DOUBLE_EQ(r.value.get<double>(), t["value"].get<double>()) << r.tag;
    else
      EXPECT_EQ(r.value, t["value"]) << r.tag;
  }
}

}  // namespace
}  // namespace ox::drivers::ethernetip
