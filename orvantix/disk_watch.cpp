#include "orvantix/disk_watch.hpp"

#include <mutex>
#include <system_error>

namespace ox::disk_watch {

namespace {
// Read by the status pages from the loop and written at start-up; a lock
// keeps the pair consistent.
std::mutex g_lock;
std::filesystem::path g_folder = "data";
std::optional<Measurement> g_last;
}  // namespace

void configure(const std::filesystem::path& folder) {
  std::lock_guard g(g_lock);
  g_folder = folder;
  g_last.reset();
}

std::filesystem::path folder() {
  std::lock_guard g(g_lock);
  return g_folder;
}

std::optional<Measurement> measure() {
  std::filesystem::path f = folder();
  std::error_code ec;
  // The folder may not exist yet: measure the nearest existing ancestor.
  while (!f.empty() && !std::filesystem::exists(f, ec)) f = f.parent_path();
  if (f.empty()) f = ".";
  auto info = std::filesystem::space(f, ec);
  if (ec) return std::nullopt;
  Measurement m{info.capacity, info.available};
  std::lock_guard g(g_lock);
  g_last = m;
  return m;
}

std::optional<Measurement> last() {
  std::lock_guard g(g_lock);
  return g_last;
}

}  // namespace ox::disk_watch
