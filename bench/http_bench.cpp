// HTTP layer benchmarks.
//
// 1. In-process (Google Benchmark): one request through the route table and a
//    chain of ten pass-through layers, without sockets.
// 2. Over loopback, when wrk and nginx are installed: a small JSON route of
//    this server under wrk (keep-alive, 64 connections), and in the same run
//    nginx (one worker, like our one event-loop thread) serving a static file
//    of the same size. Both requests/s are printed.
//    OX_HTTP_BENCH_SECONDS sets each wrk run's length (default 5).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "orvantix/http/application.hpp"
#include "orvantix/http/server.hpp"
#include "orvantix/base/json.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ox::Json;
using ox::http::Application;
using ox::http::Request;
using ox::http::Response;

std::shared_ptr<Application> bench_app() {
  auto app = std::make_shared<Application>();
  app->router().get("/api/tags/read", [](Request&) -> asio::awaitable<Response> {
    co_return Response::json(Json::array());
  });
  app->router().get("/api/tags/{path:path}", [](Request&) -> asio::awaitable<Response> {
    co_return Response::json(Json::object());
  });
  for (int i = 0; i < 30; ++i) {
    app->router().get("/api/other" + std::to_string(i) + "/{name}", [](Request&) -> asio::awaitable<Response> {
      co_return Response();
    });
  }
  app->router().get("/api/bench", [](Request&) -> asio::awaitable<Response> {
    co_return Response::json(Json{{"ok", true}, {"path", "[default]Linha1/Motor1"}, {"value", 42.5},
                                  {"quality", "Good"}, {"t", 1717164187042}});
  });
  for (int i = 0; i < 10; ++i) {
    app->use([](Request& req, ox::http::Next next) -> asio::awaitable<Response> { co_return co_await next(req); });
  }
  return app;
}

void BM_DispatchThroughLayers(benchmark::State& state) {
  auto app = bench_app();
  asio::io_context ioc;
  for (auto _ : state) {
    Request req;
    req.set_method("GET");
    req.set_target("/api/bench?sid=abc");
    req.headers().add("host", "127.0.0.1");
    int status = 0;
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { status = (co_await app->handle(req)).status(); },
        [](std::exception_ptr ep) {
          if (ep) std::rethrow_exception(ep);
        });
    ioc.restart();
    ioc.run();
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchThroughLayers);

// --- loopback load ------------------------------------------------------------------------------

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

struct WrkResult {
  double rps = 0;
  std::string latency;
  std::string raw;
};

WrkResult wrk(const std::string& url, int seconds) {
  WrkResult r;
  r.raw = run_capture("wrk -t2 -c64 -d" + std::to_string(seconds) + "s --latency " + url + " 2>&1");
  // "Requests/sec:  12345.67" and, in the latency distribution, "99%  1.23ms".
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
  return r;
}

int free_port() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

void loopback_load() {
  if (!have("wrk") || !have("nginx")) {
    std::printf("http load: skipped (wrk and nginx are needed: scripts/install-deps)\n");
    return;
  }
  int seconds = 5;
  if (const char* s = std::getenv("OX_HTTP_BENCH_SECONDS")) seconds = std::max(1, std::atoi(s));

  // Our server on its own event-loop thread.
  asio::io_context ioc;
  ox::http::ServerConfig cfg;
  cfg.app = bench_app();
  cfg.host = "127.0.0.1";
  cfg.port = 0;
  cfg.log_level = "warning";
  cfg.lifespan = false;
  ox::http::Server server(ioc.get_executor(), cfg);
  std::promise<void> up;
  asio::co_spawn(ioc, server.startup(), [&up](std::exception_ptr ep) {
    if (ep) {
      up.set_exception(ep);
    } else {
      up.set_value();
    }
  });
  std::thread loop([&] {
    auto guard = asio::make_work_guard(ioc);
    ioc.run();
  });
  up.get_future().get();
  std::string body = ox::json::dump_compact(
      Json{{"ok", true}, {"path", "[default]Linha1/Motor1"}, {"value", 42.5}, {"quality", "Good"}, {"t", 1717164187042}});

  // nginx with one worker, a static file of the same size.
  fs::path dir = fs::temp_directory_path() / ("ox-http-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "www");
  fs::create_directories(dir / "logs");
  {
    std::ofstream(dir / "www/bench.json", std::ios::binary) << body;
  }
  int nginx_port = free_port();
  {
    std::ofstream conf(dir / "nginx.conf");
    conf << "worker_processes 1;\n"
         << "daemon off;\n"
         << "pid " << (dir / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "logs/error.log").string() << " warn;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  client_body_temp_path " << dir.string() << ";\n"
         << "  proxy_temp_path " << dir.string() << ";\n"
         << "  fastcgi_temp_path " << dir.string() << ";\n"
         << "  uwsgi_temp_path " << dir.string() << ";\n"
         << "  scgi_temp_path " << dir.string() << ";\n"
         << "  keepalive_requests 1000000;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << nginx_port << ";\n"
         << "    location / { root " << (dir / "www").string() << "; default_type application/json; }\n"
         << "  }\n"
         << "}\n";
  }
  pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execlp("nginx", "nginx", "-q", "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(), nullptr);
    std::_Exit(127);
  }
  for (int i = 0; i < 100; ++i) {
    if (run_capture("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(nginx_port) +
                    "/bench.json") == "200") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::string ours_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/bench";
  std::string nginx_url = "http://127.0.0.1:" + std::to_string(nginx_port) + "/bench.json";
  WrkResult ours = wrk(ours_url, seconds);
  WrkResult theirs = wrk(nginx_url, seconds);

  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  std::promise<void> down;
  asio::co_spawn(ioc, server.shutdown(), [&down](std::exception_ptr) { down.set_value(); });
  down.get_future().get();
  ioc.stop();
  loop.join();
  std::error_code ec;
  fs::remove_all(dir, ec);

  std::printf("http load (wrk -t2 -c64 -d%ds, keep-alive, %zu-byte JSON body):\n", seconds, body.size());
  std::printf("  orvantix  GET /api/bench      %10.0f requests/s  p99 %s\n", ours.rps, ours.latency.c_str());
  std::printf("  nginx     GET /bench.json     %10.0f requests/s  p99 %s  (1 worker, static file)\n", theirs.rps,
              theirs.latency.c_str());
  if (ours.rps == 0 || theirs.rps == 0) {
    std::printf("wrk output:\n%s\n%s\n", ours.raw.c_str(), theirs.raw.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  loopback_load();
  return 0;
}
