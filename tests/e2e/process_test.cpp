// The real executable in a temporary installation root.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/server_process.hpp"

namespace {

TEST(ProcessTest, StopsCleanlyOnTerminationSignals) {
  for (int sig : {15, 2}) {
    ox::test::ServerProcess server;
    server.start({"--port", std::to_string(ox::test::free_port())});
    // Give the process time to install its signal handlers.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(server.running()) << server.output();
    EXPECT_EQ(server.stop(sig), 0) << "signal " << sig << "\n" << server.output();
    EXPECT_NE(server.output().find("Orvantix Server parado"), std::string::npos) << server.output();
  }
}

}  // namespace
