// Connections over TLS. The plain ones are in session_plain.cpp: each
// instantiation is a large object of its own, and apart they compile in
// parallel.
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "orvantix/http/session.ipp"

namespace ox::http::detail {

using TlsStream = ssl::stream<beast::tcp_stream>;

template class WsImpl<TlsStream>;
template class Session<TlsStream>;

asio::awaitable<void> tls_session(std::shared_ptr<Server::Impl> srv, tcp::socket sock, ssl::context& tls,
                                  std::string address, std::uint16_t port) {
  // Made here, not in the task: the session counts as open from the moment
  // it is accepted.
  TlsStream stream(beast::tcp_stream(std::move(sock)), tls);
  return run_session(std::make_shared<Session<TlsStream>>(std::move(srv), std::move(stream), std::move(address), port));
}

}  // namespace ox::http::detail
