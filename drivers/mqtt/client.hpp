#pragma once
// Our MQTT 3.1.1 client on the event loop, over TCP or TLS: CONNECT with user
// name, password, keep-alive, clean session and will; PUBLISH at QoS 0 and 1
// (QoS 1 waits for its PUBACK); receipt at QoS 0, 1 and 2 with their
// acknowledgements; SUBSCRIBE and UNSUBSCRIBE; PINGREQ and the detection of a
// silent broker.
//
// One object is one connection: its owner makes a new client for every
// attempt and ends it with disconnect() (the broker drops the will) or
// close() (the broker publishes it). Every expected failure is an MqttError
// whose text is ready for the device page; a loss the client finds itself is
// told through on_close, once.
//
// Single-threaded: every call runs on the executor given at construction.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drivers/mqtt/packet.hpp"
#include "orvantix/async/asio.hpp"
#include "orvantix/async/task.hpp"

namespace boost::asio::ssl {
class context;
}

namespace ox::drivers::mqtt {

// A client TLS context. With `verify` the broker's certificate and host name
// are checked against the CAs of `ca_file` (PEM), or the system's store when
// it is empty; without it nothing is checked. A CA file that cannot be read
// throws the TLS library's error.
std::shared_ptr<asio::ssl::context> make_ssl_context(bool verify = true,
                                                     const std::string& ca_file = {});

struct MqttWill {
  std::string topic;
  std::string payload;
  int qos = 1;
  bool retain = false;
};

struct MqttOptions {
  std::string client_id;
  std::string username;
  std::string password;  // sent only with a user name
  int keepalive = 30;    // seconds; 0 sends no PINGREQ and never declares the broker dead
  bool clean_session = true;
  std::shared_ptr<asio::ssl::context> ssl_context;  // none: plain TCP
  std::optional<MqttWill> will;
  // Seconds for opening the connection, the CONNACK and every acknowledgement.
  double timeout = 5.0;
  // Every delivered message: topic, payload, retain. Runs inside the receive
  // task, which reads nothing until it returns: it must not wait for the
  // client.
  std::function<void(const std::string&, const std::string&, bool)> on_message;
  // A loss the client found itself (broker gone, silent, malformed traffic),
  // with its reason. Never for disconnect() or close().
  std::function<void(const std::string&)> on_close;
};

class MqttClient {
 public:
  // Opens nothing.
  MqttClient(Executor ex, std::string host, int port, MqttOptions options);
  // The owner ends the client with close() or disconnect() first; a client
  // destroyed while connected cancels its tasks and drops the connection.
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Opens the connection and exchanges CONNECT/CONNACK within the time-out,
  // then starts the receive task and, with a keep-alive, the keep-alive
  // task. Called once per client.
  asio::awaitable<void> connect();
  // Sends DISCONNECT (errors ignored) and ends the connection.
  asio::awaitable<void> disconnect();
  // Ends the connection without DISCONNECT: the broker publishes the will.
  asio::awaitable<void> close();

  // QoS 1 or more is published as QoS 1 and waits for the PUBACK.
  asio::awaitable<void> publish(std::string_view topic, std::string_view payload, int qos = 0,
                                bool retain = false);
  // One return code per filter as the broker gave them (128: refused).
  asio::awaitable<std::vector<int>> subscribe(std::vector<std::pair<std::string, int>> topics);
  // Silent while disconnected.
  asio::awaitable<void> unsubscribe(std::vector<std::string> topics);

  bool connected() const;
  bool session_present() const;
  // Why the connection ended; nullopt while it is open or before it opened.
  const std::optional<std::string>& closed_reason() const;
  std::uint64_t rx_messages() const;
  std::uint64_t tx_messages() const;
  const std::string& client_id() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  // The receive, keep-alive and teardown tasks. Outside Impl: the tasks keep
  // Impl alive, and a group must not end inside the last task it runs.
  std::unique_ptr<TaskGroup> tasks_;
};

}  // namespace ox::drivers::mqtt
