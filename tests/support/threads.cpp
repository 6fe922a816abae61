#include "tests/support/threads.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

namespace ox::test {

int threads_named(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(t.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    n += comm == name;
  }
  return n;
}

int settled_threads_named(const std::string& name, int count, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int n = threads_named(name);
  while (n != count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = threads_named(name);
  }
  return n;
}

}  // namespace ox::test
