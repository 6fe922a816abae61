#pragma once
// Our S7 client on the event loop: ISO-on-TCP (TPKT/COTP) with explicit
// TSAPs or rack and slot, Setup Communication, multi-item Read Var, Write
// Var, SZL reads of the CPU model and run state, and area reads split to the
// negotiated PDU. One job at a time: its owner serialises the callers.
//
// Time limits belong to the caller (ox::with_timeout): a cancelled job
// leaves the stream in step, since bytes already received stay buffered and
// each answer is matched to its job by PDU reference, so a late answer to a
// cancelled job is dropped and never taken for the next job's answer.
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "drivers/s7/proto.hpp"
#include "orvantix/async/asio.hpp"

namespace ox::drivers::s7 {

// Failures of the client. The texts are English, like the library errors the
// driver's messages look into: a connection refusal holds "refused", a COTP
// refusal "COTP", a failed negotiation "PDU", a refused job "error code" and
// its code, a refused item its return code as "(0x0a)".
class S7Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The link failed or closed ("[Errno 111] Connection refused",
// "connection closed by peer", a COTP refusal).
class ConnectionError : public S7Error {
 public:
  using S7Error::S7Error;
};
// The controller refused or garbled an answer. `error_code` is the answer
// header's class << 8 | code (0 when none), `return_code` an item's return
// code (-1 when none).
class ProtocolError : public S7Error {
 public:
  ProtocolError(const std::string& what, int error_code = 0, int return_code = -1)
      : S7Error(what), error_code(error_code), return_code(return_code) {}
  int error_code;
  int return_code;
};

// The run state of the CPU (SZL 0x0424).
enum class CpuState { RUN, STOP, UNKNOWN };

class S7Client {
 public:
  explicit S7Client(Executor ex);
  // Closes the link: a CPU has few connection slots.
  ~S7Client();
  S7Client(const S7Client&) = delete;
  S7Client& operator=(const S7Client&) = delete;

  // TCP, COTP connection with the TSAPs, Setup Communication asking for
  // `pdu_request` bytes. Throws ConnectionError or ProtocolError and leaves
  // the client closed; a cancellation passes through as operation_aborted.
  asio::awaitable<void> connect(std::string host, int port, int local_tsap, int remote_tsap,
                                int pdu_request);
  // Rack/slot: local TSAP 0x0100, remote type << 8 | rack << 5 | slot.
  static int rack_slot_tsap(int connection_type, int rack, int slot);

  bool connected() const;
  // The negotiated PDU length; 0 when not connected.
  int pdu_length() const;
  // Immediate and idempotent.
  void close();

  // One job (an S7 PDU from proto) and its answer; the reference is set
  // here. A header error throws ProtocolError with its code.
  asio::awaitable<proto::Answer> exchange(proto::Bytes pdu);

  // Multi-item Read Var: one result per item (return code 0xFF with data,
  // or the refusal's code). The job must fit the PDU.
  asio::awaitable<std::vector<proto::ItemResult>> read_var(std::vector<proto::ReadItem> items);
  // One Write Var item. Throws ProtocolError with the item's return code.
  asio::awaitable<void> write_var(Area area, int db, int start, proto::Transport t,
                                  std::vector<std::uint8_t> data);
  // `size` bytes from `start`, in one-item jobs of at most PDU - 18 bytes.
  asio::awaitable<std::vector<std::uint8_t>> read_area(Area area, int db, int start, int size);
  // The module type name (Latin-1 bytes, padding kept).
  asio::awaitable<std::string> cpu_module_name();
  asio::awaitable<CpuState> cpu_state();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ox::drivers::s7
