// Batch creation of UDT instances on the real server, over loopback.
//
// A fresh installation (login off) gets a UDT of 20 members with parameters;
// then one POST /api/udt-instances creates 5,000 instances of it (100,000
// member tags), after the same request as a dry run. The reference, in the
// same run, is a second fresh installation importing the same 100,000 tags
// as plain definitions in one POST /api/tags/import. Both requests validate
// every element, build every tag and write the tag definitions file once.
// OX_UDT_BENCH_INSTANCES sets the number of instances (default 5000, the
// most one request may carry).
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

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int kMembers = 20;

std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// The 20 members: 16 real values with the unit from a parameter, 2 integers
// computed from the base parameter, 2 texts naming the instance.
Json motor_udt() {
  Json members = Json::array();
  for (int i = 0; i < 16; ++i)
    members.push_back({{"name", fmt::format("Medida{:02}", i)}, {"datatype", "Float"}, {"eng_unit", "{Unid}"}});
  for (int i = 0; i < 2; ++i)
    members.push_back({{"name", fmt::format("Registro/R{}", i)}, {"datatype", "Int"}, {"value", fmt::format("{{Base+{}}}", i)}});
  for (int i = 0; i < 2; ++i)
    members.push_back({{"name", fmt::format("Info/T{}", i)}, {"datatype", "String"}, {"value", "{Instancia}"}});
  return {{"name", "Motor"},
          {"params", {{{"name", "Base"}, {"type", "number"}, {"default", 0}}, {{"name", "Unid"}, {"default", "A"}}}},
          {"members", members}};
}

std::string instance_path(int i) { return fmt::format("Planta/Linha{:02}/Motor{:05}", i % 50, i); }

// The plain definitions the instances' members amount to.
Json plain_tags(int instances) {
  Json defs = Json::array();
  for (int i = 0; i < instances; ++i) {
    const std::string p = instance_path(i);
    for (int m = 0; m < 16; ++m)
      defs.push_back({{"path", fmt::format("{}/Medida{:02}", p, m)}, {"kind", "memory"}, {"datatype", "Float"},
                      {"eng_unit", "A"}, {"value", nullptr}});
    for (int m = 0; m < 2; ++m)
      defs.push_back({{"path", fmt::format("{}/Registro/R{}", p, m)}, {"kind", "memory"}, {"datatype", "Int"},
                      {"value", i + m}});
    for (int m = 0; m < 2; ++m)
      defs.push_back({{"path", fmt::format("{}/Info/T{}", p, m)}, {"kind", "memory"}, {"datatype", "String"},
                      {"value", fmt::format("Motor{:05}", i)}});
  }
  return defs;
}

class Server {
 public:
  Server() {
    ox::bench::lay_out_installation(folder_.path());
    std::ofstream(folder_.path() / "config" / "server.json") << R"({"auth_enabled": false, "log_level": "WARNING"})";
    port_ = ox::bench::free_port();
    pid_ = ox::bench::start_installation(folder_.path(), port_);
    for (int i = 0; i < 400 && !up_; ++i) {
      up_ = run_capture("curl -s -o /dev/null -w '%{http_code}' " + base() + "/api/status") == "200";
      if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool up() const { return up_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Sends `body` and returns (status, milliseconds until the whole answer).
  std::pair<int, double> post(const std::string& route, const Json& body, const char* method = "POST") {
    const fs::path file = folder_.path() / "body.json";
    std::ofstream(file, std::ios::trunc) << body.dump();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string code =
        run_capture(fmt::format("curl -s -o {} -w '%{{http_code}}' -X {} -H 'Content-Type: application/json' "
                                "--data-binary @{} '{}{}'",
                                (folder_.path() / "answer.json").string(), method, file.string(), base(), route));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return {std::atoi(code.c_str()), ms};
  }
  std::string answer_head() {
    std::ifstream in(folder_.path() / "answer.json");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return s.substr(0, 300);
  }

 private:
  ox::bench::Folder folder_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool up_ = false;
};

}  // namespace

int main() {
  int instances = 5000;
  if (const char* s = std::getenv("OX_UDT_BENCH_INSTANCES")) instances = std::max(1, std::min(5000, std::atoi(s)));
  const int tags = instances * kMembers;

  Json batch = Json::array();
  for (int i = 0; i < instances; ++i)
    batch.push_back({{"path", instance_path(i)}, {"udt", "Motor"}, {"params", {{"Base", i}}}});

  double dry_ms = 0, create_ms = 0, import_ms = 0;
  {
    Server s;
    if (!s.up()) {
      std::printf("UDT batch create: the server did not start\n");
      return 1;
    }
    if (s.post("/api/udts/default", motor_udt()).first != 201) {
      std::printf("UDT batch create: the UDT was refused: %s\n", s.answer_head().c_str());
      return 1;
    }
    auto [dry_status, dry] = s.post("/api/udt-instances", Json{{"instances", batch}, {"dry_run", true}});
    auto [status, made] = s.post("/api/udt-instances", Json{{"instances", batch}});
    if (dry_status != 200 || status != 200) {
      std::printf("UDT batch create: refused (%d, %d): %s\n", dry_status, status, s.answer_head().c_str());
      return 1;
    }
    dry_ms = dry;
    create_ms = made;
  }
  {
    Server s;
    if (!s.up()) {
      std::printf("UDT batch create: the reference server did not start\n");
      return 1;
    }
    auto [status, ms] = s.post("/api/tags/import", Json{{"format", "json"}, {"content", plain_tags(instances)}});
    if (status != 200) {
      std::printf("UDT batch create: the reference import was refused (%d): %s\n", status, s.answer_head().c_str());
      return 1;
    }
    import_ms = ms;
  }
  std::printf("UDT batch create on the real server (login off, loopback, one request each):\n");
  std::printf("  POST /api/udt-instances  dry run   %5d instances x %d members  %9.1f ms\n", instances, kMembers,
              dry_ms);
  std::printf("  POST /api/udt-instances            %5d instances x %d members  %9.1f ms  (%.0f tags/s)\n",
              instances, kMembers, create_ms, tags / (create_ms / 1000.0));
  std::printf("  reference: POST /api/tags/import   %6d plain tags              %9.1f ms  (%.0f tags/s)\n", tags,
              import_ms, tags / (import_ms / 1000.0));
  std::printf("  instances / reference: %.2f\n", create_ms / import_ms);
  return 0;
}
