#include "orvantix/http/websocket.hpp"

namespace ox::http {

asio::awaitable<void> WebSocket::send_text(std::string text) { return impl_->send(std::move(text), false); }

asio::awaitable<void> WebSocket::send_binary(std::string data) { return impl_->send(std::move(data), true); }

asio::awaitable<std::optional<WebSocket::Message>> WebSocket::receive() { return impl_->receive(); }

asio::awaitable<void> WebSocket::close(int code, std::string reason) { return impl_->close(code, std::move(reason)); }

}  // namespace ox::http
