#include "tests/support/http_client.hpp"

#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "orvantix/async/loop_thread.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/headers.hpp"
#include "orvantix/http/server.hpp"
#include "orvantix/base/json.hpp"

namespace ox::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace bws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Runs the loop until `done` or the limit; on the limit, `on_timeout` closes
// the socket (which ends the operation) and the call throws.
template <class Done, class Cut>
void run_until(asio::io_context& ioc, std::chrono::milliseconds limit, Done done, Cut cut, const char* what) {
  ioc.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      cut();
      ioc.restart();
      ioc.run_for(std::chrono::milliseconds(200));
      throw std::runtime_error(std::string("time-out: ") + what);
    }
    if (ioc.run_one_for(deadline - now) == 0 && ioc.stopped()) ioc.restart();
  }
}

ssl::context make_client_tls() {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);
  return ctx;
}

HttpResponse to_response(bhttp::response<bhttp::string_body>&& m) {
  HttpResponse r;
  r.status = static_cast<int>(m.result_int());
  for (const auto& f : m) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.keep_alive = m.keep_alive();
  r.body = std::move(m.body());
  return r;
}

// A plain or TLS stream behind one interface for the clients.
struct Conn {
  asio::io_context ioc;
  ssl::context tls_ctx = make_client_tls();
  std::optional<beast::tcp_stream> plain;
  std::optional<ssl::stream<beast::tcp_stream>> secure;

  tcp::socket& socket() { return secure ? beast::get_lowest_layer(*secure).socket() : plain->socket(); }

  void cut() {
    error_code ec;
    if (plain || secure) socket().close(ec);
  }

  void connect(const std::string& host, int port, bool tls, std::chrono::milliseconds limit) {
    tcp::endpoint ep(asio::ip::make_address(host), static_cast<std::uint16_t>(port));
    if (tls) {
      secure.emplace(ioc, tls_ctx);
    } else {
      plain.emplace(ioc);
    }
    bool done = false;
    error_code result;
    socket().async_connect(ep, [&](error_code ec) {
      result = ec;
      done = true;
    });
    run_until(ioc, limit, [&] { return done; }, [&] { cut(); }, "connect");
    if (result) throw std::runtime_error("connect: " + result.message());
    if (tls) {
      done = false;
      secure->async_handshake(ssl::stream_base::client, [&](error_code ec) {
        result = ec;
        done = true;
      });
      run_until(ioc, limit, [&] { return done; }, [&] { cut(); }, "tls handshake");
      if (result) throw std::runtime_error("tls handshake: " + result.message());
    }
  }

  template <class F>
  void with_stream(F&& f) {
    if (secure) {
      f(*secure);
    } else {
      f(*plain);
    }
  }
};

}  // namespace

// --- HttpResponse ------------------------------------------------------------------

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (http::iequals(k, name)) return v;
  }
  return {};
}

bool HttpResponse::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (http::iequals(k, name)) return true;
  }
  return false;
}

nlohmann::ordered_json HttpResponse::json() const { return ox::json::parse(body); }

// --- HttpClient -----------------------------------------------------------------------

struct HttpClient::Impl {
  std::string host;
  int port;
  ClientOptions options;
  std::unique_ptr<Conn> conn;
  beast::flat_buffer buffer;

  void ensure() {
    if (conn) return;
    conn = std::make_unique<Conn>();
    buffer.clear();
    try {
      conn->connect(host, port, options.tls, options.timeout);
    } catch (...) {
      conn.reset();
      throw;
    }
  }

  HttpResponse once(bhttp::request<bhttp::string_body>& req) {
    ensure();
    bool done = false;
    error_code result;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(1024ull * 1024 * 1024);
    if (req.method() == bhttp::verb::head) parser.skip(true);
    conn->with_stream([&](auto& s) {
      bhttp::async_write(s, req, [&, &s = s](error_code ec, std::size_t) {
        if (ec) {
          result = ec;
          done = true;
          return;
        }
        bhttp::async_read(s, buffer, parser, [&](error_code ec2, std::size_t) {
          result = ec2;
          done = true;
        });
      });
    });
    run_until(conn->ioc, options.timeout, [&] { return done; }, [&] { conn->cut(); }, "http request");
    if (result) throw std::system_error(result, "http request");
    auto r = to_response(parser.release());
    if (!r.keep_alive) close();
    return r;
  }

  void close() {
    if (conn) conn->cut();
    conn.reset();
  }
};

