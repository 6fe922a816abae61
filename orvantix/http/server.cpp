#include "orvantix/http/server.hpp"

#include <cctype>
#include <csignal>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "orvantix/async/errors.hpp"
#include "orvantix/async/loop_run.hpp"
#include "orvantix/async/loop_thread.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/server_impl.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox::http {

namespace detail {

namespace ssl = asio::ssl;
using boost::system::error_code;

log::Logger& top_log() { return log::get("http.server"); }
log::Logger& error_log() { return log::get("http.server.error"); }
log::Logger& access_log() { return log::get("http.access"); }
log::Logger& loop_log() { return log::get("asio"); }

bool is_client_drop(const error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::eof || ec == boost::beast::http::error::end_of_stream ||
         ec == ssl::error::stream_truncated || ec == boost::beast::error::timeout ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_connected || is_cancellation(ec);
}

bool valid_header_text(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace detail

namespace {

std::string http_date_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  auto n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string lower_text(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// After the grace time of a stop, how long the cut connections and closes get
// to unwind.
constexpr std::chrono::seconds kForceLimit{5};

// serve() as the body of run()'s task: its error is handed to run(), which
// rethrows it, instead of being logged as a failed task.
asio::awaitable<void> serve_into(Server& server, std::exception_ptr& error, bool& done) {
  try {
    co_await server.serve();
  } catch (...) {
    error = std::current_exception();
  }
  done = true;
}

}  // namespace

// --- shared state -----------------------------------------------------------------

const std::string& Server::Impl::date() {
  std::time_t now = std::time(nullptr);
  if (now != date_second) {
    date_second = now;
    date_cache = http_date_now();
  }
  return date_cache;
}

// --- accepting --------------------------------------------------------------------------------

namespace {
constexpr std::chrono::seconds kAcceptFailureLogEvery{10};
}  // namespace

std::size_t Server::Impl::open_of(const std::string& client) const {
  auto it = open_by_client.find(client);
  return it == open_by_client.end() ? 0 : it->second;
}

asio::awaitable<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(detail::kTuple);
    if (ec) {
      if (is_cancellation(ec) || !acceptor->is_open()) co_return;
      // Out of descriptors and the like: pause instead of spinning, and say
      // so once in a while, not at every attempt.
      ++accept_failures;
      const auto now = std::chrono::steady_clock::now();
      if (!accept_failure_logged_at || now - *accept_failure_logged_at >= kAcceptFailureLogEvery) {
        accept_failure_logged_at = now;
        if (logs(log::ERROR))
          detail::error_log().error("falha ao aceitar conexão: {} ({} falhas até agora)", ec.message(),
                                    accept_failures);
      }
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(detail::kTuple);
      continue;
    }
    boost::system::error_code oec;
    sock.set_option(asio::ip::tcp::no_delay(true), oec);
    auto remote = sock.remote_endpoint(oec);
    std::string address;
    std::uint16_t port = 0;
    if (!oec) {
      auto addr = remote.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      }
      address = addr.to_string();
      port = remote.port();
    }
    if (stopping) {
      sock.close(oec);
      continue;
    }
    bool all_full = open >= cfg.max_connections;
    if (all_full && open_of(address) < cfg.max_connections_per_client && !idle_connections.empty()) {
      // The entry removes itself as it cuts its connection.
      const auto cut = idle_connections.front();
      cut();
      ++evicted;
      all_full = false;
    }
    if (all_full || open_of(address) >= cfg.max_connections_per_client) {
      // Accepted and closed at once: the backlog does not fill up with
      // clients left waiting, and the loop goes on accepting.
      sock.close(oec);
      note_refused(address, all_full);
      continue;
    }
    std::string name = fmt::format("http {}:{}", address, port);
    if (tls) {
      tasks->spawn(std::move(name), detail::tls_session(self, std::move(sock), *tls, std::move(address), port),
                   StopMode::ask_first);
    } else {
      tasks->spawn(std::move(name), detail::plain_session(self, std::move(sock), std::move(address), port),
                   StopMode::ask_first);
    }
  }
}

void Server::Impl::note_refused(const std::string& address, bool all_full) {
  ++refused;
  const auto now = std::chrono::steady_clock::now();
  if (refused_logged_at && now - *refused_logged_at < std::chrono::seconds(1)) return;
  refused_logged_at = now;
  if (logs(log::WARNING)) {
    if (all_full) {
      detail::error_log().warning(
          "limite de {} conexões abertas atingido: conexão de {} fechada ({} recusadas até agora)",
          cfg.max_connections, address, refused);
    } else {
      detail::error_log().warning(
          "limite de {} conexões abertas por cliente atingido: conexão de {} fechada ({} recusadas até agora)",
          cfg.max_connections_per_client, address, refused);
    }
  }
}

// --- Server ------------------------------------------------------------------------------------

