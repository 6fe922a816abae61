// Private to the HTTP server: one connection over a stream type (plain TCP or
// TLS), and the WebSocket it may turn into. Included only by
// session_plain.cpp and session_tls.cpp, which instantiate it for their
// stream: the two are the heaviest objects in the tree and build side by side.
#pragma once

#include <algorithm>
#include <optional>
#include <type_traits>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "orvantix/async/timeout.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/errors.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/http/server_impl.hpp"
#include "orvantix/http/websocket.hpp"

namespace ox::http::detail {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace bws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

template <class Stream>
class WsImpl final : public WebSocket::Impl {
 public:
  // `pending` is the connection's stream, taken over at accept().
  WsImpl(Stream* pending, bhttp::request<bhttp::string_body> upgrade, const ServerConfig& cfg)
      : pending_(pending), upgrade_(std::move(upgrade)), write_timeout_(cfg.request_timeout),
        message_limit_(cfg.ws_message_limit) {}

  asio::awaitable<void> accept() override {
    if (accepted_) co_return;
    if (!pending_) throw boost::system::system_error(asio::error::not_connected);
    ws_.emplace(std::move(*pending_));
    pending_ = nullptr;
    beast::get_lowest_layer(*ws_).expires_never();
    ws_->read_message_max(message_limit_);
    ws_->set_option(bws::stream_base::timeout::suggested(beast::role_type::server));
    co_await ws_->async_accept(upgrade_, asio::use_awaitable);
    accepted_ = true;
    upgrade_ = {};
  }

