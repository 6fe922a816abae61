#include "orvantix/perf/disk_watch.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "orvantix/logging/logging.hpp"
#include "orvantix/base/text.hpp"

namespace ox::perf::disk_watch {

namespace {
// Read by the status pages from the loop and written at start-up; a lock
// keeps the pair consistent.
std::mutex g_lock;
std::filesystem::path g_folder = "data";
std::optional<Measurement> g_last;
// The checked result, when it was taken (steady clock) and the status last
// announced in the log.
std::optional<Check> g_check;
std::chrono::steady_clock::time_point g_check_t;
std::string g_state = "ok";

constexpr double MB = 1048576.0;
}  // namespace

void configure(const std::filesystem::path& folder) {
  std::lock_guard g(g_lock);
  g_folder = folder;
  g_last.reset();
  g_check.reset();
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

Check judge(std::uint64_t free_bytes, std::uint64_t total_bytes, const std::filesystem::path& folder) {
  const double free_mb = static_cast<double>(free_bytes) / MB;
  const double total_mb = static_cast<double>(total_bytes) / MB;
  const double used_pct =
      total_bytes == 0
          ? 0.0
          : text::round_half_even(100.0 * static_cast<double>(total_bytes - std::min(free_bytes, total_bytes)) /
                                      static_cast<double>(total_bytes),
                                  1);
  Check c;
  c.free_mb = text::round_half_even(free_mb, 1);
  c.total_mb = text::round_half_even(total_mb, 1);
  c.used_pct = used_pct;
  if (free_mb < FULL_FREE_MB) {
    c.status = "full";
  } else if (used_pct >= WARN_PCT || free_mb < WARN_FREE_MB) {
    c.status = "warn";
  }
  c.path = folder.string();
  return c;
}

Check check(bool force) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard g(g_lock);
  if (g_check && !force && now - g_check_t < std::chrono::duration<double>(CHECK_S)) return *g_check;
  std::filesystem::path p = g_folder;
  std::error_code ec;
  while (!std::filesystem::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  auto info = std::filesystem::space(p, ec);
  if (ec) {
    // A disk that cannot be measured raises no alert; it is tried again
    // after the cache time.
    Check c;
    c.path = g_folder.string();
    g_check = c;
    g_check_t = now;
    return c;
  }
  Check c = judge(info.available, info.capacity, g_folder);
  if (c.status != g_state) {
    const double free_mb = static_cast<double>(info.available) / MB;
    auto& log = log::get("orvantix.disk");
    if (c.status == "ok") {
      log.info("disco da pasta data com espaço de novo: {:.0f} MB livres ({:.1f}% usado)", free_mb, *c.used_pct);
    } else {
      const std::string line =
          fmt::format("DISCO {}: {:.0f} MB livres ({:.1f}% usado) em {} – histórico, alarmes e configuração podem "
                      "deixar de gravar",
                      c.status == "full" ? "CHEIO" : "QUASE CHEIO", free_mb, *c.used_pct, p.string());
      if (c.status == "full") {
        log.error("{}", line);
      } else {
        log.warning("{}", line);
      }
    }
    g_state = c.status;
  }
  g_check = c;
  g_check_t = now;
  return c;
}

}  // namespace ox::perf::disk_watch
