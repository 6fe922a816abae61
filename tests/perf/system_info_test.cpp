// The host and process record: operating-system names, the addresses kept,
// the processor and memory figures read from /proc texts, and the record's
// keys on this machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvantix/perf/system_info.hpp"

namespace ox::perf::system_info {
namespace {

TEST(SystemInfo, OperatingSystemName) {
  const std::string rel = "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
  const std::string escaped = "PRETTY_NAME=\"Plant \\\"OS\\\" 1\"\n";
  const std::string empty = "PRETTY_NAME=\"\"\n";
  const std::string bare = "PRETTY_NAME=Plain\n";
  struct Case {
    const char* system;
    const char* release;
    const char* version;
    const std::string* os_release;
    const char* want;
  } cases[] = {
      {"Windows", "10", "10.0.22631", nullptr, "Windows 11"},
      {"Windows", "10", "10.0.19045", nullptr, "Windows 10"},
      {"Windows", "10", "10.0.beta", nullptr, "Windows 10"},
      {"Windows", "Server2019", "10.0.17763", nullptr, "Windows Server2019"},
      {"Linux", "6.1.0-13-amd64", "#1 SMP", &rel, "Debian GNU/Linux 12 (bookworm)"},
      {"Linux", "6.1.0-13-amd64", "#1 SMP", &escaped, "Plant \"OS\" 1"},
      {"Linux", "6.1.0-13-amd64", "#1 SMP", &bare, "Plain"},
      {"Linux", "6.1.0-13-amd64", "#1 SMP", &empty, "Linux 6.1.0-13-amd64"},
      {"Linux", "6.1.0-13-amd64", "#1 SMP", nullptr, "Linux 6.1.0-13-amd64"},
      {"Darwin", "23.1.0", "", nullptr, "Darwin 23.1.0"},
      {"", "", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(os_name(c.system, c.release, c.version, c.os_release), c.want);
  }
}

TEST(SystemInfo, AddressesKept) {
  std::vector<NicAddress> list = {
      {"lo", true, true, true, "127.0.0.1"},
      {"eth0", true, true, false, ""},  // IPv6
      {"eth0", true, true, true, "10.0.0.5"},
      {"eth0", true, true, true, "10.0.1.5"},
      {"eth1", false, true, true, "192.168.0.9"},  // down
      {"eth2", true, true, true, "169.254.3.3"},
      {"tun0", false, false, true, "172.16.0.1"},  // not in the state list
  };
  EXPECT_EQ(nic_entries(list).dump(),
            R"([{"name":"eth0","ipv4":"10.0.0.5"},{"name":"eth0","ipv4":"10.0.1.5"},)"
            R"({"name":"tun0","ipv4":"172.16.0.1"}])");
  EXPECT_EQ(volume_root("/opt/orvantix"), "/");
  EXPECT_EQ(volume_root("orvantix"), "orvantix");
}

TEST(SystemInfo, ProcessorAndMemoryFigures) {
  const auto a = parse_cpu_line("cpu  100 0 100 700 100 0 0 0 5 0\ncpu0 1 2 3\n");
  EXPECT_EQ(a.total, 1000u);
  EXPECT_EQ(a.busy, 200u);
  const auto b = parse_cpu_line("cpu  250 0 150 1400 200 0 0 0 0 0\n");
  EXPECT_EQ(cpu_percent(a, b), 20.0);  // 200 busy of 1000 ticks
  EXPECT_EQ(cpu_percent(b, b), 0.0);
  EXPECT_THROW(parse_cpu_line("intr 1 2 3"), std::runtime_error);

  const auto m = parse_meminfo("MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:   12000000 kB\n");
  EXPECT_EQ(m.total, 16000000ull * 1024);
  EXPECT_EQ(m.available, 12000000ull * 1024);
}

TEST(SystemInfo, RecordOnThisMachine) {
  initialise("3.11.2 (CPython, 64 bits)");
  const auto first = collect("/");
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "hostname", "os", "arch", "python", "local_time", "timezone",
                                            "process_started", "cpu_count", "nics", METRICS_KEY, "disk", "memory",
                                            "cpu", "boot_time"}));
  EXPECT_EQ(first["pid"], static_cast<std::int64_t>(::getpid()));
  EXPECT_EQ(first["python"], "3.11.2 (CPython, 64 bits)");
  EXPECT_GE(first["cpu_count"].get<std::int64_t>(), 1);
  EXPECT_EQ(first["disk"]["path"], "/");
  EXPECT_GT(first["disk"]["total"].get<std::uint64_t>(), 0u);
  EXPECT_GT(first["memory"]["server_rss"].get<std::uint64_t>(), 0u);
  EXPECT_GE(first["cpu"]["server_threads"].get<std::int64_t>(), 1);
  for (const char* k : {"local_time", "process_started", "boot_time"})
    EXPECT_EQ(first[k].get<std::string>().size(), 19u) << k;
  // The start time does not move between calls; the figures are fresh.
  const auto second = collect("/");
  EXPECT_EQ(second["process_started"], first["process_started"]);
  const double pct = second["cpu"]["server_percent"].get<double>();
  EXPECT_GE(pct, 0.0);
  EXPECT_LE(pct, 100.0);
}

}  // namespace
}  // namespace ox::perf::system_info
