#pragma once
// The Modbus client driver: one ModbusDriver per configured device, reading
// its variables in planned blocks over one or more connections and writing
// them one at a time. A ModbusTransport is one master connection with the
// lock that lets one request at a time through it; all RTU devices of one
// serial port share one transport (see serial_lines.hpp).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/base.hpp"
#include "drivers/modbus/config.hpp"
#include "drivers/modbus/pdu.hpp"
#include "drivers/modbus/planner.hpp"
#include "orvantix/async/sync.hpp"

namespace ox::drivers::modbus {

class ModbusClient;

// The device cannot be reached: no connection, no answer, link lost.
class CommError : public std::runtime_error {
 public:
  explicit CommError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause(std::move(cause)) {}
  std::exception_ptr cause;
};

// The device answered with a Modbus exception; `code` 0 when it gave none.
class ModbusResponseError : public std::runtime_error {
 public:
  explicit ModbusResponseError(int code);
  int code;
};

struct ExceptionCode {
  int code;
  std::string_view text;
};

inline constexpr std::array<ExceptionCode, 9> EXCEPTION_CODES{{
    {1, "Função ilegal"},
    {2, "Endereço ilegal"},
    {3, "Valor ilegal"},
    {4, "Falha no escravo"},
    {5, "Reconhecido (processando)"},
    {6, "Escravo ocupado"},
    {8, "Erro de paridade de memória"},
    {10, "Gateway: caminho indisponível"},
    {11, "Gateway: equipamento não respondeu"},
}};

// "Exceção Modbus <code>: <text>", "desconhecida" for codes without an entry.
std::string exception_message(int code);

// Exception answers that say the address itself is refused: illegal
// function, address or value. Busy, acknowledge, device failure and gateway
// answers say nothing about the address and are tried again next scan.
bool refuses_address(int code);

// The read request of each area: coils 1, discrete inputs 2, input
// registers 4, holding registers 3.
Function read_function(Area a);

class ModbusTransport {
 public:
  // No input or output, no validation.
  explicit ModbusTransport(ModbusDeviceConfig cfg);
  ~ModbusTransport();
  ModbusTransport(const ModbusTransport&) = delete;
  ModbusTransport& operator=(const ModbusTransport&) = delete;

  // Endpoint, framing, serial settings and timing of this connection. A
  // shared serial transport keeps the settings of the device it was made for.
  const ModbusDeviceConfig cfg;
  // Held by every caller from before ensure_connected() until after its last
  // call(); waiting has no time limit.
  AsyncMutex lock;
  // Why the latest connection attempt failed; cleared by a success.
  std::optional<std::string> last_connect_error;

  bool connected() const;
  bool has_client() const { return client_ != nullptr; }
  // Monotonic seconds at which the latest attempt began; 0 before any.
  double last_attempt() const { return last_attempt_; }

  // Connects when not connected, at most once per reconnect_delay. Throws
  // CommError. A cancellation of the caller passes through.
  asio::awaitable<void> ensure_connected();
  // One request, the answer returned only when it is not an exception.
  // Throws ModbusResponseError (link kept, no pause) or CommError (link
  // closed). After a good answer waits request_delay_ms, still under the
  // caller's lock.
  asio::awaitable<Response> call(const Request& request, int unit);
  // Closes the link and keeps the client. Takes no lock.
  void close();
  // "host:port", or the serial port as configured.
  std::string target() const;

  // The monotonic clock (seconds) that spaces connection attempts; tests
  // drive their own.
  void set_clock(std::function<double()> clock);

 private:
  double now() const;

  std::unique_ptr<ModbusClient> client_;
  double last_attempt_ = 0.0;
  std::function<double()> clock_;
};

class ModbusDriver final : public Driver {
 public:
  // Validates cfg (DriverError). A transport passed in (a shared serial
  // port) belongs to its giver; otherwise the driver makes one per TCP
  // connection of cfg.connections.
  explicit ModbusDriver(ModbusDeviceConfig cfg,
                        std::shared_ptr<ModbusTransport> transport = nullptr);
  ~ModbusDriver() override;

  const ModbusDeviceConfig cfg;
  DriverStats stats;

  DriverStatus status() const override;
  // Connects the primary transport; an unreachable device is a state, not
  // a failure. A disabled device only starts running.
  asio::awaitable<void> start() override;
  // Closes every transport; keeps statistics, isolation and plan.
  asio::awaitable<void> stop() override;
  asio::awaitable<TagValues> read(std::vector<DriverTagPtr> tags) override;
  asio::awaitable<void> write(DriverTagPtr tag, Value value) override;
  Json diagnostics() const override;

  ModbusTagPtr build_tag(std::string path, std::string_view address,
                         std::string_view data_type = "uint16",
                         std::string_view byte_order = "ABCD",
                         std::optional<std::int64_t> unit_id = std::nullopt) const;
  void reset_isolation() override;
  // Stops reading without closing the transport: what the device registry
  // does to an RTU device whose serial port other devices still use.
  void halt() { running_ = false; }

  bool running() const { return running_; }
  ModbusTransport& transport() const { return *transport_; }
  const std::shared_ptr<ModbusTransport>& transport_ptr() const { return transport_; }
  std::size_t extra_connections() const { return extra_.size(); }
  const IsolatedSet& isolated() const { return isolated_; }
  int iso_ver() const { return iso_ver_; }
  // How many plans reads have made (a new plan per change of records or isolation).
  std::uint64_t plans_made() const { return plans_made_; }

 private:
  struct Plan;

  asio::awaitable<void> read_blocks(std::vector<const ReadBlock*> blocks, ModbusTransport* tr,
                                    TagValues* out);
  asio::awaitable<void> read_block(const ReadBlock& block, ModbusTransport& tr, TagValues& out);
  asio::awaitable<void> read_individually(const ReadBlock& block, ModbusTransport& tr,
                                          TagValues& out);
  asio::awaitable<Response> request(const ReadBlock& block, ModbusTransport& tr);
  static void decode_block(const ReadBlock& block, const Response& data, TagValues& out);
  asio::awaitable<void> write_regs(int offset, const Registers& regs, int unit);

  std::shared_ptr<ModbusTransport> transport_;
  std::vector<std::unique_ptr<ModbusTransport>> extra_;
  IsolatedSet isolated_;
  bool running_ = false;
  DriverStatus status_ = DriverStatus::STOPPED;
  int iso_ver_ = 0;
  std::uint64_t plans_made_ = 0;
  std::shared_ptr<const Plan> plan_;
};

}  // namespace ox::drivers::modbus
