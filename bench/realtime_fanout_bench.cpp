// Fan-out load of the realtime hub: N WebSocket sessions, each subscribed to
// the same M tags, every tag updated once a second in the engine (spread
// evenly over the second), batching delay 100 ms. Reports the latency from
// the engine update (the row's timestamp) to the frame's arrival at the
// client (p50/p95/p99, ms), the CPU of the server's event-loop thread (% of
// one core) and the rows received per second.
//
// Scale with OX_FANOUT_SESSIONS (1000), OX_FANOUT_TAGS (1000) and
// OX_FANOUT_SECONDS (10, measured after 3 s of warm-up).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvantix/app/state.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/server.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/realtime/endpoint.hpp"
#include "orvantix/realtime/hub.hpp"
#include "orvantix/tags/engine.hpp"

namespace {

using namespace ox;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

std::int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

double thread_cpu_s(pthread_t t) {
  clockid_t cid;
  if (pthread_getcpuclockid(t, &cid) != 0) return 0;
  timespec ts{};
  clock_gettime(cid, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

constexpr int kBuckets = 10001;  // 1 ms each; the last one holds everything later

struct Client {
  std::vector<std::uint32_t> hist = std::vector<std::uint32_t>(kBuckets, 0);
  std::uint64_t rows = 0;
};

// The rows of an update frame are [id,value,"Good",ts]: the timestamp is the
// number after each "Good".
void scan_frame(std::string_view text, Client& c, std::int64_t now) {
  static constexpr std::string_view key = "\"Good\",";
  std::size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string_view::npos) {
    pos += key.size();
    std::int64_t ts = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
      ts = ts * 10 + (text[pos++] - '0');
    std::int64_t lat = now - ts;
    if (lat < 0) lat = 0;
    if (lat >= kBuckets) lat = kBuckets - 1;
    ++c.hist[static_cast<std::size_t>(lat)];
    ++c.rows;
  }
}

asio::awaitable<void> run_client(int port, const std::string& subscribe, Client& c,
                                 std::atomic<bool>& measuring, std::atomic<bool>& done,
                                 std::atomic<int>& ready) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  co_await sock.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
      asio::use_awaitable);
  ws::stream<tcp::socket> s(std::move(sock));
  s.read_message_max(64 * 1024 * 1024);
  co_await s.async_handshake("127.0.0.1", "/ws/tags", asio::use_awaitable);
  co_await s.async_write(asio::buffer(subscribe), asio::use_awaitable);
  beast::flat_buffer buf;
  int got = 0;
  while (!done.load(std::memory_order_relaxed)) {
    buf.clear();
    co_await s.async_read(buf, asio::use_awaitable);
    if (++got == 2) ready.fetch_add(1);  // "subscribed" and the first rows
    if (got <= 2 || !measuring.load(std::memory_order_relaxed)) continue;
    const auto data = buf.data();
    scan_frame(std::string_view(static_cast<const char*>(data.data()), data.size()), c, wall_ms());
  }
}