  asio::awaitable<void> send(std::string data, bool binary) override {
    ++queued_;
    auto guard = co_await write_lock_.lock();
    --queued_;
    if (!open()) throw boost::system::system_error(bws::error::closed);
    auto op = [](bws::stream<Stream>& ws, std::string d, bool b) -> asio::awaitable<void> {
      ws.binary(b);
      co_await ws.async_write(asio::buffer(d), asio::use_awaitable);
    };
    try {
      co_await with_timeout(op(*ws_, std::move(data), binary), write_timeout_);
    } catch (const TimeoutError&) {
      // A peer that takes nothing for this long holds the writer: it is cut.
      broken_ = true;
      cut();
      throw boost::system::system_error(beast::error::timeout);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  asio::awaitable<std::optional<WebSocket::Message>> receive() override {
    if (!accepted_ || ended_ || broken_ || !ws_->is_open()) co_return std::nullopt;
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_->async_read(buf, kTuple);
    (void)n;
    if (ec) {
      ended_ = true;
      if (close_code_ == 0) {
        close_code_ = ec == bws::error::closed ? static_cast<int>(ws_->reason().code) : 1006;
        if (close_code_ == 0) close_code_ = 1005;
      }
      co_return std::nullopt;
    }
    WebSocket::Message m;
    m.binary = !ws_->got_text();
    m.data = beast::buffers_to_string(buf.data());
    co_return m;
  }

  asio::awaitable<void> close(int code, std::string reason) override {
    if (!accepted_ || closing_ || ended_ || broken_) co_return;
    closing_ = true;
    if (close_code_ == 0) close_code_ = code;
    auto guard = co_await write_lock_.lock();
    auto op = [](bws::stream<Stream>& ws, bws::close_reason r) -> asio::awaitable<void> {
      auto [ec] = co_await ws.async_close(r, kTuple);
      (void)ec;
    };
    bws::close_reason r(static_cast<bws::close_code>(code), reason);
    try {
      co_await with_timeout(op(*ws_, std::move(r)), std::chrono::seconds(5));
    } catch (const TimeoutError&) {
      cut();
    }
    ended_ = true;
  }

  bool is_open() const override { return open(); }
  bool accepted() const override { return accepted_; }
  int close_code() const override { return close_code_; }
  std::size_t queued() const override { return queued_; }

  void cut() {
    if (!ws_) return;
    error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }
  // The connection is over: the stream it lent may no longer be taken.
  void detach() { pending_ = nullptr; }

 private:
  bool open() const { return accepted_ && !closing_ && !ended_ && !broken_ && ws_->is_open(); }

  Stream* pending_;
  std::optional<bws::stream<Stream>> ws_;
  bhttp::request<bhttp::string_body> upgrade_;
  std::chrono::milliseconds write_timeout_;
  std::size_t message_limit_;
  AsyncMutex write_lock_;
  bool accepted_ = false;
  bool closing_ = false;
  bool ended_ = false;
  bool broken_ = false;
  int close_code_ = 0;
  std::size_t queued_ = 0;
};

// --- one connection -----------------------------------------------------------------------

template <class Stream>
class Session final : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<Server::Impl> srv, Stream stream, std::string address, std::uint16_t port)
      : srv_(std::move(srv)), stream_(std::move(stream)), address_(std::move(address)), port_(port) {
    srv_->opened(address_);
  }
  ~Session() { srv_->closed(address_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<void> run() {
    co_await asio::this_coro::reset_cancellation_state(StopFilter{this->weak_from_this()},
                                                       asio::enable_terminal_cancellation());
    try {
      co_await serve_requests();
    } catch (const boost::system::system_error& e) {
      if (!is_cancellation(e.code())) note_drop(e.code());
    }
    bool moved = ws_ && ws_->accepted();
    if (ws_) {
      ws_->detach();
      // The handler is over: a WebSocket it left open (or one cut short by
      // a forced stop) is not kept open by whoever still holds its handle.
      if (moved) ws_->cut();
    }
    if (!moved && !cut_) co_await graceful_close();
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  // How the server's stop reaches the session: as the cancellation of its
  // task. A forced stop (terminal) passes on to whatever the session waits
  // for. The polite request (total) cannot pass on as it is, since Beast's
  // and the TLS stream's operations hear terminal cancellation only, so it
  // is decided here: a connection waiting for its next request (or still
  // being upgraded) ends at once; one handling a request goes on, and
  // closes after its answer because the server is stopping; a WebSocket is
  // sent 1012 and ends when its handler does.
  struct StopFilter {
    std::weak_ptr<Session> session;
    asio::cancellation_type_t operator()(asio::cancellation_type_t type) const {
      auto s = session.lock();
      return s ? s->on_stop(type) : type & asio::cancellation_type::terminal;
    }
  };

  asio::cancellation_type_t on_stop(asio::cancellation_type_t type) {
    using ct = asio::cancellation_type;
    if ((type & ct::terminal) != ct::none) {
      if (!idle_ && srv_->stopping && !srv_->force_exit && !forced_) {
        forced_ = true;
        ++srv_->forced;
      }
      return ct::terminal;
    }
    if ((type & ct::total) == ct::none) return ct::none;
    if (ws_ && ws_->accepted()) {
      if (!going_away_ && srv_->ws_closes && !srv_->ws_closes->stopped()) {
        going_away_ = true;
        srv_->ws_closes->spawn(fmt::format("ws-close {}:{}", address_, port_), close_going_away(ws_));
      }
      return ct::none;
    }
    return idle_ || ws_ ? ct::terminal : ct::none;
  }

  static asio::awaitable<void> close_going_away(std::shared_ptr<WsImpl<Stream>> ws) {
    co_await ws->close(1012, {});
  }

  void cut() {
    cut_ = true;
    error_code ec;
    lowest().socket().close(ec);
  }

  auto& lowest() { return beast::get_lowest_layer(stream_); }

  void note_drop(const error_code& ec) {
    if (ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
        ec == asio::error::broken_pipe) {
      // An abrupt disconnect is the client's business: one debug line.
      loop_log().debug("conexão fechada pelo cliente ({})", ec.message());
    } else if (!is_client_drop(ec) && srv_->logs(log::DEBUG)) {
      error_log().debug("conexão encerrada: {}", ec.message());
    }
  }

  asio::awaitable<void> serve_requests() {
    const ServerConfig& cfg = srv_->cfg;
    if constexpr (kTls) {
      lowest().expires_after(cfg.header_timeout);
      auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, kTuple);
      if (ec) {
        if (srv_->logs(log::DEBUG)) error_log().debug("TLS: aperto de mão recusado ({})", ec.message());
        cut_ = true;
        co_return;
      }
    }
    bool first = true;
    for (;;) {
      idle_ = true;
      if (srv_->stopping || cut_) co_return;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(cfg.header_limit, UINT32_MAX)));
      // The body's limit depends on the route and the session, both known
      // only from the header: it is set below, before any byte of the body
      // is read.
      parser.body_limit(boost::none);
      // A keep-alive connection may wait idle_timeout for its next request;
      // a request that has begun must arrive whole within header_timeout.
      lowest().expires_after(first || buffer_.size() > 0 ? cfg.header_timeout : cfg.idle_timeout);
      first = false;
      IdleSlot slot(*this, buffer_.size() == 0);
      auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, kTuple);
      (void)n;
      slot.leave();
      if (cut_) co_return;  // made room for a newer connection
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await refuse(431, "request_header_too_large", "cabeçalho grande demais");
        } else if (!is_client_drop(ec)) {
          co_await refuse(400, "bad_request", "requisição HTTP inválida");
        } else {
          note_drop(ec);
        }
        co_return;
      }
      idle_ = false;
      auto& hreq = parser.get();

