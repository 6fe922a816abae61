// Cost of one WebSocket `subscribe` as the number of paths grows: a session
// subscribes to N distinct existing tags in one message (the reply objects
// `ids`, plus the rows), and, in a second series, to N paths that name no tag
// (the `errors` object). Reported per path, as the ratio of the cost at the
// large size against the cost at a tenth of it, measured in the same run:
// about 1 when the work grows with the paths, about 10 when it is quadratic.
//
// Scale with OX_SUBSCRIBE_PATHS (40000; the small size is a tenth of it) and
// OX_SUBSCRIBE_ROUNDS (5, the best round is kept).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "orvantix/base/json.hpp"
#include "orvantix/http/websocket.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/realtime/hub.hpp"
#include "orvantix/tags/engine.hpp"

namespace {

using namespace ox;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

// Takes every frame at once and keeps only their total size.
class SinkConnection final : public http::WebSocket::Impl {
 public:
  asio::awaitable<void> accept() override { co_return; }
  asio::awaitable<void> send(std::string data, bool) override {
    bytes += data.size();
    co_return;
  }
  asio::awaitable<std::optional<http::WebSocket::Message>> receive() override {
    co_return std::nullopt;
  }
  asio::awaitable<void> close(int, std::string) override { co_return; }
  bool is_open() const override { return true; }
  bool accepted() const override { return true; }
  int close_code() const override { return 0; }
  std::size_t queued() const override { return 0; }
  std::size_t bytes = 0;
};

// Seconds for one subscribe of `paths` on a fresh session.
asio::awaitable<double> one_subscribe(realtime::RealtimeHub& hub, const Json& paths) {
  auto conn = std::make_shared<SinkConnection>();
  auto s = std::make_shared<realtime::Session>(std::make_shared<http::WebSocket>(conn));
  hub.open(s);
  Json msg{{"op", "subscribe"}, {"req", 1}, {"paths", paths}};
  const auto t0 = std::chrono::steady_clock::now();
  co_await hub.handle(s, std::move(msg));
  const auto t1 = std::chrono::steady_clock::now();
  hub.close(s);
  co_return std::chrono::duration<double>(t1 - t0).count();
}

asio::awaitable<double> best_of(realtime::RealtimeHub& hub, const Json& paths, int rounds) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) best = std::min(best, co_await one_subscribe(hub, paths));
  co_return best;
}

Json path_list(const char* prefix, int n) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

asio::awaitable<void> run(tags::TagEngine& engine, int large, int rounds) {
  realtime::RealtimeHub hub(co_await asio::this_coro::executor, engine, 0);
  const int small = large / 10;
  struct Series {
    const char* what;
    const char* prefix;
  };
  for (const Series s : {Series{"existing tags (ids)", "t"}, Series{"unknown paths (errors)", "x"}}) {
    const double t_small = co_await best_of(hub, path_list(s.prefix, small), rounds);
    const double t_large = co_await best_of(hub, path_list(s.prefix, large), rounds);
    const double ratio = (t_large / large) / (t_small / small);
    std::cout << s.what << ": " << small << " paths " << t_small * 1e3 << " ms, " << large
              << " paths " << t_large * 1e3 << " ms; per-path cost ratio " << ratio << "\n";
  }
  co_await hub.stop();
}

}  // namespace

int main() {
  log::root().set_level(log::WARNING);
  const int large = env_int("OX_SUBSCRIBE_PATHS", 40000);
  const int rounds = env_int("OX_SUBSCRIBE_ROUNDS", 5);
  tags::TagEngine engine(Json::parse(R"({"Normal": 1000})"));
  for (int i = 0; i < large; ++i)
    engine.add_tag(Json{{"path", "t" + std::to_string(i)}, {"datatype", "Float"}, {"value", i}});
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, run(engine, large, rounds), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return 0;
}