void BM_RealtimeFanout(benchmark::State& state) {
  const int sessions = env_int("OX_FANOUT_SESSIONS", 1000);
  const int ntags = env_int("OX_FANOUT_TAGS", 1000);
  const int seconds = env_int("OX_FANOUT_SECONDS", 10);
  log::root().set_level(log::WARNING);

  for (auto _ : state) {
    // --- the server: engine, users (login off), hub, /ws/tags ---------------
    asio::io_context loop;
    auto engine = std::make_unique<tags::TagEngine>(Json::parse(R"({"Normal": 1000})"));
    std::vector<tags::TagPtr> tag_list;
    Json paths = Json::array();
    for (int i = 0; i < ntags; ++i) {
      tag_list.push_back(engine->add_tag(
          Json{{"path", "T" + std::to_string(i)}, {"datatype", "Float"}, {"value", 0}}));
      paths.push_back("T" + std::to_string(i));
    }
    char tmpl[] = "/tmp/ox-fanout-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    auto users = std::make_unique<auth::AuthManager>(dir + "/users.json", false);
    auto hub = std::make_unique<realtime::RealtimeHub>(loop.get_executor(), *engine, 100);
    app::AppState st;
    st.engine = engine.get();
    st.auth = users.get();
    st.hub = hub.get();
    auto application = std::make_shared<http::Application>();
    realtime::add_ws_route(application->router(), st);
    http::ServerConfig cfg;
    cfg.app = application;
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    cfg.log_level = "warning";
    http::Server server(loop.get_executor(), cfg);
    std::promise<int> bound;
    auto bound_future = bound.get_future();
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          co_await server.startup();
          bound.set_value(server.port());
        },
        asio::detached);

    // The engine updates every tag once a second, spread evenly: tag i is
    // due at i/M of each second. Each tick performs the updates that are
    // due, so the rate stays M per second even when a tick comes late.
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> updates{0};
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          const auto start = std::chrono::steady_clock::now();
          const std::uint64_t m = tag_list.size();
          std::uint64_t count = 0;
          while (!done.load()) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto due = static_cast<std::uint64_t>(elapsed * static_cast<double>(m));
            for (; count < due; ++count)
              if (engine->update(tag_list[count % m], Json(static_cast<double>(count))))
                updates.fetch_add(1);
          }
        },
        asio::detached);
    std::thread server_thread([&] {
      auto guard = asio::make_work_guard(loop);
      loop.run();
    });
    const int port = bound_future.get();

    // --- the clients ----------------------------------------------------------
    asio::io_context clients_loop;
    std::vector<Client> clients(static_cast<std::size_t>(sessions));
    std::atomic<bool> measuring{false};
    std::atomic<int> ready{0};
    const std::string subscribe = json::dump_compact(Json{{"op", "subscribe"}, {"paths", paths}});
    for (auto& c : clients)
      asio::co_spawn(clients_loop, run_client(port, subscribe, c, measuring, done, ready),
                     asio::detached);
    std::vector<std::thread> client_threads;
    for (int i = 0; i < 3; ++i)
      client_threads.emplace_back([&] {
        auto guard = asio::make_work_guard(clients_loop);
        clients_loop.run();
      });
    while (ready.load() < sessions) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::seconds(3));

    // Rows the server handed to its sessions, read on the loop.
    auto sent_rows = [&] {
      std::promise<std::uint64_t> p;
      asio::post(loop, [&] {
        std::uint64_t n = 0;
        for (auto& [id, sp] : hub->sessions) n += sp->sent_updates;
        p.set_value(n);
      });
      return p.get_future().get();
    };
    auto clients_cpu = [&] {
      double c = 0;
      for (auto& t : client_threads) c += thread_cpu_s(t.native_handle());
      return c;
    };
    const std::uint64_t sent0 = sent_rows();
    const std::uint64_t updates0 = updates.load();
    const double ccpu0 = clients_cpu();
    const double cpu0 = thread_cpu_s(server_thread.native_handle());
    const auto t0 = std::chrono::steady_clock::now();
    measuring = true;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    measuring = false;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = thread_cpu_s(server_thread.native_handle()) - cpu0;
    const double ccpu = clients_cpu() - ccpu0;
    const std::uint64_t sent = sent_rows() - sent0;
    const std::uint64_t changes = updates.load() - updates0;
    done = true;

    std::vector<std::uint64_t> hist(kBuckets, 0);
    std::uint64_t rows = 0;
    for (auto& c : clients) {
      rows += c.rows;
      for (int i = 0; i < kBuckets; ++i)
        hist[static_cast<std::size_t>(i)] += c.hist[static_cast<std::size_t>(i)];
    }
    auto pct = [&](double p) {
      const auto want = static_cast<std::uint64_t>(p * static_cast<double>(rows));
      std::uint64_t seen = 0;
      for (int i = 0; i < kBuckets; ++i) {
        seen += hist[static_cast<std::size_t>(i)];
        if (seen > want) return static_cast<double>(i);
      }
      return static_cast<double>(kBuckets - 1);
    };
    state.counters["sessions"] = sessions;
    state.counters["tags"] = ntags;
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p95_ms"] = pct(0.95);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["loop_cpu_pct"] = 100.0 * cpu / wall;
    state.counters["rows_per_s"] = static_cast<double>(rows) / wall;
    state.counters["expected_rows_per_s"] = static_cast<double>(sessions) * ntags;
    state.counters["sent_rows_per_s"] = static_cast<double>(sent) / wall;
    state.counters["client_cpu_pct"] = 100.0 * ccpu / wall;
    state.counters["engine_updates_per_s"] = static_cast<double>(changes) / wall;

    std::cerr << "fanout: sessions=" << sessions << " tags=" << ntags << " p50=" << pct(0.50)
              << "ms p95=" << pct(0.95) << "ms p99=" << pct(0.99)
              << "ms loop_cpu=" << 100.0 * cpu / wall
              << "% rows/s=" << static_cast<double>(rows) / wall
              << " sent/s=" << static_cast<double>(sent) / wall
              << " clients_cpu=" << 100.0 * ccpu / wall
              << "% updates/s=" << static_cast<double>(changes) / wall << "\n";
    // The process ends right after: the loops stop and the service objects
    // are left to the exit rather than unwound under live connections.
    clients_loop.stop();
    for (auto& t : client_threads) t.join();
    loop.stop();
    server_thread.join();
    (void)hub.release();
    (void)engine.release();
    (void)users.release();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

BENCHMARK(BM_RealtimeFanout)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
