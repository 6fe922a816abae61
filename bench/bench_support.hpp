#pragma once
// What the benchmarks share: a fresh folder under the system's temporary
// folder, and an installation root for the real executable.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace ox::bench {

// A new empty folder "<prefix>-XXXXXX" under the temporary folder.
inline std::filesystem::path temp_folder(const std::string& prefix = "oxbench") {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// A temporary folder removed with everything in it at the end of its scope.
class Folder {
 public:
  Folder() : path_(temp_folder()) {}
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Lays out an installation root in `root` for the executable of this build
// tree (beside the benchmark's own binary): bin/orvantix linked, its pages and
// client files linked, and empty config/ and data/ folders.
inline void lay_out_installation(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  fs::create_directories(root / "bin");
  std::error_code ec;
  fs::create_hard_link(build / "bin" / "orvantix", root / "bin" / "orvantix", ec);
  if (ec) fs::copy_file(build / "bin" / "orvantix", root / "bin" / "orvantix");
  for (const char* dir : {"orvantix/web", "studio", "view", "shared"}) {
    fs::create_directories((root / dir).parent_path());
    fs::copy(build / dir, root / dir, fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
  }
  fs::create_directories(root / "config");
  fs::create_directories(root / "data");
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A memory figure of process `pid` in KB ("VmRSS:", "VmHWM:"); -1 when
// unknown.
inline long rss_kb(pid_t pid, const char* field = "VmRSS:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Starts root/bin/orvantix on `port` in a child process, its output going
// to root/output.txt; returns the child's pid.
inline pid_t start_installation(const std::filesystem::path& root, int port) {
  pid_t child = ::fork();
  if (child == 0) {
    int out = ::open((root / "output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    const std::string p = std::to_string(port);
    ::execl((root / "bin" / "orvantix").c_str(), "orvantix", "--port", p.c_str(), nullptr);
    std::_Exit(127);
  }
  return child;
}

}  // namespace ox::bench
