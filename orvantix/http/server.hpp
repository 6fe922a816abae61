#pragma once
// The HTTP/1.1 server: one listener (plain or TLS) serving an Application on
// the event loop. Keep-alive and pipelining (answers in request order, one at
// a time), bounded connections, headers and bodies, time-outs for idle
// connections, slow headers and bodies, WebSocket upgrades, and a graceful
// stop. Every connection is a task of the server's task group.
//
// serve() = startup(), then wait until should_exit is set, then shutdown().
// A derived server may replace startup/shutdown (calling the base ones) and
// the signal hooks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "orvantix/async/asio.hpp"

namespace boost::asio {
class io_context;
}

namespace ox::http {

class Application;

struct ServerConfig {
  std::shared_ptr<Application> app;
  std::string host = "127.0.0.1";
  // 0: any free port (see Server::port()).
  int port = 8090;
  // The facility's own messages at this level and above ("debug", "info",
  // "warning", "error").
  std::string log_level = "info";
  // Whether this server runs the application's start-and-stop hook.
  bool lifespan = true;
  // Both set: the listener speaks TLS with this certificate chain and key
  // (PEM files).
  std::string ssl_certfile;
  std::string ssl_keyfile;

  std::size_t header_limit = 16 * 1024;
  // The body any request may carry. A route may declare a larger limit of
  // its own (RouteBuilder::body_limit); that one holds only for a request
  // whose header carries a valid session (Application::set_session_probe),
  // so an anonymous client never makes the server hold more than this.
  std::size_t body_limit = 1024 * 1024;
  std::size_t ws_message_limit = 16 * 1024 * 1024;
  // Open connections (HTTP and WebSocket). Past it a new connection is
  // accepted and closed at once; the refusals are counted and logged at most
  // once a second.
  std::size_t max_connections = 1000;
  // The same for the connections of one client address, so that one client
  // holding connections open cannot take every descriptor of the process.
  std::size_t max_connections_per_client = 100;
  // A keep-alive connection waiting for its next request is closed after
  // this long.
  std::chrono::milliseconds idle_timeout{5000};
  // A new connection must deliver its first request header (and TLS
  // handshake) within this long, and any header once begun.
  std::chrono::milliseconds header_timeout{10000};
  // Time to receive a whole request (header and body) once it has begun, and
  // to write one answer.
  std::chrono::milliseconds request_timeout{60000};
  // At stop: requests being handled get this long to finish before their
  // connections are cut.
  std::chrono::milliseconds graceful_timeout{5000};
  // After serve() has ended, run() lets the loop finish the work still
  // queued on it (closes, tasks unwinding) for at most this long.
  std::chrono::milliseconds drain_limit{3000};
};

// The facility asks to end the process (it could not bind its port, or its
// TLS files cannot be used). The text is the operating system's or TLS
// library's description.
class ServerExit : public std::runtime_error {
 public:
  ServerExit(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// While alive, stop signals are routed to the server that created it.
class SignalScope {
 public:
  virtual ~SignalScope() = default;
};

class Server {
 public:
  Server(Executor ex, ServerConfig config);
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the start-and-stop hook's start (when on), binds the listener and
  // starts accepting, then sets started. A failing hook is logged and sets
  // should_exit (nothing is bound). A bind or TLS failure throws ServerExit.
  virtual asio::awaitable<void> startup();
  // Stops listening, lets requests in progress finish (graceful_timeout),
  // closes every connection (WebSockets with 1012), then runs the hook's stop
  // (when on). Safe to call once after startup.
  virtual asio::awaitable<void> shutdown();
  asio::awaitable<void> serve();
  // Runs serve() on `loop` (whose executor this server was built with) until
  // it ends, then the loop until it runs out of work (at most drain_limit,
  // then it is stopped with a warning); rethrows what serve() threw.
  void run(asio::io_context& loop);

  // SIGINT and SIGTERM set should_exit; a second one cuts connections at once.
  virtual void install_signal_handlers();
  // The scope of serve() during which the signals are handled.
  virtual std::unique_ptr<SignalScope> capture_signals();

  void set_should_exit(bool value = true);
  bool should_exit() const;
  // Connections are cut at once instead of waiting for requests to finish.
  void set_force_exit();
  bool started() const;

  const ServerConfig& config() const;
  Executor executor() const;
  // The bound port (after startup), or the configured one.
  int port() const;
  // Open connections (HTTP and WebSocket).
  std::size_t connections() const;
  // Connections closed at once because max_connections were open.
  std::uint64_t refused_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ox::http
