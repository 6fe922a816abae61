// Our MC protocol server checked against a client written by others (the
// npm package mcprotocol, pinned in tests/peers/mcprotocol), so that the
// driver and the server cannot share one misreading of the frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/drivers/melsec/peer.hpp"

namespace ox::test::melsec_npm {

const std::filesystem::path NPM_PEER_DIR = std::filesystem::path(OX_SOURCE_DIR) / "tests/peers/mcprotocol";

std::string run_client(int port, const std::string& frame) {
  const std::string cmd = "node '" + (NPM_PEER_DIR / "check.js").string() + "' " + std::to_string(port) + " " +
                          frame + " 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "(no node)";
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    const std::string line(buf);
    if (line.rfind("RESULT ", 0) == 0) out = line.substr(7, line.find_last_not_of("\r\n") - 6);
  }
  ::pclose(p);
  return out;
}

TEST(MelsecNpmClient, ReadsAndWritesOurServer) {
  ASSERT_TRUE(std::filesystem::exists(NPM_PEER_DIR / "node_modules/mcprotocol"))
      << "tests/peers/mcprotocol/node_modules is missing: `make peers` installs it";
  const std::pair<std::string, std::string> cases[] = {
      {"1E", R"({"WORDS":[4660,22136],"HIGH":42,"BITS":[true,false,true]})"},
      {"3E", R"({"WORDS":[4660,22136],"WRITTEN":[666,777],"HIGH":42})"},
  };
  for (const auto& [frame, want] : cases) {
    SCOPED_TRACE(frame);
    melsec::McPeer peer("tcp", frame, {"--w", "D100=0x1234,0x5678", "--w", "D7000=42", "--bits", "M20=1,0,1"});
    EXPECT_EQ(run_client(peer.port, frame), want);
  }
}

}  // namespace ox::test::melsec_npm