HttpClient::HttpClient(std::string host, int port, ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->options = options;
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::request(std::string_view method, std::string_view target, std::string body,
                                 const HeaderList& headers) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, impl_->host + ":" + std::to_string(impl_->port));
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    // A Host of the test's own replaces the one made from the address.
    if (http::iequals(k, "host")) {
      req.set(bhttp::field::host, v);
      continue;
    }
    req.insert(k, v);
    if (http::iequals(k, "content-length") || http::iequals(k, "transfer-encoding")) has_length = true;
  }
  req.body() = std::move(body);
  if (!has_length && (!req.body().empty() || method == "POST" || method == "PUT" || method == "PATCH")) {
    req.prepare_payload();
  }
  // A connection the server closed since the last answer is reopened once.
  bool reused = impl_->conn != nullptr;
  try {
    return impl_->once(req);
  } catch (const std::system_error& e) {
    impl_->close();
    if (!reused) throw;
  }
  return impl_->once(req);
}

HttpResponse HttpClient::post(std::string_view target, std::string body, const HeaderList& headers) {
  HeaderList h = headers;
  bool has_type = false;
  for (const auto& [k, v] : h) has_type = has_type || http::iequals(k, "content-type");
  if (!has_type) h.emplace_back("content-type", "application/json");
  return request("POST", target, std::move(body), h);
}

std::string HttpClient::raw(std::string_view bytes) {
  impl_->ensure();
  std::string out;
  bool done = false;
  std::string data(bytes);
  auto& conn = *impl_->conn;
  char buf[8192];
  std::function<void(error_code, std::size_t)> on_read;
  conn.with_stream([&](auto& s) {
    on_read = [&, &s = s](error_code ec, std::size_t n) {
      out.append(buf, n);
      if (ec) {
        done = true;
        return;
      }
      s.async_read_some(asio::buffer(buf), on_read);
    };
    asio::async_write(s, asio::buffer(data), [&, &s = s](error_code ec, std::size_t) {
      if (ec) {
        done = true;
        return;
      }
      s.async_read_some(asio::buffer(buf), on_read);
    });
  });
  run_until(conn.ioc, impl_->options.timeout, [&] { return done; }, [&] { conn.cut(); }, "raw exchange");
  impl_->close();
  return out;
}

bool HttpClient::connected() const { return impl_->conn != nullptr; }
void HttpClient::close() { impl_->close(); }

HttpResponse http_request(int port, std::string_view method, std::string_view target, std::string body,
                          const HeaderList& headers, ClientOptions options) {
  HttpClient c("127.0.0.1", port, options);
  HeaderList h = headers;
  h.emplace_back("connection", "close");
  return c.request(method, target, std::move(body), h);
}

// --- WsClient --------------------------------------------------------------------------

WsRefused::WsRefused(HttpResponse r)
    : std::runtime_error("upgrade refused with " + std::to_string(r.status)), response(std::move(r)) {}

struct WsClient::Impl {
  ClientOptions options;
  Conn conn;
  std::optional<bws::stream<beast::tcp_stream&>> plain;
  std::optional<bws::stream<ssl::stream<beast::tcp_stream>&>> secure;
  int close_code = 0;
  bool closed = false;

  template <class F>
  void with_ws(F&& f) {
    if (secure) {
      f(*secure);
    } else {
      f(*plain);
    }
  }

  template <class Op>
  error_code run(Op op, const char* what, std::chrono::milliseconds limit) {
    bool done = false;
    error_code result;
    with_ws([&](auto& ws) {
      op(ws, [&](error_code ec, std::size_t = 0) {
        result = ec;
        done = true;
      });
    });
    run_until(conn.ioc, limit, [&] { return done; }, [&] { conn.cut(); }, what);
    return result;
  }
};

WsClient::WsClient(int port, std::string_view target, const HeaderList& headers, ClientOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->conn.connect("127.0.0.1", port, options.tls, options.timeout);
  if (options.tls) {
    impl_->secure.emplace(*impl_->conn.secure);
  } else {
    impl_->plain.emplace(*impl_->conn.plain);
  }
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::string path(target);
  bws::response_type answer;
  auto ec = impl_->run(
      [&](auto& ws, auto handler) {
        ws.set_option(bws::stream_base::decorator([&headers](bws::request_type& req) {
          for (const auto& [k, v] : headers) req.set(k, v);
        }));
        ws.async_handshake(answer, host, path, [handler](error_code e) mutable { handler(e); });
      },
      "websocket handshake", options.timeout);
  if (ec) {
    if (ec == bws::error::upgrade_declined) {
      HttpResponse r;
      r.status = static_cast<int>(answer.result_int());
      for (const auto& f : answer) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = answer.body();
      throw WsRefused(std::move(r));
    }
    throw std::system_error(ec, "websocket handshake");
  }
}

WsClient::~WsClient() {
  if (!impl_->closed) {
    try {
      close();
    } catch (...) {
      impl_->conn.cut();
    }
  }
}

