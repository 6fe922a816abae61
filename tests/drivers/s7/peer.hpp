#pragma once
// The S7 servers the client tests talk to: our simulator (tests/peers/
// s7_sim.cpp) and the node-snap7 server of tests/peers/snap7. Each runs as
// a child process on a port it picks itself, and is ended by its destructor.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"

namespace ox::test::s7 {

namespace fs = std::filesystem;

inline fs::path s7_sim_binary() {
  const char* bin = std::getenv("OX_BINARY_DIR");
  return fs::path(bin && *bin ? bin : OX_BINARY_DIR) / "bin" / "s7_sim_peer";
}

using PeerProcess = ox::test::ChildProcess;

// Our simulator on a free port. Its event lines ("readvar n=1 DB1@0+2")
// are read with events().
class S7Sim {
 public:
  explicit S7Sim(std::vector<std::string> args) : proc_(s7_sim_binary().string(), args) {
    const auto first = proc_.next_line(std::chrono::seconds(5));
    if (!first || first->rfind("port ", 0) != 0) throw std::runtime_error("s7_sim did not start");
    port = std::stoi(first->substr(5));
  }
  int port = 0;

  // Every event line logged so far, waiting up to `settle` for late ones.
  std::vector<std::string> events(
      std::chrono::milliseconds settle = std::chrono::milliseconds(50)) {
    while (auto l = proc_.next_line(settle)) log_.push_back(*l);
    return log_;
  }
  // The event lines that start with `prefix`.
  std::vector<std::string> events_of(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& l : events())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

 private:
  PeerProcess proc_;
  std::vector<std::string> log_;
};

// Open file descriptors of this process: a fault-injection pass ends with
// as many as it began with.
inline std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace ox::test::s7
