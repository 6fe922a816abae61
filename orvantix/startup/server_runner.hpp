#pragma once
// The main HTTP server and the extra HTTPS server on the one event loop. The
// main server owns the process's life: it runs the application's start and
// stop hook, answers the stop signals, starts the HTTPS listener once it is
// itself up and stops it (bounded) before its own stop. A failing HTTPS
// listener is logged and recorded, and the server goes on over HTTP.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/async/asio.hpp"
#include "orvantix/async/task.hpp"
#include "orvantix/http/server.hpp"

namespace ox {

using Json = nlohmann::ordered_json;
namespace https {
class HttpsManager;
}

namespace http {
class Application;
}
namespace log {
class Logger;
struct Record;
}  // namespace log
}  // namespace ox

namespace ox::startup {

// The HTTPS listener: the same facility with no signal hooks of its own; it
// is stopped only by the main server.
class ExtraServer : public http::Server {
 public:
  using http::Server::Server;
  void install_signal_handlers() override {}
  std::unique_ptr<http::SignalScope> capture_signals() override { return nullptr; }
};

class MainServer : public http::Server {
 public:
  MainServer(Executor ex, http::ServerConfig config);
  ~MainServer() override;

  // The HTTPS listener, started after this server's own start-up.
  std::unique_ptr<ExtraServer> extra;
  // Told why the extra server failed (its error's text, or its kind's name).
  std::function<void(const std::string&)> on_extra_fail;
  // Run once this server is up, unless a stop was already asked for.
  std::function<void()> on_started;
  // How long the stop waits for the extra server before cancelling it.
  std::chrono::milliseconds extra_stop_limit{10000};

  asio::awaitable<void> startup() override;
  asio::awaitable<void> shutdown() override;
  // The body of the extra server's task.
  asio::awaitable<void> run_extra();

  // The task serving the extra server; an empty handle when none was made.
  const Task& extra_task() const { return extra_task_; }

 private:
  std::unique_ptr<TaskGroup> tasks_;
  Task extra_task_;
  bool has_extra_task_ = false;
};

// Prepares the HTTPS listener for `main`: records the HTTP port in the
// manager, and unless the mode is "http", makes a missing certificate, checks
// that the listener can start and that its port is free, builds the extra
// server and attaches it to `main` (which owns it). nullptr when there is no
// HTTPS listener; the manager's running record says why.
ExtraServer* https_server(std::shared_ptr<http::Application> app, https::HttpsManager& https, const Json& cfg,
                          MainServer& main, log::Logger& log);

// True when a TCP listening socket cannot be bound to (host, port) now.
bool port_in_use(const std::string& host, int port);

// Drops the records that only report the cancellation of a task.
class StopNoise {
 public:
  bool filter(const log::Record& record) const;
};

// Adds one StopNoise to the HTTP server's loggers, the event loop's logger
// and the web application's logger.
void quiet_stop();

}  // namespace ox::startup
