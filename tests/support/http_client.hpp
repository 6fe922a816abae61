#pragma once
// Test-side HTTP and WebSocket clients (blocking, each with its own event
// loop and a time limit on every operation), and a served application on a
// loop thread for tests that talk to it over loopback.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/async/asio.hpp"

namespace ox::http {
class Application;
class Server;
struct ServerConfig;
}  // namespace ox::http

namespace ox::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  HeaderList headers;
  std::string body;
  bool keep_alive = false;

  // The first header of that name (any case); "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  nlohmann::ordered_json json() const;
};

struct ClientOptions {
  bool tls = false;  // certificates are not verified
  std::chrono::milliseconds timeout{5000};
};

// One connection, kept alive between requests (reopened when the server
// closed it). Throws std::runtime_error on a failure or a time-out.
class HttpClient {
 public:
  HttpClient(std::string host, int port, ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResponse request(std::string_view method, std::string_view target, std::string body = {},
                       const HeaderList& headers = {});
  HttpResponse get(std::string_view target, const HeaderList& headers = {}) {
    return request("GET", target, {}, headers);
  }
  HttpResponse post(std::string_view target, std::string body, const HeaderList& headers = {});

  // Sends `bytes` as they are and reads everything until the server closes
  // the connection (or the time-out); for malformed requests and pipelining.
  std::string raw(std::string_view bytes);

  // True while the connection is open (as far as the client knows).
  bool connected() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection.
HttpResponse http_request(int port, std::string_view method, std::string_view target, std::string body = {},
                          const HeaderList& headers = {}, ClientOptions options = {});

class WsClient {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };

  // Connects and upgrades; throws WsRefused with the HTTP answer when the
  // server answers the upgrade with a plain response.
  WsClient(int port, std::string_view target, const HeaderList& headers = {}, ClientOptions options = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send_text(std::string_view text);
  void send_binary(std::string_view data);
  // The next message; nullopt when the server closed the connection. Throws
  // on a time-out.
  std::optional<Message> receive();
  std::optional<Message> receive(std::chrono::milliseconds limit);
  void close(int code = 1000);
  // The code of the server's close frame (0 before it, 1006 without one).
  int close_code() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct WsRefused : std::runtime_error {
  explicit WsRefused(HttpResponse r);
  HttpResponse response;
};

// An application served on 127.0.0.1 (port 0) by a server whose event loop
// runs on its own thread. Handlers, layers and the server run on that thread;
// call() runs a function there and waits for it.
class ServedApp {
 public:
  explicit ServedApp(std::shared_ptr<http::Application> app);
  ServedApp(std::shared_ptr<http::Application> app, const http::ServerConfig& config);
  // Stops the server (graceful) and joins the loop thread.
  ~ServedApp();
  ServedApp(const ServedApp&) = delete;
  ServedApp& operator=(const ServedApp&) = delete;

  int port() const { return port_; }
  http::Server& server() { return *server_; }
  // Runs `fn` on the loop thread and waits for it.
  void call(std::function<void()> fn);
  // The executor of the loop thread (for services the test builds there).
  Executor executor() const;
  // Sets should_exit and waits until serve() has returned.
  void stop();

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace ox::test
