#pragma once
// The fake Logix controller of tests/peers/logix_fake.py, started on a free
// loopback port for one test and ended with it.
#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace ox::test::eip {

inline std::filesystem::path source_dir() {
  const char* src = std::getenv("OX_SOURCE_DIR");
  return src && *src ? std::filesystem::path(src) : std::filesystem::path(OX_SOURCE_DIR);
}

class FakePlc {
 public:
  explicit FakePlc(std::vector<std::string> args, std::filesystem::path log = {}) : log_(std::move(log)) {
    std::vector<std::string> all{(source_dir() / "tests/peers/logix_fake.py").string(), "--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    if (!log_.empty()) {
      all.push_back("--log");
      all.push_back(log_.string());
    }
    child_ = std::make_unique<ox::test::ChildProcess>("/usr/bin/python3", all);
    const std::string first = child_->read_line();
    if (first.rfind("PORT ", 0) != 0) throw std::runtime_error("fake controller did not start: " + first);
    port = std::stoi(first.substr(5));
  }

  std::string path(const std::string& route = "0") const {
    return "127.0.0.1:" + std::to_string(port) + (route.empty() ? "" : "/" + route);
  }

  // The service lines logged so far.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  int port = 0;

 private:
  std::filesystem::path log_;
  std::unique_ptr<ox::test::ChildProcess> child_;
};

inline int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace ox::test::eip
