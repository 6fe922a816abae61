#pragma once
// What computer this server runs on and how the server process is doing:
// identity, operating system, time and zone, network addresses, the disk of
// the installation, memory and processor use, for the administration pages.
//
// The process and system figures come from /proc (the "metrics facility");
// where /proc cannot be read the record is still produced, with those
// figures null and the addresses taken from the host name instead.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ox::perf::system_info {

using Json = nlohmann::ordered_json;

// Key of the boolean that tells whether the process figures are available.
inline constexpr const char* METRICS_KEY = "metrics_available";

// Takes the start time and the processor baselines; later calls do nothing.
// `runtime` is the version text of the script language run time, as
// "3.11.2 (CPython, 64 bits)". collect() initialises on first use when
// start-up did not.
void initialise(std::string runtime);

// The record, keys in this order: pid, hostname, os, arch, python,
// local_time, timezone, process_started, cpu_count, nics, METRICS_KEY, disk,
// memory, cpu and (with the figures only) boot_time. Moves the processor
// baselines to now. `root` is the installation root. Safe from any thread;
// it reads /proc and, without the figures, looks the host name up (which may
// wait on a name server): code on the event loop calls it on a worker.
Json collect(const std::filesystem::path& root);

// --- the pieces, for tests -------------------------------------------------------

// The operating-system name: "Windows 11" style on Windows, PRETTY_NAME of
// the os-release text on Linux ("Linux <release>" without one), else
// "<system> <release>" trimmed.
std::string os_name(const std::string& system, const std::string& release, const std::string& version,
                    const std::string* os_release_text);

// The value of `key` in an os-release text (quotes and escapes removed);
// empty when absent.
std::string os_release_value(const std::string& text, const std::string& key);

// One IPv4 address of an interface, in the order the system lists them.
struct NicAddress {
  std::string name;
  bool up = true;        // interface marked up
  bool listed = true;    // interface present in the state list
  bool ipv4 = true;
  std::string address;
};
// The entries {name, ipv4}: down interfaces, other families, loopback
// (127.) and link-local (169.254.) addresses are left out.
Json nic_entries(const std::vector<NicAddress>& addresses);

// The volume root that the disk figures describe: "/" for an absolute path,
// the text of `root` itself for a relative one.
std::string volume_root(const std::filesystem::path& root);

// Processor time counters of /proc/stat's first line: busy and total ticks.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
CpuTimes parse_cpu_line(const std::string& proc_stat_text);
// System-wide use in percent between two readings, one decimal.
double cpu_percent(const CpuTimes& before, const CpuTimes& now);

// MemTotal and MemAvailable of /proc/meminfo, in bytes (0 when absent).
struct MemInfo {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
MemInfo parse_meminfo(const std::string& text);

}  // namespace ox::perf::system_info
