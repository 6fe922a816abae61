#pragma once
// The server application: every long-lived service, built once in a fixed
// order and wired together, the HTTP application that serves them, and the
// start and stop of the services around the serving time.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/app/state.hpp"
#include "orvantix/async/asio.hpp"

namespace ox {
class Service;
}

namespace ox::http {
class Application;
}

namespace ox::drivers {
class DriverKinds;
}

namespace ox::app {

// The driver families this server builds, each registered by its protocol.
drivers::DriverKinds device_kinds();

class ServerApp {
 public:
  // Builds every service from `config` (kept by reference: the state's
  // `config` is this very object) and the stored tag definitions. Starts
  // nothing: the services start when the HTTP server starts serving.
  // `loop` is the event loop that will serve the application.
  ServerApp(Json& config, Json tag_defs, Executor loop);
  ~ServerApp();
  ServerApp(const ServerApp&) = delete;
  ServerApp& operator=(const ServerApp&) = delete;

  AppState& state() { return state_; }
  const std::shared_ptr<http::Application>& application() const { return application_; }

  // The display name of this server, now; empty when it cannot be read.
  std::string server_name() const;
  // Asks the process to restart through the state's restart hook.
  void request_restart();
  // The port of links written into messages: the running port, else the
  // configured one, else 8090.
  int port() const;
  // "http://host:port", or the HTTPS address while the HTTPS listener serves.
  std::string base_url() const;

  // The factory's last steps: display name, page presence, the
  // administration page and the shared client files.
  void finish();

  // One step of the start or stop sequence.
  struct Step;
  struct ServiceStep {
    Service* service;
    const char* label;
  };

  // The service start and stop sequence (run by the HTTP server).
  asio::awaitable<void> start();
  asio::awaitable<void> stop();

 private:
  struct Services;
  void add_services();
  std::vector<ServiceStep> service_steps();
  std::vector<Step> start_steps();
  std::vector<Step> stop_steps();
  void build(Json tag_defs);
  void add_pages();

  Json& config_;
  Executor loop_;
  AppState state_;
  std::unique_ptr<Services> services_;
  std::shared_ptr<http::Application> application_;
};

// The application factory: log handlers, the services, the display-name
// store, the server information routes, page presence and the shared files.
std::unique_ptr<ServerApp> create_app(Json& config, Json tag_defs, Executor loop);

// The page /studio with the version stamps of its style sheet and script.
std::string studio_index(const std::filesystem::path& studio_dir);

}  // namespace ox::app
