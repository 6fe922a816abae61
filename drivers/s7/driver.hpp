#pragma once
// The S7 driver of one device: its connection (rack and slot, or TSAPs for
// S7-200 and LOGO!), identification of the CPU, reads of the variables due
// in planned blocks packed into multi-item Read Var jobs, writes, and the
// messages that name the probable cause of every failure.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drivers/base.hpp"
#include "drivers/s7/config.hpp"
#include "drivers/s7/items.hpp"
#include "drivers/s7/planner.hpp"
#include "drivers/s7/proto.hpp"
#include "orvantix/async/sync.hpp"

namespace ox::drivers::s7 {

class S7Client;
class ProtocolError;

inline constexpr std::string_view PUT_GET_HINT =
    "no TIA Portal, libere PUT/GET (Propriedades da CPU › Proteção e segurança › Mecanismos de "
    "conexão › Permitir acesso com comunicação PUT/GET) e carregue a configuração na CPU";
inline constexpr std::string_view OPTIMIZED_HINT =
    "S7-1200/1500: confira se o DB está sem 'Acesso otimizado ao bloco' (propriedades do DB › "
    "Atributos)";

// Blocks dealt into multi-item Read Var jobs whose job and answer both fit
// `pdu`, in plan order; `big` are the blocks no answer can hold.
struct PackedReads {
  std::vector<std::vector<ReadBlock>> batches;
  std::vector<ReadBlock> big;
};
PackedReads pack_requests(const std::vector<ReadBlock>& blocks, int pdu);

// An isolation key for the diagnostics: "DB1.byte 10 (4 byte(s))",
// "Mbyte 10 (2 byte(s))".
std::string key_text(const S7Key& k);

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
  // Lets the isolated variables share blocks again from the next cycle on.
  void reset_isolation() override;

  // "host:port".
  std::string target() const;
  // The user's message for a failed connection attempt, from the failure's
  // own text.
  std::string connect_msg(const std::string& text) const;
  // A whole job refused in the answer header.
  std::string header_msg(const std::string& text, int code) const;
  // One item refused, by its return code.
  std::string item_msg(int code) const;
  std::string item_msg(const ItemError& err) const;
  // A write refused by the CPU: the header's error code or the item's
  // return code, explained.
  std::string write_msg(const ProtocolError& e) const;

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
  // One job on the current connection within the device time-out. Lost
  // links and silence become CommError; the CPU's refusals pass as
  // ProtocolError.
  asio::awaitable<proto::Answer> exchange(proto::Bytes job);
  asio::awaitable<TagValues> read_all(const std::vector<S7TagPtr>& tags);
  asio::awaitable<std::vector<ItemOutcome>> read_batch(const std::vector<ReadBlock>& batch);
  asio::awaitable<ItemOutcome> read_big(const ReadBlock& b);
  asio::awaitable<void> write_raw(Area area, int db, int start, proto::Transport t,
                                  std::vector<std::uint8_t> data);
  asio::awaitable<void> write_bytes(const S7Address& a, int start,
                                    std::span<const std::uint8_t> data);
  int pdu_or_default() const;

  std::unique_ptr<S7Client> client_;
  AsyncMutex lock_;
  bool running_ = false;
  DriverStatus status_ = DriverStatus::STOPPED;
  double last_attempt_ = 0.0;
  // Key of a variable whose block was refused -> the latest item message
  // of its address ("" while it reads well). Such keys get blocks of their
  // own until reset_isolation.
  std::map<S7Key, std::string> isolated_;
  std::function<double()> clock_;
};

}  // namespace ox::drivers::s7