      if (bws::is_upgrade(hreq)) {
        co_await websocket(parser.release());
        co_return;
      }

      Request req;
      if (!fill(req, hreq)) {
        co_await refuse(400, "bad_request", "endereço da requisição inválido");
        co_return;
      }
      if (!parser.is_done()) {
        const std::size_t limit = srv_->cfg.app->body_limit_for(req, cfg.body_limit);
        // A declared length over the limit is refused before the body is
        // read (and before a 100 Continue invites the client to send it).
        if (auto length = parser.content_length(); length && *length > limit) {
          co_await refuse(413, "request_too_large", "corpo da requisição grande demais");
          co_return;
        }
        parser.body_limit(limit);
        auto expect = hreq[bhttp::field::expect];
        if (!expect.empty() && beast::iequals(expect, "100-continue")) {
          bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, hreq.version()};
          lowest().expires_after(cfg.request_timeout);
          auto [wec, wn] = co_await bhttp::async_write(stream_, cont, kTuple);
          (void)wn;
          if (wec) {
            note_drop(wec);
            co_return;
          }
        }
        lowest().expires_after(cfg.request_timeout);
        auto [rec, rn] = co_await bhttp::async_read(stream_, buffer_, parser, kTuple);
        (void)rn;
        if (rec) {
          if (rec == bhttp::error::body_limit) {
            co_await refuse(413, "request_too_large", "corpo da requisição grande demais");
          } else if (!is_client_drop(rec)) {
            co_await refuse(400, "bad_request", "requisição HTTP inválida");
          } else {
            note_drop(rec);
          }
          co_return;
        }
      }
      lowest().expires_never();
      req.set_body(std::move(hreq.body()));

      bool keep = hreq.keep_alive();
      unsigned version = hreq.version();
      bool head = hreq.method() == bhttp::verb::head;
      std::string method(hreq.method_string());
      Response res = co_await srv_->cfg.app->handle(req);
      if (srv_->logs(log::DEBUG) && access_log().enabled_for(log::DEBUG)) {
        // Path only: the query may carry a session token.
        access_log().debug("{}:{} - \"{} {} HTTP/{}.{}\" {}", address_, port_, method, req.path(), version / 10,
                           version % 10, res.status());
      }
      if (srv_->stopping) keep = false;
      bool ok = co_await write(res, version, keep, head);
      if (!ok || !keep) co_return;
    }
  }

  // The request's head: everything but the body, which is read after it.
  bool fill(Request& req, const bhttp::request<bhttp::string_body>& hreq) {
    req.set_method(std::string(hreq.method_string()));
    if (!req.set_target(std::string(hreq.target()))) return false;
    req.headers().reserve(16);
    for (const auto& f : hreq) req.headers().add(std::string(f.name_string()), std::string(f.value()));
    req.set_client(address_, port_);
    req.set_scheme(kTls ? "https" : "http");
    return true;
  }

  asio::awaitable<void> refuse(int status, std::string_view code, std::string_view message) {
    Response r = Response::error(status, code, message);
    co_await write(r, 11, false, false);
  }

  template <class Msg>
  void put_headers(Msg& m, const Response& res, bool keep) {
    for (const auto& [k, v] : res.headers().items()) {
      if (iequals(k, "content-length") || iequals(k, "transfer-encoding") || iequals(k, "connection")) continue;
      m.insert(k, v);
    }
    if (m.find(bhttp::field::date) == m.end()) m.set(bhttp::field::date, srv_->date());
    m.keep_alive(keep);
  }

  template <class Msg>
  asio::awaitable<bool> send(Msg& m) {
    lowest().expires_after(srv_->cfg.request_timeout);
    auto [ec, n] = co_await bhttp::async_write(stream_, m, kTuple);
    (void)n;
    lowest().expires_never();
    if (ec) {
      note_drop(ec);
      co_return false;
    }
    co_return true;
  }

  // Writes one answer; false when the connection is gone.
  asio::awaitable<bool> write(Response& res, unsigned version, bool keep, bool head) {
    for (const auto& [k, v] : res.headers().items()) {
      if (!valid_header_text(k) || !valid_header_text(v) || k.empty()) {
        error_log().error("cabeçalho de resposta inválido descartado: a resposta vira 500");
        res = Response::error(500, "internal", "erro interno do servidor");
        break;
      }
    }
    auto status = static_cast<bhttp::status>(res.status());
    bool no_body = res.status() < 200 || res.status() == 204 || res.status() == 304;

    if (res.kind() == Response::Kind::file) {
      bhttp::file_body::value_type body;
      error_code ec;
      body.open(res.file_path().c_str(), beast::file_mode::scan, ec);
      if (ec) {
        Response missing = Response::error(404, "not_found", "não encontrado");
        co_return co_await write(missing, version, keep, head);
      }
      if (head || no_body) {
        bhttp::response<bhttp::empty_body> m{status, version};
        put_headers(m, res, keep);
        if (!no_body) m.content_length(body.size());
        co_return co_await send(m);
      }
      bhttp::response<bhttp::file_body> m{status, version};
      put_headers(m, res, keep);
      m.body() = std::move(body);
      m.prepare_payload();
      co_return co_await send(m);
    }

    if (res.kind() == Response::Kind::stream) {
      bhttp::response<bhttp::empty_body> m{status, version};
      put_headers(m, res, keep);
      m.chunked(true);
      bhttp::response_serializer<bhttp::empty_body> sr{m};
      lowest().expires_after(srv_->cfg.request_timeout);
      auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, kTuple);
      (void)n;
      if (ec) {
        note_drop(ec);
        co_return false;
      }
      if (head) co_return true;
      for (;;) {
        std::optional<std::string> chunk;
        try {
          chunk = co_await res.chunks()();
        } catch (const std::exception& e) {
          if (is_cancellation(std::current_exception())) throw;
          // Headers are out: the only honest end is to cut the stream short.
          log::get("http.app").exception(e, "erro ao gerar a resposta em partes");
          cut();
          co_return false;
        }
        lowest().expires_after(srv_->cfg.request_timeout);
        if (!chunk) {
          auto [lec, ln] = co_await asio::async_write(stream_, bhttp::make_chunk_last(), kTuple);
          (void)ln;
          lowest().expires_never();
          if (lec) {
            note_drop(lec);
            co_return false;
          }
          co_return true;
        }
        if (chunk->empty()) continue;
        auto [cec, cn] = co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(*chunk)), kTuple);
        (void)cn;
        if (cec) {
          note_drop(cec);
          co_return false;
        }
      }
    }

    if (head || no_body) {
      bhttp::response<bhttp::empty_body> m{status, version};
      put_headers(m, res, keep);
      if (!no_body) m.content_length(res.body().size());
      co_return co_await send(m);
    }
    bhttp::response<bhttp::string_body> m{status, version};
    put_headers(m, res, keep);
    m.body() = std::move(res.body());
    m.prepare_payload();
    co_return co_await send(m);
  }

  asio::awaitable<void> websocket(bhttp::request<bhttp::string_body> hreq) {
    Request req;
    if (!fill(req, hreq)) {
      co_await refuse(400, "bad_request", "endereço da requisição inválido");
      co_return;
    }
    req.set_body(std::move(hreq.body()));
    req.set_websocket(true);
    ws_ = std::make_shared<WsImpl<Stream>>(&stream_, std::move(hreq), srv_->cfg);
    WebSocket handle(ws_);
    std::exception_ptr ep;
    try {
      if (srv_->stopping) throw HttpError(503, "unavailable", "servidor parando");
      co_await srv_->cfg.app->handle_websocket(req, handle);
    } catch (...) {
      ep = std::current_exception();
    }
    if (ep && is_cancellation(ep)) std::rethrow_exception(ep);
    if (ep && !handle.accepted()) {
      // Refused before the upgrade: a plain HTTP answer on the same socket.
      Response r = Response::error(500, "internal", "erro interno do servidor");
      try {
        std::rethrow_exception(ep);
      } catch (const ox::Error& e) {
        r = Response::from_error(e);
      } catch (const std::exception& e) {
        log::get("http.app").exception(e, "erro não tratado em WebSocket {}", req.path());
      } catch (...) {
        log::get("http.app").error("erro não tratado em WebSocket {}: {}", req.path(), describe(ep));
      }
      co_await write(r, 11, false, false);
      co_return;
    }
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const boost::system::system_error& e) {
        note_drop(e.code());
      } catch (const std::exception& e) {
        log::get("http.app").exception(e, "erro não tratado em WebSocket {}", req.path());
      } catch (...) {
        log::get("http.app").error("erro não tratado em WebSocket {}: {}", req.path(), describe(ep));
      }
      co_await handle.close(1011);
      co_return;
    }
    if (handle.is_open()) co_await handle.close(1000);
  }

  // Closes so that the last answer reaches the client: a socket closed with
  // unread input resets the connection, and a reset can discard the answer
  // before the client reads it. So: stop sending, then read and drop what
  // the client still sends, for a short while.
  asio::awaitable<void> graceful_close() {
    if constexpr (kTls) {
      lowest().expires_after(std::chrono::seconds(2));
      auto [ec] = co_await stream_.async_shutdown(kTuple);
      (void)ec;
    }
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!ec && !cut_) {
      lowest().expires_after(std::chrono::seconds(1));
      char scratch[4096];
      std::size_t drained = 0;
      while (drained < 1024 * 1024) {
        auto [rec, n] = co_await lowest().async_read_some(asio::buffer(scratch), kTuple);
        if (rec) break;
        drained += n;
      }
    }
    lowest().socket().close(ec);
  }

 private:
  std::shared_ptr<Server::Impl> srv_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::string address_;
  std::uint16_t port_;
  // Waiting for the next request (or the first): a polite stop ends it.
  // The place of this connection among the server's idle ones while it
  // waits for a request with nothing received.
  class IdleSlot {
   public:
    IdleSlot(Session& s, bool waiting_for_nothing) : s_(s) {
      if (!waiting_for_nothing) return;
      auto& list = s_.srv_->idle_connections;
      at_ = list.insert(list.end(), [&s = s_, this] {
        leave();
        s.cut_ = true;
        boost::system::error_code ec;
        s.lowest().socket().close(ec);
      });
    }
    ~IdleSlot() { leave(); }
    IdleSlot(const IdleSlot&) = delete;
    IdleSlot& operator=(const IdleSlot&) = delete;
    void leave() {
      if (!at_) return;
      s_.srv_->idle_connections.erase(*at_);
      at_.reset();
    }

   private:
    Session& s_;
    std::optional<std::list<std::function<void()>>::iterator> at_;
  };

  bool idle_ = true;
  bool cut_ = false;
  bool going_away_ = false;
  bool forced_ = false;
  std::shared_ptr<WsImpl<Stream>> ws_;
};

// The body of a connection's task; the session lives as long as it runs.
template <class Stream>
asio::awaitable<void> run_session(std::shared_ptr<Session<Stream>> session) {
  co_await session->run();
}

}  // namespace ox::http::detail
