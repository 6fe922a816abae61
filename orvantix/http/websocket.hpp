#pragma once
// A WebSocket endpoint's handle on its connection. The server accepts the
// upgrade before the handler runs (after the route's checks) and closes the
// connection when the handler returns.
//
// Sends from several coroutines are written one after the other in call
// order; one receive() may wait at the same time as sends.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "orvantix/async/asio.hpp"

namespace ox::http {

class WebSocket {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };

  // The connection behind a handle; the server implements it per stream kind.
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual asio::awaitable<void> accept() = 0;
    virtual asio::awaitable<void> send(std::string data, bool binary) = 0;
    virtual asio::awaitable<std::optional<Message>> receive() = 0;
    virtual asio::awaitable<void> close(int code, std::string reason) = 0;
    virtual bool is_open() const = 0;
    virtual bool accepted() const = 0;
    virtual int close_code() const = 0;
    virtual std::size_t queued() const = 0;
  };

  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Throw boost::system::system_error when the connection is gone.
  asio::awaitable<void> send_text(std::string text);
  asio::awaitable<void> send_binary(std::string data);
  // The next message; nullopt once the peer has closed or the connection has
  // ended (close_code() then tells how).
  asio::awaitable<std::optional<Message>> receive();
  // Sends a close frame (once) and waits for the peer's; never throws an
  // ordinary error.
  asio::awaitable<void> close(int code = 1000, std::string reason = {});

  bool is_open() const { return impl_->is_open(); }
  bool accepted() const { return impl_->accepted(); }
  // The close code received from the peer or sent to it; 0 while open, 1006
  // when the connection ended without a close frame.
  int close_code() const { return impl_->close_code(); }
  // Sends waiting behind the one being written.
  std::size_t queued() const { return impl_->queued(); }

  // For the application: the upgrade is accepted here (once).
  asio::awaitable<void> accept() { return impl_->accept(); }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ox::http
