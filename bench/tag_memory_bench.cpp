// Resident memory per memory tag of the real server: the server started idle
// with N memory tags (10,000, 100,000 and 250,000; OX_TAG_MEMORY_COUNTS to
// change), its resident memory once it answers, against the same server with
// no tags, measured in the same run. Goal: at most 1 KB per tag.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

bool answers(int port) {
  const std::string cmd =
      "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/api/status";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  char buf[16] = {0};
  const bool ok = std::fgets(buf, sizeof buf, p) != nullptr && std::string(buf) == "200";
  pclose(p);
  return ok;
}

// The server's resident memory (KB) once it answers, idle, with `tags`
// memory tags; -1 when it did not start.
long idle_rss_kb(int tags) {
  ox::bench::Folder folder;
  const fs::path root = folder.path();
  ox::bench::lay_out_installation(root);
  std::ofstream(root / "config" / "server.json") << R"({"auth_enabled": false, "log_level": "WARNING"})";
  {
    std::ofstream out(root / "data" / "tags.json");
    out << "[\n";
    for (int i = 0; i < tags; ++i) {
      Json def{{"path", "Linha" + std::to_string(i / 100) + "/Motor" + std::to_string(i)},
               {"kind", "memory"},
               {"datatype", "Float"},
               {"value", i * 0.5}};
      out << (i ? ",\n" : "") << def.dump();
    }
    out << "\n]\n";
  }
  const int port = ox::bench::free_port();
  const pid_t server = ox::bench::start_installation(root, port);
  bool up = false;
  for (int i = 0; i < 1200 && !up; ++i) {
    up = answers(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  long rss = -1;
  if (up) {
    // Let the start-up's short-lived work settle, and the idle server hand
    // the freed pages back (every 10 s), before reading.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    rss = ox::bench::rss_kb(server);
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return rss;
}

}  // namespace

int main() {
  std::vector<int> counts = {10000, 100000, 250000};
  if (const char* s = std::getenv("OX_TAG_MEMORY_COUNTS")) {
    counts.clear();
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');) counts.push_back(std::atoi(item.c_str()));
  }
  const long base = idle_rss_kb(0);
  std::printf("memory tags, resident memory of the idle server (reference: no tags, %ld KB)\n", base);
  for (int n : counts) {
    const long rss = idle_rss_kb(n);
    if (rss < 0 || base < 0) {
      std::printf("  %7d tags: the server did not start\n", n);
      continue;
    }
    const double per_tag = static_cast<double>(rss - base) * 1024.0 / n;
    std::printf("  %7d tags: %ld KB, %.0f bytes per tag (goal 1024: %.2fx)\n", n, rss, per_tag, per_tag / 1024.0);
  }
  return 0;
}
