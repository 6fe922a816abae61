#pragma once
// Private to the HTTP server: the state a Server shares with its connections,
// and the pieces server.cpp and the per-stream session files have in common.
// The sessions for plain and TLS streams are compiled in files of their own
// (session_plain.cpp, session_tls.cpp) so that the two heaviest instantiations
// in the tree build in parallel; this header is what ties them together, and
// it stays free of Beast so that server.cpp compiles quickly.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "orvantix/async/errors.hpp"
#include "orvantix/async/sync.hpp"
#include "orvantix/async/task.hpp"
#include "orvantix/http/server.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox::http::detail {

// Expected failures come back as error codes instead of exceptions.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

log::Logger& top_log();
log::Logger& error_log();
log::Logger& access_log();
log::Logger& loop_log();

// A client that went away: nothing to report beyond a debug line.
bool is_client_drop(const boost::system::error_code& ec);
bool valid_header_text(std::string_view s);

}  // namespace ox::http::detail

namespace ox::http {

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Executor e, ServerConfig c) : ex(std::move(e)), cfg(std::move(c)) {}

  Executor ex;
  ServerConfig cfg;
  int min_level = log::INFO;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  int bound_port = 0;
  bool should_exit = false;
  bool force_exit = false;
  bool started = false;
  bool startup_failed = false;
  bool stopping = false;
  bool lifespan_started = false;
  bool shut_down = false;
  AsyncEvent exit_event;
  // The accept loop and one task per connection (StopMode::ask_first: see
  // the session's stop filter).
  std::unique_ptr<TaskGroup> tasks;
  // The closes (1012) sent to WebSockets when the server stops; stopped
  // after the connections.
  std::unique_ptr<TaskGroup> ws_closes;
  Task accept_task;
  // Sessions alive (each counts itself from construction to destruction).
  std::size_t open = 0;
  // The same by client address (entries leave at zero).
  std::unordered_map<std::string, std::size_t> open_by_client;
  std::uint64_t refused = 0;
  std::optional<std::chrono::steady_clock::time_point> refused_logged_at;
  // Accept failures (out of descriptors): logged at most once a period,
  // with the count of those not logged.
  std::uint64_t accept_failures = 0;
  std::optional<std::chrono::steady_clock::time_point> accept_failure_logged_at;
  void opened(const std::string& client) {
    ++open;
    ++open_by_client[client];
  }
  void closed(const std::string& client) {
    --open;
    if (auto it = open_by_client.find(client); it != open_by_client.end() && --it->second == 0)
      open_by_client.erase(it);
  }
  // Connections still handling a request when the grace time of a stop ran
  // out, and so cut.
  std::size_t forced = 0;
  std::unique_ptr<asio::signal_set> signals;
  std::string date_cache;
  std::time_t date_second = 0;

  bool logs(int level) const { return level >= min_level; }

  // The Date header's value, formatted once a second.
  const std::string& date();

  // Every connection and close is cut at once (terminal cancellation).
  void force_all() {
    if (tasks) tasks->cancel_all();
    if (ws_closes) ws_closes->cancel_all();
  }
  void close_acceptor() {
    if (acceptor) {
      boost::system::error_code ec;
      acceptor->close(ec);
    }
  }

  void set_should_exit(bool v) {
    should_exit = v;
    if (v) {
      exit_event.set();
    } else {
      exit_event.clear();
    }
  }

  // Connections waiting for a request with nothing received, the longest
  // waiting first; each entry cuts its connection. At the connection cap
  // the first one makes room for the newcomer, so clients that only hold
  // connections open cannot lock out the others. A session removes its
  // entry before it ends.
  std::list<std::function<void()>> idle_connections;
  std::uint64_t evicted = 0;

  asio::awaitable<void> accept_loop();
  // Counts and (at most once a second) logs a connection closed at the cap.
  void note_refused(const std::string& address, bool all_full);
  std::size_t open_of(const std::string& client) const;
};

namespace detail {

// The life of an accepted connection, for the server's task group; each is
// defined beside its stream's instantiation of the session.
asio::awaitable<void> plain_session(std::shared_ptr<Server::Impl> srv, asio::ip::tcp::socket sock,
                                    std::string address, std::uint16_t port);
asio::awaitable<void> tls_session(std::shared_ptr<Server::Impl> srv, asio::ip::tcp::socket sock,
                                  asio::ssl::context& tls, std::string address, std::uint16_t port);

}  // namespace detail

}  // namespace ox::http
