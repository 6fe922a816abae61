#include "orvantix/startup/winproc.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace {

// Outside Windows the performance mode is refused without side effects: the
// nice value and scheduling policy stay as they were and nothing is logged.
TEST(WinprocTest, OutsideWindowsReturnsFalseAndChangesNothing) {
  errno = 0;
  const int nice_before = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  const int policy_before = ::sched_getscheduler(0);
  ox::test::LogCapture logs;

  EXPECT_FALSE(ox::startup::winproc::prefer_performance());

  errno = 0;
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), nice_before);
  EXPECT_EQ(::sched_getscheduler(0), policy_before);
  EXPECT_TRUE(logs.messages().empty());
}

}  // namespace