void WsClient::send_text(std::string_view text) {
  std::string data(text);
  auto ec = impl_->run(
      [&](auto& ws, auto handler) {
        ws.text(true);
        ws.async_write(asio::buffer(data), handler);
      },
      "websocket send", impl_->options.timeout);
  if (ec) throw std::system_error(ec, "websocket send");
}

void WsClient::send_binary(std::string_view bytes) {
  std::string data(bytes);
  auto ec = impl_->run(
      [&](auto& ws, auto handler) {
        ws.binary(true);
        ws.async_write(asio::buffer(data), handler);
      },
      "websocket send", impl_->options.timeout);
  if (ec) throw std::system_error(ec, "websocket send");
}

std::optional<WsClient::Message> WsClient::receive() { return receive(impl_->options.timeout); }

std::optional<WsClient::Message> WsClient::receive(std::chrono::milliseconds limit) {
  if (impl_->closed) return std::nullopt;
  beast::flat_buffer buf;
  bool binary = false;
  auto ec = impl_->run(
      [&](auto& ws, auto handler) {
        ws.async_read(buf, [&ws, &binary, handler](error_code e, std::size_t n) mutable {
          binary = !ws.got_text();
          handler(e, n);
        });
      },
      "websocket receive", limit);
  if (ec) {
    impl_->closed = true;
    impl_->with_ws([&](auto& ws) {
      impl_->close_code = ec == bws::error::closed ? static_cast<int>(ws.reason().code) : 1006;
    });
    return std::nullopt;
  }
  return Message{binary, beast::buffers_to_string(buf.data())};
}

void WsClient::close(int code) {
  if (impl_->closed) return;
  impl_->closed = true;
  auto ec = impl_->run(
      [&](auto& ws, auto handler) {
        ws.async_close(bws::close_reason(static_cast<bws::close_code>(code)),
                       [handler](error_code e) mutable { handler(e); });
      },
      "websocket close", impl_->options.timeout);
  (void)ec;
  impl_->conn.cut();
}

int WsClient::close_code() const { return impl_->close_code; }

// --- ServedApp ------------------------------------------------------------------------------

struct ServedApp::Loop {
  asio::io_context ioc;
  std::thread thread;
  std::promise<void> done;
  std::future<void> finished = done.get_future();
};

namespace {
http::ServerConfig default_config() {
  http::ServerConfig c;
  c.host = "127.0.0.1";
  c.port = 0;
  c.log_level = "warning";
  c.graceful_timeout = std::chrono::milliseconds(2000);
  return c;
}
}  // namespace

ServedApp::ServedApp(std::shared_ptr<http::Application> app) : ServedApp(std::move(app), default_config()) {}

ServedApp::ServedApp(std::shared_ptr<http::Application> app, const http::ServerConfig& config)
    : loop_(std::make_unique<Loop>()) {
  http::ServerConfig c = config;
  c.app = std::move(app);
  server_ = std::make_unique<http::Server>(loop_->ioc.get_executor(), c);
  std::promise<int> bound;
  auto bound_future = bound.get_future();
  auto* server = server_.get();
  asio::co_spawn(
      loop_->ioc,
      [server, &bound]() -> asio::awaitable<void> {
        co_await server->startup();
        bound.set_value(server->port());
      },
      [&bound](std::exception_ptr ep) {
        if (ep) bound.set_exception(ep);
      });
  loop_->thread = std::thread([this] {
    auto guard = asio::make_work_guard(loop_->ioc);
    LoopThread running(loop_->ioc);
    loop_->ioc.run();
  });
  port_ = bound_future.get();
}

ServedApp::~ServedApp() {
  try {
    stop();
  } catch (...) {
  }
  loop_->ioc.stop();
  if (loop_->thread.joinable()) loop_->thread.join();
}

Executor ServedApp::executor() const { return loop_->ioc.get_executor(); }

void ServedApp::call(std::function<void()> fn) {
  std::promise<void> p;
  auto f = p.get_future();
  asio::post(loop_->ioc, [&] {
    try {
      fn();
      p.set_value();
    } catch (...) {
      p.set_exception(std::current_exception());
    }
  });
  f.get();
}

void ServedApp::stop() {
  if (stopped_) return;
  stopped_ = true;
  std::promise<void> p;
  auto f = p.get_future();
  auto* server = server_.get();
  asio::co_spawn(
      loop_->ioc, [server]() -> asio::awaitable<void> { co_await server->shutdown(); },
      [&p](std::exception_ptr ep) {
        if (ep) {
          p.set_exception(ep);
        } else {
          p.set_value();
        }
      });
  f.get();
}

}  // namespace ox::test