Server::Server(Executor ex, ServerConfig config) : impl_(std::make_shared<Impl>(std::move(ex), std::move(config))) {
  if (!impl_->cfg.app) throw std::invalid_argument("ServerConfig.app is required");
  int level = log::level_from_name(impl_->cfg.log_level);
  impl_->min_level = level < 0 ? log::INFO : level;
}

Server::~Server() {
  impl_->signals.reset();
  impl_->close_acceptor();
  impl_->stopping = true;
  impl_->force_all();
}

const ServerConfig& Server::config() const { return impl_->cfg; }
Executor Server::executor() const { return impl_->ex; }
int Server::port() const { return impl_->bound_port ? impl_->bound_port : impl_->cfg.port; }
std::size_t Server::connections() const { return impl_->open; }
std::uint64_t Server::refused_connections() const { return impl_->refused; }
bool Server::started() const { return impl_->started; }
bool Server::should_exit() const { return impl_->should_exit; }
void Server::set_should_exit(bool value) { impl_->set_should_exit(value); }

void Server::set_force_exit() {
  impl_->force_exit = true;
  impl_->set_should_exit(true);
  if (impl_->stopping) impl_->force_all();
}

asio::awaitable<void> Server::startup() {
  Impl& s = *impl_;
  const ServerConfig& cfg = s.cfg;
  // A peer that vanishes mid-write must cost an error code, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  if (!cfg.ssl_certfile.empty() || !cfg.ssl_keyfile.empty()) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    try {
      using ctx_t = asio::ssl::context;
      ctx->set_options(ctx_t::default_workarounds | ctx_t::no_sslv2 | ctx_t::no_sslv3 | ctx_t::no_tlsv1 |
                       ctx_t::no_tlsv1_1 | ctx_t::single_dh_use);
      ctx->use_certificate_chain_file(cfg.ssl_certfile);
      ctx->use_private_key_file(cfg.ssl_keyfile, asio::ssl::context::pem);
    } catch (const boost::system::system_error& e) {
      std::string msg = fmt::format("TLS: não foi possível usar {} e {}: {}", cfg.ssl_certfile, cfg.ssl_keyfile,
                                    e.code().message());
      if (s.logs(log::ERROR)) detail::error_log().error("{}", msg);
      throw ServerExit(1, msg);
    }
    s.tls = std::move(ctx);
  }

  if (cfg.lifespan) {
    std::exception_ptr ep;
    try {
      co_await cfg.app->run_startup();
      s.lifespan_started = true;
    } catch (...) {
      ep = std::current_exception();
    }
    if (ep) {
      if (is_cancellation(ep)) std::rethrow_exception(ep);
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        detail::error_log().exception(e, "a partida da aplicação falhou: encerrando");
      } catch (...) {
        detail::error_log().error("a partida da aplicação falhou: encerrando");
      }
      s.startup_failed = true;
      s.set_should_exit(true);
      co_return;
    }
  }

  std::string bind_error;
  try {
    asio::ip::address addr;
    boost::system::error_code aec;
    addr = asio::ip::make_address(cfg.host, aec);
    if (aec) {
      asio::ip::tcp::resolver resolver(s.ex);
      auto [rec, results] = co_await resolver.async_resolve(cfg.host, std::to_string(cfg.port), detail::kTuple);
      if (rec) throw boost::system::system_error(rec);
      if (results.empty()) throw boost::system::system_error(asio::error::host_not_found);
      addr = results.begin()->endpoint().address();
    }
    if (cfg.port < 0 || cfg.port > 65535) throw boost::system::system_error(asio::error::invalid_argument);
    asio::ip::tcp::endpoint ep(addr, static_cast<std::uint16_t>(cfg.port));
    auto acc = std::make_unique<asio::ip::tcp::acceptor>(s.ex);
    acc->open(ep.protocol());
    acc->set_option(asio::socket_base::reuse_address(true));
    acc->bind(ep);
    acc->listen(asio::socket_base::max_listen_connections);
    s.bound_port = acc->local_endpoint().port();
    s.acceptor = std::move(acc);
  } catch (const boost::system::system_error& e) {
    bind_error = fmt::format("[Errno {}] error while attempting to bind on address ('{}', {}): {}", e.code().value(),
                             cfg.host, cfg.port, lower_text(e.code().message()));
  }
  if (!bind_error.empty()) {
    if (s.logs(log::ERROR)) detail::error_log().error("{}", bind_error);
    if (s.lifespan_started) {
      // The services started for this server stop again before it gives up.
      s.lifespan_started = false;
      co_await cfg.app->run_shutdown();
    }
    throw ServerExit(1, bind_error);
  }

  if (!s.tasks) s.tasks = std::make_unique<TaskGroup>(s.ex, "http");
  if (!s.ws_closes) s.ws_closes = std::make_unique<TaskGroup>(s.ex, "http-ws");
  s.accept_task = s.tasks->spawn("http-accept", s.accept_loop());
  s.started = true;
  if (s.logs(log::INFO)) {
    detail::top_log().info("servindo em {}://{}:{}", s.tls ? "https" : "http", cfg.host, s.bound_port);
  }
}

