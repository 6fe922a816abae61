// An authenticated tag read on the real server while clients that have not
// logged in flood the login with long user names.
//
// The built `orvantix` (beside this program) runs from a fresh installation
// root with login on and 100 memory tags. The first administrator is made
// through the set-up page and logs in. Then:
//   (a) idle:  GET /api/tags/<one tag> with the session, one after the other;
//   (b) flood: the same reads while 2,000 logins with 10 KB user names (and
//       a few with 1 MB names) are fired by many concurrent clients, each
//       login on its own connection.
// Prints p50/p99 of (b) as a ratio to (a), the answers the flood got, and
// the server's resident memory before and after the flood.
// The flood runs twice with new names (OX_LOGIN_FLOOD_ROUNDS), so that
// memory that a round leaves behind shows as growth in the next.
// OX_LOGIN_FLOOD_COUNT (default 2000), OX_LOGIN_FLOOD_BIG (1 MB names,
// default 20), OX_LOGIN_FLOOD_SHORT (default 500) and OX_LOGIN_FLOOD_CLIENTS (concurrent flood clients, default
// 128) change the load.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "orvantix/base/json.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ox::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* kAdmin = "admin";
constexpr const char* kAdminPassword = "Admin#1234";
constexpr const char* kTag = "Linha0/Motor7";

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::max(0, std::atoi(v)) : fallback;
}

using ox::bench::free_port;

struct Answer {
  int status = 0;  // 0: the connection failed or closed before an answer
  std::string body;
};

// One request on its own connection ("Connection: close"), read to the end.
Answer http(int port, const std::string& method, const std::string& target, const std::string& body = {},
            const std::string& token = {}) {
  Answer out;
  try {
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    timeval tv{30, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.empty()) req += "x-ox-session: " + token + "\r\n";
    if (!body.empty() || method == "POST")
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    boost::system::error_code ec;
    asio::write(sock, std::vector<asio::const_buffer>{asio::buffer(req), asio::buffer(body)}, ec);
    // A server that refuses a body may answer before reading it all: the
    // answer is still read below.
    std::string raw;
    char buf[16384];
    for (;;) {
      std::size_t n = sock.read_some(asio::buffer(buf), ec);
      raw.append(buf, n);
      if (ec) break;
    }
    if (raw.rfind("HTTP/1.", 0) == 0 && raw.size() > 12) out.status = std::atoi(raw.c_str() + 9);
    if (auto at = raw.find("\r\n\r\n"); at != std::string::npos) out.body = raw.substr(at + 4);
  } catch (const std::exception&) {
    out.status = 0;
  }
  return out;
}

// An installation root with the executable, its pages and 100 memory tags;
// login on.
void lay_out(const fs::path& root) {
  ox::bench::lay_out_installation(root);
  std::ofstream(root / "config" / "server.json") << R"({"auth_enabled": true, "log_level": "WARNING"})";
  Json defs = Json::array();
  for (int i = 0; i < 100; ++i)
    defs.push_back(Json{{"path", "Linha" + std::to_string(i / 10) + "/Motor" + std::to_string(i)},
                        {"kind", "memory"},
                        {"datatype", "Float"},
                        {"value", i * 0.5}});
  std::ofstream(root / "data" / "tags.json") << defs.dump(2);
}

using ox::bench::rss_kb;

struct Percentiles {
  double p50 = 0, p99 = 0;
  std::size_t n = 0;
};

Percentiles percentiles(std::vector<double> v) {
  Percentiles p;
  p.n = v.size();
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  p.p50 = v[v.size() / 2];
  p.p99 = v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * 0.99))];
  return p;
}

// One authenticated tag read; its latency in ms, or nullopt when it failed.
std::optional<double> timed_read(int port, const std::string& token) {
  const auto t0 = Clock::now();
  Answer a = http(port, "GET", std::string("/api/tags/") + kTag, {}, token);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (a.status != 200) return std::nullopt;
  return ms;
}

