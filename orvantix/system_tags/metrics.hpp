#pragma once
// The process and computer figures of [System]Server: processor use of the
// server process and of the computer since the previous reading, resident
// memory and the computer's memory in use. The figures come from /proc.
#include <cstdint>
#include <memory>

namespace ox::system_tags {

class ProcessMetrics {
 public:
  virtual ~ProcessMetrics() = default;
  // Processor time of this process since the previous call, in percent of
  // one processor (200 for two busy cores); the first call starts the
  // measurement.
  virtual double process_cpu() = 0;
  // Processor use of the whole computer since the previous call, percent.
  virtual double system_cpu() = 0;
  virtual std::uint64_t rss_bytes() = 0;
  // Memory of the computer in use, percent.
  virtual double memory_percent() = 0;
  virtual int logical_cpus() = 0;
};

// The figures of this process from /proc; null when /proc cannot be read,
// in which case the figures that need it are left out.
std::unique_ptr<ProcessMetrics> open_process_metrics();

}  // namespace ox::system_tags
