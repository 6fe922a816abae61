#pragma once
// Runs a short script under Debian's Python, the independent peer that the
// driver tests check formats against (Fernet tokens, RFC 4514 names).
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace ox::test {

struct PythonResult {
  int exit_code = -1;
  std::string out;  // standard output; standard error goes to the test's
};

// `script` is written into `dir` and run with `args`; no shell is involved.
inline PythonResult run_python(const std::filesystem::path& dir, const std::string& script,
                               const std::vector<std::string>& args) {
  const auto file = dir / "peer.py";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + file.string());
    std::fwrite(script.data(), 1, script.size(), f);
    std::fclose(f);
  }
  // Everything the child needs is built before the fork: other test threads
  // may hold the allocator's lock at that moment.
  std::string exe = "/usr/bin/python3";
  std::string path = file.string();
  std::vector<std::string> copy = args;
  std::vector<char*> argv{exe.data(), path.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  PythonResult r;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace ox::test
