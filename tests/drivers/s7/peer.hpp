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

namespace ox::test::s7 {

namespace fs = std::filesystem;

inline fs::path s7_sim_binary() {
  const char* bin = std::getenv("OX_BINARY_DIR");
  return fs::path(bin && *bin ? bin : OX_BINARY_DIR) / "bin" / "s7_sim_peer";
}

// A child process whose standard output the test reads line by line.
class PeerProcess {
 public:
  PeerProcess(const std::string& exe, const std::vector<std::string>& args) {
    std::vector<std::string> copy{exe};
    copy.insert(copy.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The next line, waiting at most `limit`; nullopt when none came.
  std::optional<std::string> next_line(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        ::close(out_);
        out_ = -1;
        continue;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 200 && pid_ > 0; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
          pid_ = -1;
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
      }
    }
    if (out_ >= 0) {
      ::close(out_);
      out_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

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
