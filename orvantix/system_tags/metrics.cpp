#include "orvantix/system_tags/metrics.hpp"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "orvantix/perf/system_info.hpp"

namespace ox::system_tags {

namespace {

namespace si = perf::system_info;

std::optional<std::string> read_proc_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string must_read(const char* path) {
  auto text = read_proc_file(path);
  if (!text) throw std::runtime_error(std::string("não foi possível ler ") + path);
  return *text;
}

double monotonic_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double own_cpu_s() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Its own baselines, apart from those of the administration pages' system
// record, so that neither reader shortens the other's measuring window.
class ProcMetrics final : public ProcessMetrics {
 public:
  ProcMetrics()
      : cpu_base_(own_cpu_s()),
        wall_base_(monotonic_s()),
        sys_base_(si::parse_cpu_line(must_read("/proc/stat"))) {}

  double process_cpu() override {
    const double cpu = own_cpu_s();
    const double wall = monotonic_s();
    const double elapsed = wall - wall_base_;
    const double pct = elapsed > 0 && cpu >= cpu_base_ ? (cpu - cpu_base_) / elapsed * 100.0 : 0.0;
    cpu_base_ = cpu;
    wall_base_ = wall;
    return pct;
  }

  double system_cpu() override {
    const si::CpuTimes now = si::parse_cpu_line(must_read("/proc/stat"));
    const double pct = si::cpu_percent(sys_base_, now);
    sys_base_ = now;
    return pct;
  }

  std::uint64_t rss_bytes() override {
    std::uint64_t pages = 0, resident = 0;
    std::istringstream(must_read("/proc/self/statm")) >> pages >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }

  double memory_percent() override {
    const si::MemInfo m = si::parse_meminfo(must_read("/proc/meminfo"));
    if (m.total == 0) return 0.0;
    const std::uint64_t used = m.total > m.available ? m.total - m.available : 0;
    return 100.0 * static_cast<double>(used) / static_cast<double>(m.total);
  }

  int logical_cpus() override {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
  }

 private:
  double cpu_base_;
  double wall_base_;
  si::CpuTimes sys_base_;
};

}  // namespace

std::unique_ptr<ProcessMetrics> open_process_metrics() {
  for (const char* f : {"/proc/stat", "/proc/meminfo", "/proc/self/statm"})
    if (!read_proc_file(f)) return nullptr;
  return std::make_unique<ProcMetrics>();
}

}  // namespace ox::system_tags
