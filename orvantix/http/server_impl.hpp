#pragma once
// Private to the HTTP server: the state a Server shares with its connections,
// and the pieces server.cpp and the per-stream session files have in common.
// The sessions for plain and TLS streams are compiled in files of their own
// (session_plain.cpp, session_tls.cpp) so that the two heaviest instantiations
// in the tree build in parallel; this header is what ties them together, and
// it stays free of Beast so that server.cpp compiles quickly.
#include <cstdint>
#include <ctime>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
// How a session coroutine ended, when it ended with an unexpected error.
void report_session_end(std::exception_ptr ep);

// A connection as the server tracks it for stop.
struct Conn {
  virtual ~Conn() = default;
  // Closes the socket: every pending operation ends.
  virtual void cut() = 0;
  // Sends a WebSocket close (1012) when the connection is one.
  virtual void going_away() {}
  bool idle = true;
};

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
  AsyncEvent drained;
  std::list<detail::Conn*> conns;
  std::unique_ptr<TaskGroup> tasks;
  Task accept_task;
  std::unique_ptr<asio::signal_set> signals;
  std::string date_cache;
  std::time_t date_second = 0;

  bool logs(int level) const { return level >= min_level; }

  // The Date header's value, formatted once a second.
  const std::string& date();

  void add(detail::Conn* c) { conns.push_back(c); }
  void remove(detail::Conn* c) {
    conns.remove(c);
    if (conns.empty() && stopping) drained.set();
  }
  void cut_all() {
    // cut() may end a session at once; iterate over a copy.
    std::vector<detail::Conn*> copy(conns.begin(), conns.end());
    for (detail::Conn* c : copy) c->cut();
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

  asio::awaitable<void> accept_loop();
};

namespace detail {

// Start serving an accepted connection; each is defined beside its stream's
// instantiation of the session.
void spawn_plain_session(std::shared_ptr<Server::Impl> srv, asio::ip::tcp::socket sock, std::string address,
                         std::uint16_t port);
void spawn_tls_session(std::shared_ptr<Server::Impl> srv, asio::ip::tcp::socket sock, asio::ssl::context& tls,
                       std::string address, std::uint16_t port);

}  // namespace detail

}  // namespace ox::http
