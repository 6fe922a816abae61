#include "orvantix/startup/server_runner.hpp"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <boost/system/system_error.hpp>

#include "orvantix/async/errors.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/https/manager.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox::startup {

namespace {

// The unqualified name of an exception's type ("ServerExit").
std::string kind_name(const std::exception& e) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : typeid(e).name();
  std::free(demangled);
  auto tmpl = name.find('<');
  auto colon = name.rfind("::", tmpl);
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string error_text(const std::exception& e) {
  if (const auto* oe = dynamic_cast<const Error*>(&e)) return oe->message();
  return e.what();
}

}  // namespace

// --- MainServer ---------------------------------------------------------------------------------

MainServer::MainServer(Executor ex, http::ServerConfig config) : http::Server(std::move(ex), std::move(config)) {}

MainServer::~MainServer() {
  if (has_extra_task_) extra_task_.cancel();
}

asio::awaitable<void> MainServer::startup() {
  co_await http::Server::startup();
  if (!should_exit() && on_started) on_started();
  if (extra && !should_exit()) {
    extra_task_ = Task::spawn(executor(), "https", run_extra());
    has_extra_task_ = true;
  }
}

asio::awaitable<void> MainServer::run_extra() {
  std::exception_ptr ep;
  try {
    co_await extra->serve();
  } catch (...) {
    ep = std::current_exception();
  }
  if (!ep) co_return;
  if (is_cancellation(ep)) std::rethrow_exception(ep);
  std::string msg;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    msg = error_text(e);
    if (msg.empty()) msg = kind_name(e);
  } catch (...) {
    msg = "exceção desconhecida";
  }
  if (on_extra_fail) on_extra_fail(msg);
}

asio::awaitable<void> MainServer::shutdown() {
  if (has_extra_task_) {
    if (extra) extra->set_should_exit(true);
    bool timed_out = false;
    std::exception_ptr ep;
    try {
      co_await with_timeout(extra_task_.wait(), extra_stop_limit);
    } catch (const TimeoutError&) {
      timed_out = true;
    } catch (...) {
      ep = std::current_exception();
    }
    if (timed_out) {
      extra_task_.cancel();
      // A cancelled server cuts its connections and closes its listener as
      // it unwinds; that takes one turn of the loop, not another wait.
      try {
        co_await with_timeout(extra_task_.wait(), std::chrono::seconds(1));
      } catch (const TimeoutError&) {
      }
    }
    // Only a cancellation of this stop itself goes on; other errors of the
    // wait are of no consequence to it.
    if (ep && is_cancellation(ep)) std::rethrow_exception(ep);
  }
  co_await http::Server::shutdown();
}

// --- preparing the HTTPS listener ----------------------------------------------------------------

ExtraServer* https_server(std::shared_ptr<http::Application> app, https::HttpsManager& https, const Json& cfg,
                          MainServer& main, log::Logger& log) {
  auto port_it = cfg.find("http_port");
  if (port_it != cfg.end() && port_it->is_number_integer()) https.http_port = port_it->get<int>();
  const https::HttpsSettings settings = https.settings;
  if (settings.mode == "http") return nullptr;

  Json& running = https.running();
  auto fall_back = [&running](const std::string& error) {
    running["mode"] = "http";
    running["port"] = nullptr;
    running["active"] = false;
    running["error"] = error;
  };

  std::string ensure_error;
  bool ensure_failed = false;
  try {
    https.ensure();
  } catch (const std::exception& e) {
    ensure_failed = true;
    ensure_error = error_text(e);
  }
  if (ensure_failed) {
    log.error("HTTPS: não foi possível gerar o certificado ({}): o Server fica só no HTTP", ensure_error);
    fall_back("certificado: " + ensure_error);
    return nullptr;
  }

  auto [ok, reason] = https.can_start();
  if (!ok) {
    log.error("HTTPS: {} \xE2\x80\x93 o Server fica só no HTTP", reason);
    fall_back(reason);
    return nullptr;
  }

  std::string bind = cfg.value("bind", std::string("0.0.0.0"));
  if (port_in_use(bind, settings.port)) {
    log.error("HTTPS: a porta {} já está em uso por outro programa \xE2\x80\x93 o Server fica só no HTTP",
              settings.port);
    fall_back("porta " + std::to_string(settings.port) + " em uso por outro programa");
    return nullptr;
  }

  auto [cert_file, key_file] = https.cert_paths();
  http::ServerConfig config = main.config();
  config.app = std::move(app);
  config.host = bind;
  config.port = settings.port;
  config.log_level = "warning";
  config.lifespan = false;
  config.ssl_certfile = cert_file.string();
  config.ssl_keyfile = key_file.string();
  auto extra = std::make_unique<ExtraServer>(main.executor(), config);

  Json description = https.info();
  if (description.is_null()) description = Json::object();

  running["mode"] = settings.mode;
  running["port"] = settings.port;
  running["cert"] = settings.cert;
  auto tp = description.find("thumbprint");
  running["thumbprint"] = tp != description.end() ? *tp : Json(nullptr);
  running["active"] = true;
  running["error"] = "";

  https.server = extra.get();

  const int port = settings.port;
  auto failed = [&https, &log, port](const std::string& msg) {
    log.error("HTTPS: não foi possível abrir a porta {} ({}) \xE2\x80\x93 o Server fica só no HTTP", port, msg);
    Json& r = https.running();
    r["active"] = false;
    r["error"] = msg;
  };

  ExtraServer* raw = extra.get();
  main.extra = std::move(extra);
  main.on_extra_fail = failed;
  return raw;
}

// --- port test -------------------------------------------------------------------------------------

bool port_in_use(const std::string& host, int port) {
  if (port < 0 || port > 65535) throw std::invalid_argument("port must be 0-65535");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "setsockopt");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool resolved = true;
  if (host.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    resolved = ::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res;
    if (resolved) addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    if (res) ::freeaddrinfo(res);
  }
  // A name that does not resolve is as unusable as a taken port.
  bool in_use = !resolved || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return in_use;
}

// --- quiet stop ------------------------------------------------------------------------------------

bool StopNoise::filter(const log::Record& record) const {
  if (record.exc_text.empty()) return true;
  // Records carry their exception as text, "type: what". A cancelled
  // operation is a system_error whose text holds the cancellation's message
  // (after any context the thrower added).
  static const std::string type = [] {
    std::string d = log::Logger::describe(boost::system::system_error(boost::asio::error::operation_aborted));
    return d.substr(0, d.find(": ") + 2);
  }();
  static const std::string message =
      boost::system::error_code(boost::asio::error::operation_aborted).message();
  std::string_view first(record.exc_text);
  first = first.substr(0, first.find('\n'));
  if (first.substr(0, type.size()) != type) return true;
  auto at = first.find(message);
  if (at == std::string_view::npos) return true;
  auto after = first.substr(at + message.size());
  return !(after.empty() || after.substr(0, 2) == " [");
}

void quiet_stop() {
  auto noise = std::make_shared<StopNoise>();
  auto filter = [noise](const log::Record& r) { return noise->filter(r); };
  for (const char* name : {"http.server.error", "http.server", "asio", "http.app"}) log::get(name).add_filter(filter);
}

}  // namespace ox::startup
