#pragma once
// Notes when a server page last called the API (in memory, and at most every
// 10 s in `page_seen.json`), so that a start with --open does not open one
// more browser tab when a page is already open, even across a restart.
#include <array>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>

namespace ox::realtime {

inline constexpr double RECENT_S = 180.0;
inline constexpr double WAIT_S = 6.0;
inline constexpr double WRITE_EVERY_S = 10.0;
inline constexpr std::array<std::string_view, 4> PAGE_PATHS = {"/", "/index.html", "/login",
                                                               "/login.html"};

class PagePresence {
 public:
  explicit PagePresence(std::filesystem::path path);

  // Whether a Referer header names a server page.
  static bool from_page(std::optional<std::string_view> referer);

  // Notes a sighting now and writes the file when due. Runs on the event loop.
  void hit();
  void hit(double now);
  // Seconds stored in the file, 0.0 when it cannot be read.
  double last_saved() const;
  // `now` 0 or absent: the wall clock.
  bool tab_was_open(double now = 0.0) const;

  // Time of the last sighting in this process; read from other threads.
  double seen() const { return seen_.load(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::atomic<double> seen_{0.0};
  double written_ = 0.0;
};

// Wall clock in floating-point seconds since the Unix epoch.
double wall_seconds();

}  // namespace ox::realtime
