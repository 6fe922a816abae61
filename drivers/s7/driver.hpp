#pragma once
// The S7 driver of one device: its connection (rack and slot, or TSAPs for
// S7-200 and LOGO!), identification of the CPU, reads of the variables due
// in planned blocks packed into multi-item Read Var jobs, writes, and the
// messages that name the probable cause of every failure.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "drivers/base.hpp"
#include "drivers/s7/config.hpp"
#include "drivers/s7/planner.hpp"
#include "orvantix/async/sync.hpp"

namespace ox::drivers::s7 {

class S7Client;

// The device cannot be reached: affects the whole device, the connection
// is dropped.
class CommError : public std::runtime_error {
 public:
  explicit CommError(const std::string& message) : std::runtime_error(message) {}
};

struct ReturnCode {
  int code;
  std::string_view text;
};
// Texts of the item return codes a CPU gives.
inline constexpr std::array<ReturnCode, 6> RETURN_CODES{{
    {1, "falha de hardware no CLP"},
    {3, "acesso ao objeto não permitido"},
    {5, "endereço fora da área (o DB ou a área é menor que o endereço)"},
    {6, "tipo de dado não suportado"},
    {7, "tipo de dado inconsistente"},
    {10, "objeto não existe (DB inexistente no CLP)"},
}};
inline constexpr std::string_view PUT_GET_HINT =
    "no TIA Portal, libere PUT/GET (Propriedades da CPU › Proteção e segurança › Mecanismos de "
    "conexão › Permitir acesso com comunicação PUT/GET) e carregue a configuração na CPU";
inline constexpr std::string_view OPTIMIZED_HINT =
    "S7-1200/1500: confira se o DB está sem 'Acesso otimizado ao bloco' (propriedades do DB › "
    "Atributos)";

// Our client is linked in: the S7 protocol is always available.
bool available();

class S7Driver final : public Driver {
 public:
  // Validates cfg (DriverError); makes no connection.
  explicit S7Driver(S7DeviceConfig cfg);
  ~S7Driver() override;

  const S7DeviceConfig cfg;
  DriverStats stats;
  // Of the latest successful connection; pdu_length and cpu are kept
  // after a disconnection.
  std::optional<int> pdu_length;
  std::optional<std::string> cpu;
  std::optional<std::string> cpu_state;

  DriverStatus status() const override;
  bool connected() const;
  asio::awaitable<void> start() override;
  asio::awaitable<void> stop() override;
  asio::awaitable<TagValues> read(std::vector<DriverTagPtr> tags) override;
  asio::awaitable<void> write(DriverTagPtr tag, Value value) override;
  Json diagnostics() const override;

  S7TagPtr build_tag(std::string path, std::string_view address, const Json& s7_type) const;

  // "host:port".
  std::string target() const;
  // The user's message for a failed connection attempt, from the failure's
  // own text.
  std::string connect_msg(const std::string& text) const;
  // A whole job refused in the answer header.
  std::string header_msg(const std::string& text, int code) const;
  // One item refused, by its return code.
  std::string item_msg(int code) const;

  // The monotonic clock (seconds) that spaces connection attempts; tests
  // drive their own.
  void set_clock(std::function<double()> clock);

 private:
  double now() const;
  asio::awaitable<void> ensure_connected();
  asio::awaitable<void> read_cpu_info();
  void close_client();
  void drop(const std::string& msg);
  // Counts a failed connection of a read or write, once per new text.
  void connect_failed(const std::string& msg);
  asio::awaitable<void> read_blocks(const std::vector<ReadBlock>& blocks, TagValues& out,
                                    double ts);

  std::unique_ptr<S7Client> client_;
  AsyncMutex lock_;
  bool running_ = false;
  DriverStatus status_ = DriverStatus::STOPPED;
  double last_attempt_ = 0.0;
  std::function<double()> clock_;
};

}  // namespace ox::drivers::s7
