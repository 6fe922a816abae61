#include "orvantix/startup/winproc.hpp"

#include <sys/resource.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace {

TEST(WinprocTest, ResultAndLogLineFollowWhetherThePriorityWasRaised) {
  errno = 0;
  int before = ::getpriority(PRIO_PROCESS, 0);
  ox::test::LogCapture logs;
  bool ok = ox::winproc::prefer_performance();
  int after = ::getpriority(PRIO_PROCESS, 0);
  auto info = logs.messages(ox::log::INFO, "orvantix");
  auto warn = logs.messages(ox::log::WARNING, "orvantix");
  if (ok) {
    EXPECT_EQ(after, -5);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0],
              "Windows: Server em modo de desempenho (sem economia de energia, prioridade acima do normal)");
    EXPECT_TRUE(warn.empty());
    ::setpriority(PRIO_PROCESS, 0, before);
  } else {
    // Without the right to raise the priority: a warning with the error code.
    EXPECT_EQ(after, before);
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].rfind("Windows: não foi possível pôr o Server em modo de desempenho (erro ", 0), 0u);
  }
}

}  // namespace