asio::awaitable<void> Server::shutdown() {
  Impl& s = *impl_;
  if (s.shut_down) co_return;
  s.shut_down = true;
  s.stopping = true;
  s.close_acceptor();
  std::exception_ptr ep;
  try {
    co_await s.accept_task.wait();
    if (s.force_exit) s.force_all();
    if (s.tasks) {
      // Every session is asked first: an idle keep-alive connection closes
      // now, a busy one after its answer, a WebSocket is sent 1012 and ends
      // with its handler. Whatever is left after the grace time is cut.
      co_await s.tasks->stop(s.cfg.graceful_timeout, kForceLimit);
      if (s.forced > 0 && s.logs(log::WARNING)) {
        detail::error_log().warning("{} conexão(ões) ainda abertas ao parar: encerradas", s.forced);
      }
      // The sessions are over and their sockets closed: a close still
      // waiting for its peer ends at once.
      co_await s.ws_closes->stop(kForceLimit);
    }
  } catch (...) {
    ep = std::current_exception();
  }
  if (ep) {
    // Whatever ended the wait (a cancellation above all), nothing stays open.
    s.force_all();
    if (is_cancellation(ep)) std::rethrow_exception(ep);
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      detail::error_log().exception(e, "erro ao fechar as conexões");
    }
  }
  if (s.cfg.lifespan && s.lifespan_started) {
    s.lifespan_started = false;
    co_await s.cfg.app->run_shutdown();
  }
  s.started = false;
}

asio::awaitable<void> Server::serve() {
  auto scope = capture_signals();
  std::exception_ptr ep;
  try {
    co_await startup();
    if (impl_->startup_failed) co_return;
    co_await impl_->exit_event.wait();
    co_await shutdown();
  } catch (...) {
    ep = std::current_exception();
  }
  if (ep) {
    impl_->stopping = true;
    impl_->started = false;
    impl_->close_acceptor();
    impl_->force_all();
    // A start that failed after the services started (a failing on_started
    // of a derived server, say) still stops them before the error goes on.
    if (impl_->lifespan_started && !is_cancellation(ep)) {
      impl_->lifespan_started = false;
      std::exception_ptr stop_error;
      try {
        co_await impl_->cfg.app->run_shutdown();
      } catch (...) {
        stop_error = std::current_exception();
      }
      if (stop_error) {
        try {
          std::rethrow_exception(stop_error);
        } catch (const std::exception& e) {
          detail::error_log().exception(e, "erro ao parar a aplicação");
        } catch (...) {
          detail::error_log().error("erro ao parar a aplicação: exceção desconhecida");
        }
      }
    }
    std::rethrow_exception(ep);
  }
}

void Server::run(asio::io_context& loop) {
  std::exception_ptr error;
  bool done = false;
  TaskGroup runner(loop.get_executor(), "http-run");
  runner.spawn("serve", serve_into(*this, error, done));
  loop.restart();
  LoopThread running(loop);
  while (!done && loop.run_one() > 0) {
  }
  if (!done) throw std::runtime_error("event loop stopped before the server did");
  // What the stop left queued (closes, cancelled tasks unwinding) runs now,
  // while the services it touches still exist; the loop is not abandoned
  // with it. Work that never ends (a timer of someone who was not stopped)
  // does not hold the process: after the limit the loop is stopped.
  if (!drain_loop(loop, impl_->cfg.drain_limit)) loop.stop();
  if (error) std::rethrow_exception(error);
}

namespace {
struct SignalGuard : SignalScope {
  std::weak_ptr<Server::Impl> impl;
  ~SignalGuard() override {
    if (auto s = impl.lock()) s->signals.reset();
  }
};
}  // namespace

namespace {
void arm_signals(const std::weak_ptr<Server::Impl>& weak) {
  auto impl = weak.lock();
  if (!impl || !impl->signals) return;
  impl->signals->async_wait([weak](const boost::system::error_code& ec, int) {
    auto s = weak.lock();
    if (ec || !s || !s->signals) return;
    // A second stop signal cuts the connections instead of waiting for them.
    if (s->should_exit) {
      s->force_exit = true;
      if (s->stopping) s->force_all();
    }
    s->set_should_exit(true);
    arm_signals(weak);
  });
}
}  // namespace

void Server::install_signal_handlers() {
  impl_->signals = std::make_unique<asio::signal_set>(impl_->ex, SIGINT, SIGTERM);
  arm_signals(impl_);
}

std::unique_ptr<SignalScope> Server::capture_signals() {
  install_signal_handlers();
  auto g = std::make_unique<SignalGuard>();
  g->impl = impl_;
  return g;
}

}  // namespace ox::http
