#include "orvantix/app/services.hpp"

#include "orvantix/async/blocking.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox::app {

ThreadedService::ThreadedService(std::string name, WorkerPool& pool, std::function<void()> start,
                                 std::function<void()> before_stop, std::function<void()> stop)
    : Service(std::move(name)),
      pool_(pool),
      start_(std::move(start)),
      before_stop_(std::move(before_stop)),
      stop_(std::move(stop)) {}

asio::awaitable<void> ThreadedService::on_start() {
  if (start_) start_();
  co_return;
}

asio::awaitable<void> ThreadedService::on_stop() {
  if (before_stop_) before_stop_();
  if (stop_) co_await run_blocking(pool_, stop_);
}

SessionKeeper::SessionKeeper(auth::AuthManager& auth, WorkerPool& pool)
    : Service("sessões"), auth_(auth), pool_(pool) {}

asio::awaitable<void> SessionKeeper::on_start() {
  if (!auth_.enabled()) {
    log::get("orvantix").warning("login desligado (auth_enabled): todo cliente deste Server age como administrador");
  }
  auth_.restore_sessions();
  task_group().spawn("sessions:keep", keep());
  co_return;
}

asio::awaitable<void> SessionKeeper::keep() {
  while (true) {
    co_await sleep_for(KEEP_EVERY);
    co_await auth_.save_sessions_async(pool_);
  }
}

asio::awaitable<void> SessionKeeper::on_stop() {
  // A save of the keeper still running on its worker ends before the final
  // save writes the file.
  co_await stop_tasks();
  co_await auth_.save_sessions_async(pool_);
}

BackgroundLoops::BackgroundLoops(std::string name) : Service(std::move(name)) {}

void BackgroundLoops::add(std::string name, Body body) { loops_.emplace_back(std::move(name), std::move(body)); }

asio::awaitable<void> BackgroundLoops::on_start() {
  for (const auto& [name, body] : loops_) task_group().spawn(name, body());
  co_return;
}

asio::awaitable<void> BackgroundLoops::on_stop() { co_return; }

}  // namespace ox::app
