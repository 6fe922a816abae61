#pragma once
// The parts of the assembly that are services only through the app: stores
// whose start and stop are plain calls with threads behind them, the login
// sessions kept on disk, and loops that belong to no other service.
#include <functional>
#include <string>

#include "orvantix/async/asio.hpp"
#include "orvantix/async/service.hpp"

namespace ox {
class WorkerPool;
}

namespace ox::auth {
class AuthManager;
}

namespace ox::app {

// A store with a writer thread. Its start runs on the loop (it only opens
// files and starts the thread); `before_stop` runs on the loop too (a last
// record); the stop itself joins the thread and flushes, so it runs on a
// worker.
class ThreadedService final : public Service {
 public:
  ThreadedService(std::string name, WorkerPool& pool, std::function<void()> start,
                  std::function<void()> before_stop, std::function<void()> stop);

 private:
  asio::awaitable<void> on_start() override;
  asio::awaitable<void> on_stop() override;

  WorkerPool& pool_;
  std::function<void()> start_;
  std::function<void()> before_stop_;
  std::function<void()> stop_;
};

// The open login sessions: restored at start, written every 2 s while the
// server serves (on a worker, each save after the previous one), and saved a
// last time at stop, after the periodic save has ended.
class SessionKeeper final : public Service {
 public:
  static constexpr std::chrono::seconds KEEP_EVERY{2};

  SessionKeeper(auth::AuthManager& auth, WorkerPool& pool);

 private:
  asio::awaitable<void> on_start() override;
  asio::awaitable<void> on_stop() override;
  asio::awaitable<void> keep();

  auth::AuthManager& auth_;
  WorkerPool& pool_;
};

// Background loops that belong to no other service: each runs in the
// service's group from start to stop.
class BackgroundLoops final : public Service {
 public:
  using Body = std::function<asio::awaitable<void>()>;
  explicit BackgroundLoops(std::string name);
  // Before start: the loop `name` runs `body` while the service runs.
  void add(std::string name, Body body);

 private:
  asio::awaitable<void> on_start() override;
  asio::awaitable<void> on_stop() override;

  std::vector<std::pair<std::string, Body>> loops_;
};

}  // namespace ox::app
