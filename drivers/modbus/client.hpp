#pragma once
// Our Modbus master on the event loop: Modbus TCP, RTU frames inside a TCP
// stream (serial-to-Ethernet converters in transparent mode) and RTU on a
// serial port with the 3.5-character silence between frames. One request at
// a time per client: its owner serialises the callers.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "drivers/modbus/pdu.hpp"
#include "orvantix/async/asio.hpp"

namespace ox::drivers::modbus {

struct ModbusDeviceConfig;

// How a request failed to get an answer. The kind's name is shown to users
// between parentheses ("Sem resposta (TimeoutError): ...").
enum class FailureKind { TIMEOUT, OS, PROTOCOL };

std::string_view to_string(FailureKind k);

class ClientFailure : public std::runtime_error {
 public:
  ClientFailure(FailureKind kind, const std::string& text) : std::runtime_error(text), kind(kind) {}
  FailureKind kind;
};

struct ClientSettings {
  enum class Link { TCP, SERIAL };
  Link link = Link::TCP;
  bool rtu = false;  // RTU framing (always on a serial link)
  std::string host;
  int port = 502;
  std::string serial_port;
  int baudrate = 19200;
  char parity = 'N';
  int stopbits = 1;
  int bytesize = 8;
  std::chrono::microseconds timeout{1'000'000};  // per attempt, and for the connect
  int retries = 1;                               // resends after a time-out

  static ClientSettings from(const ModbusDeviceConfig& cfg);
};

class ModbusClient {
 public:
  // Makes no connection.
  ModbusClient(Executor ex, ClientSettings settings);
  // Closes the connection; answers still on their way are dropped.
  ~ModbusClient();
  ModbusClient(const ModbusClient&) = delete;
  ModbusClient& operator=(const ModbusClient&) = delete;

  const ClientSettings& settings() const;

  // Opens the link within the time-out. False when the time-out passed;
  // ClientFailure(OS) with the system's text when the link was refused.
  // A cancellation of the caller passes through as operation_aborted.
  asio::awaitable<bool> connect();
  bool is_open() const;
  // Closes the link; the client can connect again.
  void close();

  // One request and its answer (an exception answer included), with the
  // time-out per attempt and the resends after a time-out. Throws
  // ClientFailure; the link stays as it was (the owner decides whether to
  // close it). A cancellation of the caller passes through as
  // operation_aborted and leaves the link usable: a late answer to a
  // cancelled or timed-out request is told apart by its transaction id on
  // TCP, and flushed before the next request in RTU framing.
  // Unit 0 in RTU framing is a broadcast: a write gets no answer and
  // succeeds once the frame is out.
  asio::awaitable<Response> request(const Request& r, int unit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ox::drivers::modbus
