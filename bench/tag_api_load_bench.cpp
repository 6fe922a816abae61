// Load on the tag API of the real server, over loopback with wrk.
//
// The built `orvantix` (beside this program) runs from a fresh installation
// root whose data folder holds 10,000 generated memory tags (login off).
// Then, one after the other:
//   POST /api/tags/write  one memory tag written with a changing value (each
//                         write also queues an audit record)
//   GET  /api/tags        the whole tag list (about 4 MB of JSON per answer)
//   GET  /api/tags?lite=true
// and prints requests/s and the 99th percentile of latency for each.
// OX_TAG_LOAD_SECONDS sets each run's length (default 10); OX_TAG_LOAD_TAGS
// the number of tags (default 10000).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "orvantix/base/json.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ox::Json;

bool have(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

using ox::bench::free_port;

struct WrkResult {
  double rps = 0;
  std::string latency;
  std::string non2xx;
  std::string raw;
};

WrkResult wrk(const std::string& args) {
  WrkResult r;
  r.raw = run_capture("wrk " + args + " --latency 2>&1");
  auto word_after = [&r](const std::string& label) -> std::string {
    auto at = r.raw.find(label);
    if (at == std::string::npos) return {};
    auto start = r.raw.find_first_not_of(" \t", at + label.size());
    auto end = r.raw.find_first_of(" \t\r\n", start);
    return start == std::string::npos ? std::string() : r.raw.substr(start, end - start);
  };
  std::string rps = word_after("Requests/sec:");
  if (!rps.empty()) r.rps = std::strtod(rps.c_str(), nullptr);
  r.latency = word_after(" 99%");
  r.non2xx = word_after("Non-2xx or 3xx responses:");
  return r;
}

// An installation root with the executable, its pages and the generated data.
void lay_out(const fs::path& root, int tags) {
  ox::bench::lay_out_installation(root);
  std::ofstream(root / "config" / "server.json") << R"({"auth_enabled": false, "log_level": "WARNING"})";
  Json defs = Json::array();
  for (int i = 0; i < tags; ++i) {
    defs.push_back(Json{{"path", "Linha" + std::to_string(i / 100) + "/Motor" + std::to_string(i)},
                        {"kind", "memory"},
                        {"datatype", "Float"},
                        {"value", i * 0.5},
                        {"description", "motor " + std::to_string(i) + " da linha " + std::to_string(i / 100)}});
  }
  std::ofstream(root / "data" / "tags.json") << defs.dump(2);
}

void tag_api_load() {
  if (!have("wrk")) {
    std::printf("tag API load: skipped (wrk is needed: scripts/install-deps --bench)\n");
    return;
  }
  int seconds = 10;
  if (const char* s = std::getenv("OX_TAG_LOAD_SECONDS")) seconds = std::max(1, std::atoi(s));
  int tags = 10000;
  if (const char* s = std::getenv("OX_TAG_LOAD_TAGS")) tags = std::max(1, std::atoi(s));

  ox::bench::Folder folder;
  const fs::path root = folder.path();
  lay_out(root, tags);
  const int port = free_port();
  pid_t server = ox::bench::start_installation(root, port);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  bool up = false;
  for (int i = 0; i < 400 && !up; ++i) {
    up = run_capture("curl -s -o /dev/null -w '%{http_code}' " + base + "/api/status") == "200";
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    std::printf("tag API load: the server did not start\n");
    return;
  }
  const std::string list_size = run_capture("curl -s -o /dev/null -w '%{size_download}' " + base + "/api/tags");

  const std::string d = " -d" + std::to_string(seconds) + "s ";
  // wrk stops with answers still being built: let the loop finish them
  // before the next run, so that no run measures the previous one's tail.
  auto settle = [&base] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    run_capture("curl -s -o /dev/null " + base + "/api/status");
  };

  // POST with a JSON body whose value changes with every request.
  const fs::path script = root / "write.lua";
  std::ofstream(script) << "local n = 0\n"
                           "wrk.method = \"POST\"\n"
                           "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                           "request = function()\n"
                           "  n = n + 1\n"
                           "  local body = '{\"path\": \"Linha1/Motor150\", \"value\": ' .. n .. '}'\n"
                           "  return wrk.format(nil, \"/api/tags/write\", nil, body)\n"
                           "end\n";
  WrkResult write = wrk("-t2 -c32" + d + "-s " + script.string() + " " + base);
  settle();
  WrkResult list = wrk("-t2 -c8" + d + base + "/api/tags");
  settle();
  WrkResult lite = wrk("-t2 -c8" + d + "'" + base + "/api/tags?lite=true'");

  ::kill(server, SIGTERM);
  int status = 0;
  ::waitpid(server, &status, 0);

  std::printf("tag API load on the real server (%d memory tags, login off, loopback, keep-alive, %ds each):\n",
              tags, seconds);
  std::printf("  GET  /api/tags            (%s bytes)  wrk -t2 -c8   %10.1f requests/s  p99 %s%s%s\n",
              list_size.c_str(), list.rps, list.latency.c_str(), list.non2xx.empty() ? "" : "  non-2xx ",
              list.non2xx.c_str());
  std::printf("  GET  /api/tags?lite=true               wrk -t2 -c8   %10.1f requests/s  p99 %s%s%s\n", lite.rps,
              lite.latency.c_str(), lite.non2xx.empty() ? "" : "  non-2xx ", lite.non2xx.c_str());
  std::printf("  POST /api/tags/write                   wrk -t2 -c32  %10.1f requests/s  p99 %s%s%s\n", write.rps,
              write.latency.c_str(), write.non2xx.empty() ? "" : "  non-2xx ", write.non2xx.c_str());
  if (list.rps == 0 || write.rps == 0 || !write.non2xx.empty() || !list.non2xx.empty()) {
    std::printf("wrk output:\n%s\n%s\n", list.raw.c_str(), write.raw.c_str());
  }
}

}  // namespace

int main() {
  tag_api_load();
  return 0;
}
