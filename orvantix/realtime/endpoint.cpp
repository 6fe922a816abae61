#include "orvantix/realtime/endpoint.hpp"

#include <any>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <string>

#include "orvantix/app/state.hpp"
#include "orvantix/auth/model.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/http/origin.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/router.hpp"
#include "orvantix/http/websocket.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/base/msgpack.hpp"
#include "orvantix/realtime/hub.hpp"
#include "orvantix/realtime/hub_internal.hpp"
#include "orvantix/realtime/client_address.hpp"

namespace ox::realtime {

namespace {

constexpr const char* kConnKey = "realtime.conn";

// What the check learned about the connection, for the handler.
struct WsConn {
  auth::UserView user;
  auth::PermSet perms;
  std::optional<std::string> token;
};

[[noreturn]] void refuse() { throw Error("forbidden", "conexão recusada", 403); }

// A browser names the page that opens a WebSocket in Origin; a page of
// another site must not ride on the operator's cookie. Clients that are no
// browser send no Origin.
bool same_origin(const http::Request& req) {
  auto origin = req.header("origin");
  return !origin || http::same_host(*origin, req);
}

asio::awaitable<void> receive_loop(RealtimeHub& hub, SessionPtr s) {
  json::ParseLimits limits;
  limits.max_bytes = WS_MAX_FRAME;
  limits.max_depth = WS_MAX_DEPTH;
  for (;;) {
    auto m = co_await s->ws->receive();
    if (!m) break;
    if (m->data.size() > WS_MAX_FRAME) {
      hub.end_session(*s, 1009, "mensagem grande demais");
      break;
    }
    // Every frame that cannot be read, a too deeply nested one included, is
    // answered and the session goes on: the depth limit already keeps the
    // reader safe, and closing would cost the client its subscriptions.
    std::optional<Json> msg;
    try {
      msg = m->binary ? ox::msgpack::unpack(m->data, limits) : json::parse(m->data, limits);
    } catch (const Error&) {
    }
    if (!msg) {
      co_await hub.send(
          s, Json{{"op", "error"}, {"code", "bad_message"}, {"message", "mensagem ilegível"}});
      continue;
    }
    co_await hub.handle(s, std::move(*msg));
  }
  hub.end_session(*s, 1000, {});
}

// Closes the connection once the session is ended, from whichever side.
asio::awaitable<void> closer(SessionPtr s) {
  co_await s->ended.wait();
  co_await s->ws->close(s->end_code, s->end_reason);
}

}  // namespace

asio::awaitable<void> ws_check(app::AppState& app, http::Request& req) {
  if (app.hub == nullptr || app.auth == nullptr)
    throw Error("unavailable", "tempo real indisponível", 503);
  const std::string header(req.header(auth::SESSION_HEADER).value_or(""));
  const std::string sid = req.query(auth::SESSION_QUERY).value_or("");
  const std::string cookie = req.cookie(std::string(auth::COOKIE)).value_or("");
  auto token = auth::request_token(header, sid, cookie);
  if (app.auth->enabled() && header.empty() && sid.empty() && !cookie.empty() && !same_origin(req))
    refuse();
  auto user = app.auth->user_for_token(token, req.client_address());
  if (!user || user->user().must_change_password) refuse();
  auto perms = app.auth->perms(*user);
  if (!perms.contains("read")) refuse();
  req.local(kConnKey) = WsConn{*user, perms, token};
  req.user = std::move(*user);
  co_return;
}

asio::awaitable<void> ws_serve(app::AppState& app, http::Request& req, http::WebSocket& ws) {
  RealtimeHub& hub = *app.hub;
  const auto* conn = std::any_cast<WsConn>(&req.local(kConnKey));
  if (conn == nullptr) co_return;
  auto s = std::make_shared<Session>(std::make_shared<http::WebSocket>(ws),
                                     req.query("fmt").value_or("json") == "msgpack");
  s->username = conn->user.username();
  s->name = conn->user.user().name;
  s->station = host_only(req.client_address());
  // Taken once at connection; every request also re-reads the live rights.
  s->can_write = conn->perms.contains("write_tags");
  s->user = std::make_shared<const auth::UserView>(conn->user);
  s->auth = app.auth;
  s->token = conn->token;
  Task sender = hub.open(s);

  std::exception_ptr ep;
  try {
    using namespace asio::experimental::awaitable_operators;
    co_await (receive_loop(hub, s) && closer(s));
  } catch (...) {
    ep = std::current_exception();
  }
  hub.close(s);
  sender.cancel();
  s->writer_task.cancel();
  if (ep && is_cancellation(ep)) std::rethrow_exception(ep);
  if (ep) {
    log::get("orvantix.ws").debug("sessão {} encerrada: {}", s->id, error_text(ep));
    co_await ws.close(1011, {});
  }
}

void add_ws_route(http::Router& r, app::AppState& app) {
  r.ws("/ws/tags",
       [&app](http::Request& req, http::WebSocket& ws) { return ws_serve(app, req, ws); })
      .check([&app](http::Request& req) { return ws_check(app, req); })
      .hidden();
}

}  // namespace ox::realtime
