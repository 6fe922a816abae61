// The interpreter's start when the process has run out of file descriptors:
// it waits for them instead of failing for good.
#include "orvantix/scripting/interpreter.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// Exit codes of the child.
constexpr int kAlreadyStarted = 77;
constexpr int kStartedWithoutDescriptors = 10;
constexpr int kNeverStartedAgain = 11;
constexpr int kCouldNotSetUp = 12;

// In the child: every descriptor taken, a start is asked (and must wait);
// descriptors freed, a later use starts the interpreter and runs code.
int starve_then_start() {
  if (ox::scripting::interpreter_started()) return kAlreadyStarted;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return kCouldNotSetUp;
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 256);
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return kCouldNotSetUp;
  std::vector<int> taken;
  for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
  ox::scripting::ensure_interpreter();
  if (ox::scripting::interpreter_started()) return kStartedWithoutDescriptors;
  for (int fd : taken) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  if (!ox::scripting::try_run("x = sum(range(10))\n").empty()) return kNeverStartedAgain;
  return ox::scripting::interpreter_started() ? 0 : kNeverStartedAgain;
}

TEST(Interpreter, StartsLaterWhenDescriptorsRanOut) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(starve_then_start());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kAlreadyStarted)
    GTEST_SKIP() << "another test of this process started the interpreter first (ctest runs each case alone)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
