#include "orvantix/perf/system_info.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "orvantix/base/text.hpp"

namespace ox::perf::system_info {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string local_text(std::time_t secs, const char* format) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// utime + stime (seconds) and the thread count of /proc/self/stat.
struct ProcStat {
  double cpu_s = 0;
  std::int64_t threads = 0;
};

std::optional<ProcStat> read_proc_stat() {
  auto text = read_text("/proc/self/stat");
  if (!text) return std::nullopt;
  // The command name may hold blanks and parentheses: fields start after the
  // last ')'.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  // f[0] is field 3 (state): utime is field 14, stime 15, threads 20.
  if (f.size() < 18) return std::nullopt;
  ProcStat s;
  // The process clock counts in nanoseconds; the ticks of /proc are 10 ms
  // steps, too coarse for two readings close together.
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) == 0) {
    s.cpu_s = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  } else {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    s.cpu_s = (std::stod(f[11]) + std::stod(f[12])) / (tick > 0 ? tick : 100.0);
  }
  s.threads = std::stoll(f[17]);
  return s;
}

std::int64_t logical_cpus() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

// Process-wide state: set once, then the two processor baselines move with
// every call. Routes of two routers may call collect, so a lock keeps the
// baselines whole.
struct State {
  std::mutex lock;
  bool ready = false;
  bool metrics = false;
  double start = 0;
  std::string runtime;
  CpuTimes sys_base;
  double proc_cpu_base = 0;
  double proc_wall_base = 0;
};

State& state() {
  static State s;
  return s;
}

void initialise_locked(State& s, std::string runtime) {
  if (s.ready) return;
  s.ready = true;
  s.runtime = std::move(runtime);
  s.start = wall_seconds();
  auto stat = read_text("/proc/stat");
  auto self = read_proc_stat();
  s.metrics = stat.has_value() && self.has_value() && read_text("/proc/meminfo").has_value();
  if (!s.metrics) return;
  s.sys_base = parse_cpu_line(*stat);
  s.proc_cpu_base = self->cpu_s;
  s.proc_wall_base = monotonic_seconds();
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::vector<NicAddress> system_addresses() {
  std::vector<NicAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    NicAddress n;
    n.name = a->ifa_name != nullptr ? a->ifa_name : "";
    n.up = (a->ifa_flags & IFF_UP) != 0;
    n.ipv4 = a->ifa_addr->sa_family == AF_INET;
    if (n.ipv4) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      n.address = text;
    }
    out.push_back(std::move(n));
  }
  ::freeifaddrs(list);
  return out;
}

// Without the figures: the addresses the host name resolves to.
Json nics_from_host_name() {
  Json out = Json::array();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host_name().c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    std::string ip = text;
    if (ip.rfind("127.", 0) == 0 || ip.rfind("169.254.", 0) == 0) continue;
    out.push_back(Json{{"name", ""}, {"ipv4", ip}});
  }
  ::freeaddrinfo(res);
  return out;
}

Json disk_of(const fs::path& root) {
  const std::string path = volume_root(root);
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return nullptr;
  const auto frsize = static_cast<std::uint64_t>(st.f_frsize);
  const std::uint64_t total = st.f_blocks * frsize;
  const std::uint64_t free = st.f_bavail * frsize;
  const std::uint64_t used = (st.f_blocks - st.f_bfree) * frsize;
  return Json{{"path", path}, {"total", total}, {"free", free}, {"used", used}};
}

std::int64_t boot_time(const std::string& proc_stat) {
  std::istringstream in(proc_stat);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stoll(line.substr(6));
  }
  throw std::runtime_error("/proc/stat sem btime");
}

}  // namespace

void initialise(std::string runtime) {
  State& s = state();
  std::lock_guard g(s.lock);
  initialise_locked(s, std::move(runtime));
}

std::string os_release_value(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string v = line.substr(key.size() + 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.pop_back();
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      const char q = v.front();
      std::string inner;
      for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        // Within double quotes a backslash escapes the next character.
        if (q == '"' && v[i] == '\\' && i + 2 < v.size()) ++i;
        inner += v[i];
      }
      v = inner;
    }
    return v;
  }
  return {};
}

std::string os_name(const std::string& system, const std::string& release, const std::string& version,
                    const std::string* os_release_text) {
  if (system == "Windows") {
    std::string rel = release;
    if (rel == "10") {
      auto dot = version.rfind('.');
      std::string last = dot == std::string::npos ? version : version.substr(dot + 1);
      bool digits = !last.empty() && last.find_first_not_of("0123456789") == std::string::npos;
      if (digits && last.size() < 10 && std::stoll(last) >= 22000) rel = "11";
    }
    return "Windows " + rel;
  }
  if (system == "Linux") {
    std::string pretty = os_release_text ? os_release_value(*os_release_text, "PRETTY_NAME") : std::string();
    if (!pretty.empty()) return pretty;
    return "Linux " + release;
  }
  return text::strip(system + " " + release);
}

Json nic_entries(const std::vector<NicAddress>& addresses) {
  Json out = Json::array();
  for (const auto& a : addresses) {
    if (a.listed && !a.up) continue;
    if (!a.ipv4) continue;
    if (a.address.rfind("127.", 0) == 0 || a.address.rfind("169.254.", 0) == 0) continue;
    out.push_back(Json{{"name", a.name}, {"ipv4", a.address}});
  }
  return out;
}

