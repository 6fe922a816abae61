// Connections over plain TCP. The TLS ones are in session_tls.cpp: each
// instantiation is a large object of its own, and apart they compile in
// parallel.
#include "orvantix/http/session.ipp"

namespace ox::http::detail {

template class WsImpl<beast::tcp_stream>;
template class Session<beast::tcp_stream>;

asio::awaitable<void> plain_session(std::shared_ptr<Server::Impl> srv, tcp::socket sock, std::string address,
                                    std::uint16_t port) {
  // Made here, not in the task: the session counts as open from the moment
  // it is accepted.
  return run_session(std::make_shared<Session<beast::tcp_stream>>(
      std::move(srv), beast::tcp_stream(std::move(sock)), std::move(address), port));
}

}  // namespace ox::http::detail