void login_flood() {
  ::signal(SIGPIPE, SIG_IGN);
  const int count = env_int("OX_LOGIN_FLOOD_COUNT", 2000);
  const int big = env_int("OX_LOGIN_FLOOD_BIG", 20);
  const int shorts = env_int("OX_LOGIN_FLOOD_SHORT", 500);
  const int rounds = std::max(1, env_int("OX_LOGIN_FLOOD_ROUNDS", 2));
  const int clients = std::max(1, env_int("OX_LOGIN_FLOOD_CLIENTS", 128));

  ox::bench::Folder folder;
  const fs::path root = folder.path();
  lay_out(root);
  const int port = free_port();
  pid_t server = ox::bench::start_installation(root, port);
  auto stop_server = [&] {
    ::kill(server, SIGTERM);
    int status = 0;
    ::waitpid(server, &status, 0);
  };
  bool up = false;
  for (int i = 0; i < 400 && !up; ++i) {
    up = http(port, "GET", "/api/auth/state").status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    std::ifstream log(root / "output.txt");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    std::printf("login flood: the server did not start\n%s\n", text.substr(0, 2000).c_str());
    return;
  }

  // The first administrator, from this computer, then its session.
  const Json cred{{"username", kAdmin}, {"password", kAdminPassword}};
  Answer setup = http(port, "POST", "/api/auth/setup", cred.dump());
  Json login_body = cred;
  login_body["separate"] = true;
  Answer login = http(port, "POST", "/api/auth/login", login_body.dump());
  std::string token;
  try {
    token = ox::json::parse(login.body).value("token", "");
  } catch (const std::exception&) {
  }
  if (token.empty() || !timed_read(port, token)) {
    std::printf("login flood: no session (set-up %d, login %d: %s)\n", setup.status, login.status,
                login.body.substr(0, 200).c_str());
    stop_server();
    return;
  }

  // (a) idle.
  for (int i = 0; i < 50; ++i) timed_read(port, token);
  std::vector<double> idle;
  for (int i = 0; i < 1000; ++i)
    if (auto ms = timed_read(port, token)) idle.push_back(*ms);
  const long rss_before = rss_kb(server);

  // (b) the same reads while the flood runs. Every flood name is another
  // one, as a client guessing names would send; the short ones are within
  // the name cap and cost a password derivation each.
  enum Kind : char { k10k, k1m, kShort };
  std::vector<char> kinds;
  kinds.insert(kinds.end(), count, k10k);
  kinds.insert(kinds.end(), big, k1m);
  kinds.insert(kinds.end(), shorts, kShort);
  std::shuffle(kinds.begin(), kinds.end(), std::mt19937(7));
  auto body_of = [](Kind kind, int i) {
    std::string name = "intruso" + std::to_string(i);
    if (kind != kShort) name.resize(kind == k1m ? 1024 * 1024 : 10 * 1024, 'u');
    return Json{{"username", std::move(name)}, {"password", "x"}}.dump();
  };
  const int total = static_cast<int>(kinds.size());
  auto show = [](const std::map<int, int>& counts) {
    std::string s;
    for (const auto& [status, n] : counts)
      s += (s.empty() ? "" : ", ") + (status == 0 ? std::string("no answer") : std::to_string(status)) + ": " +
           std::to_string(n);
    return s.empty() ? std::string("none") : s;
  };
  std::printf("login flood on the real server (login on, loopback, one connection per request):\n");
  std::printf("  each round: %d logins with 10 KB names, %d with 1 MB names, %d with short unknown names,\n"
              "  %d clients; every name is new\n",
              count, big, shorts, clients);

  // Two rounds with new names: what the first leaves behind must not grow
  // again with the second.
  std::vector<double> flood_ms;
  int read_failures = 0;
  std::vector<long> rss_after;
  for (int round = 0; round < rounds; ++round) {
    std::atomic<int> next{0};
    std::atomic<bool> flooding{true};
    std::mutex m;
    std::map<int, int> answers[3];
    const auto flood_start = Clock::now();
    std::thread reader([&] {
      while (flooding.load()) {
        if (auto ms = timed_read(port, token)) flood_ms.push_back(*ms);
        else ++read_failures;
      }
    });
    std::vector<std::thread> senders;
    for (int c = 0; c < clients; ++c) {
      senders.emplace_back([&] {
        for (int i = next++; i < total; i = next++) {
          const Kind kind = static_cast<Kind>(kinds[i]);
          Answer a = http(port, "POST", "/api/auth/login", body_of(kind, round * total + i));
          std::lock_guard l(m);
          ++answers[kind][a.status];
        }
      });
    }
    for (auto& t : senders) t.join();
    const double flood_s = std::chrono::duration<double>(Clock::now() - flood_start).count();
    flooding = false;
    reader.join();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss_after.push_back(rss_kb(server));
    std::printf("  round %d: %.1f s; RSS after it %ld KB\n", round + 1, flood_s, rss_after.back());
    std::printf("    10 KB names answered    %s\n", show(answers[k10k]).c_str());
    std::printf("    1 MB names answered     %s\n", show(answers[k1m]).c_str());
    std::printf("    short names answered    %s\n", show(answers[kShort]).c_str());
  }
  const long hwm = rss_kb(server, "VmHWM:");
  // The administrator still gets in.
  Answer after = http(port, "POST", "/api/auth/login", login_body.dump());
  stop_server();

  const Percentiles a = percentiles(idle);
  const Percentiles b = percentiles(flood_ms);
  std::printf("  GET /api/tags/%s with a session:\n", kTag);
  std::printf("    (a) idle    n=%zu  p50 %.3f ms  p99 %.3f ms\n", a.n, a.p50, a.p99);
  std::printf("    (b) flood   n=%zu  p50 %.3f ms  p99 %.3f ms  (failed reads: %d)\n", b.n, b.p50, b.p99,
              read_failures);
  if (a.n && b.n && a.p50 > 0 && a.p99 > 0)
    std::printf("    ratio b/a   p50 %.2fx  p99 %.2fx\n", b.p50 / a.p50, b.p99 / a.p99);
  std::printf("  server RSS: before the flood %ld KB, after round 1 %ld KB, after round %d %ld KB (peak %ld KB)\n",
              rss_before, rss_after.empty() ? -1L : rss_after.front(), rounds,
              rss_after.empty() ? -1L : rss_after.back(), hwm);
  std::printf("  administrator login after the flood: %d\n", after.status);
}

}  // namespace

int main() {
  login_flood();
  return 0;
}