std::string volume_root(const fs::path& root) {
  if (root.is_absolute()) return "/";
  return root.string();
}

CpuTimes parse_cpu_line(const std::string& proc_stat_text) {
  std::istringstream in(proc_stat_text);
  std::string label;
  in >> label;
  if (label != "cpu") throw std::runtime_error("/proc/stat sem a linha cpu");
  // user nice system idle iowait irq softirq steal (guest time is already in
  // user and nice).
  std::uint64_t v[8] = {};
  for (auto& x : v) {
    if (!(in >> x)) break;
  }
  CpuTimes t;
  for (auto x : v) t.total += x;
  t.busy = t.total - v[3] - v[4];
  return t;
}

double cpu_percent(const CpuTimes& before, const CpuTimes& now) {
  if (now.total <= before.total) return 0.0;
  const double all = static_cast<double>(now.total - before.total);
  const double busy = now.busy >= before.busy ? static_cast<double>(now.busy - before.busy) : 0.0;
  return text::round_half_even(std::clamp(busy / all * 100.0, 0.0, 100.0), 1);
}

MemInfo parse_meminfo(const std::string& text) {
  MemInfo m;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string key;
    std::uint64_t kb = 0;
    l >> key >> kb;
    if (key == "MemTotal:") m.total = kb * 1024;
    if (key == "MemAvailable:") m.available = kb * 1024;
  }
  return m;
}

Json collect(const fs::path& root) {
  State& s = state();
  // The lock guards the start record and the baselines only: the lookups
  // below (the host name's addresses may wait on a name server) run
  // without it, so one slow call never holds up another caller.
  bool metrics = false;
  std::string runtime;
  double started = 0;
  {
    std::lock_guard g(s.lock);
    // Without start-up's call the run time is not known here; say so rather
    // than guess.
    initialise_locked(s, "?");
    metrics = s.metrics;
    runtime = s.runtime;
    started = s.start;
  }

  const std::time_t now = std::time(nullptr);
  utsname u{};
  const bool named = ::uname(&u) == 0;
  const std::string system = named ? u.sysname : "";
  const std::string release = named ? u.release : "";
  std::string arch = named ? text::lower(u.machine) : "";
  if (arch.empty()) arch = "?";
  auto os_release = read_text("/etc/os-release");
  if (!os_release) os_release = read_text("/usr/lib/os-release");

  Json r = Json::object();
  r["pid"] = static_cast<std::int64_t>(::getpid());
  r["hostname"] = host_name();
  r["os"] = os_name(system, release, named ? u.version : "", os_release ? &*os_release : nullptr);
  r["arch"] = arch;
  r["python"] = runtime;
  r["local_time"] = local_text(now, "%Y-%m-%dT%H:%M:%S");
  std::string zone = local_text(now, "%Z");
  r["timezone"] = zone.empty() ? local_text(now, "%z") : zone;
  r["process_started"] = local_text(static_cast<std::time_t>(started), "%Y-%m-%dT%H:%M:%S");
  const std::int64_t cpus = logical_cpus();
  r["cpu_count"] = cpus;
  r["nics"] = metrics ? nic_entries(system_addresses()) : nics_from_host_name();
  r[METRICS_KEY] = metrics;
  r["disk"] = disk_of(root);
  if (!metrics) {
    r["memory"] = nullptr;
    r["cpu"] = nullptr;
    return r;
  }
  // Any failure of /proc from here on fails the whole record: the caller
  // reports it.
  auto meminfo = read_text("/proc/meminfo");
  auto statm = read_text("/proc/self/statm");
  auto stat = read_text("/proc/stat");
  auto self = read_proc_stat();
  if (!meminfo || !statm || !stat || !self) throw std::runtime_error("/proc ilegível");
  const MemInfo mem = parse_meminfo(*meminfo);
  std::uint64_t pages = 0, resident = 0;
  std::istringstream(*statm) >> pages >> resident;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t used = mem.total > mem.available ? mem.total - mem.available : 0;
  r["memory"] = Json{{"total", mem.total},
                     {"used", used},
                     {"percent", mem.total ? text::round_half_even(100.0 * static_cast<double>(used) /
                                                                       static_cast<double>(mem.total), 1)
                                           : 0.0},
                     {"server_rss", resident * page}};

  const CpuTimes sys_now = parse_cpu_line(*stat);
  double system_pct = 0;
  double one_cpu_pct = 0;
  {
    std::lock_guard g(s.lock);
    system_pct = cpu_percent(s.sys_base, sys_now);
    s.sys_base = sys_now;
    const double wall = monotonic_seconds();
    const double elapsed = wall - s.proc_wall_base;
    one_cpu_pct = elapsed > 0 ? std::max(0.0, self->cpu_s - s.proc_cpu_base) / elapsed * 100.0 : 0.0;
    s.proc_cpu_base = self->cpu_s;
    s.proc_wall_base = wall;
  }
  // The server's share of the whole machine, 0 to 100.
  const double share = std::clamp(one_cpu_pct / static_cast<double>(cpus), 0.0, 100.0);
  r["cpu"] = Json{{"percent", system_pct},
                  {"server_percent", text::round_half_even(share, 1)},
                  {"server_threads", self->threads}};
  r["boot_time"] = local_text(static_cast<std::time_t>(boot_time(*stat)), "%Y-%m-%dT%H:%M:%S");
  return r;
}

}  // namespace ox::perf::system_info
