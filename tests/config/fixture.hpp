#pragma once
// Shared by the configuration and storage tests: a temporary installation
// root, the messages of one logger, and local time stamps worked out the way a
// reader of the folder would.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvantix/config/config.hpp"
#include "orvantix/logging/logging.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::test {

// Messages of exactly one logger at one level, in order.
inline std::vector<std::string> messages_of(const LogCapture& logs, std::string_view logger,
                                            int level) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.logger == logger && r.level == level) out.push_back(r.message);
  }
  return out;
}

// A temporary installation root for the duration of a test.
class RootTest : public ::testing::Test {
 protected:
  RootTest() : root_(std::filesystem::canonical(tmp_.path())) { config::set_root_dir(root_); }
  ~RootTest() override { config::set_root_dir({}); }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path write(std::string_view rel, std::string_view content) const {
    return tmp_.write(rel, content);
  }
  std::string read(std::string_view rel) const { return tmp_.read(rel); }

  TempDir tmp_;
  std::filesystem::path root_;
};

inline std::string local_stamp(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

inline std::chrono::system_clock::time_point at_seconds(std::int64_t secs) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

inline struct stat stat_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) ADD_FAILURE() << "stat " << p;
  return st;
}

inline unsigned mode_of(const std::filesystem::path& p) { return stat_of(p).st_mode & 07777; }

// Sets a file's modification time to `secs` (whole seconds).
inline void set_mtime(const std::filesystem::path& p, std::int64_t secs) {
  struct timespec times[2];
  times[0].tv_sec = secs;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

}  // namespace ox::test
