#pragma once
// The Modbus application protocol as bytes: the request and response PDUs of
// the function codes the client sends (1 to 6 and 16), the MBAP header of
// Modbus TCP and the CRC of RTU frames. Pure functions, no I/O, so that the
// parsers of device answers can be fuzzed on their own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "drivers/modbus/codec.hpp"

namespace ox::drivers::modbus {

enum class Function : std::uint8_t {
  READ_COILS = 1,
  READ_DISCRETE_INPUTS = 2,
  READ_HOLDING_REGISTERS = 3,
  READ_INPUT_REGISTERS = 4,
  WRITE_SINGLE_COIL = 5,
  WRITE_SINGLE_REGISTER = 6,
  WRITE_MULTIPLE_REGISTERS = 16,
};

// Protocol limits of one request (Modbus application protocol 1.1b3).
inline constexpr int MAX_READ_BITS = 2000;
inline constexpr int MAX_READ_REGISTERS = 125;
inline constexpr int MAX_WRITE_REGISTERS = 123;
// A PDU is at most 253 bytes: function code plus 252 bytes of data.
inline constexpr std::size_t MAX_PDU = 253;

struct Request {
  Function function = Function::READ_HOLDING_REGISTERS;
  int address = 0;    // 0-based
  int count = 0;      // reads: bits or registers asked for
  bool coil = false;  // write single coil: the state
  Registers values;   // write single register (one) or multiple registers

  static Request read(Function f, int address, int count);
  static Request write_coil(int address, bool on);
  static Request write_register(int address, std::uint16_t value);
  static Request write_registers(int address, Registers values);

  bool is_write() const;
};

// A device's answer to one request. An exception answer carries its code
// (0 when the frame held none); a bit read carries one entry per bit the
// answer's bytes hold, at most the count asked for; a register read carries
// the registers returned, which may be fewer than asked for.
struct Response {
  Function function = Function::READ_HOLDING_REGISTERS;
  bool is_error = false;
  int exception_code = 0;
  std::vector<std::uint8_t> bits;
  Registers registers;
};

// A frame that does not answer the request it should answer: wrong function,
// wrong length, a byte count that disagrees with the frame, a write echo that
// names another address. The text is for the user (in Portuguese).
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends the PDU (function code and data) of `r`. Throws
// std::invalid_argument for a request outside the protocol's limits.
void append_request_pdu(std::vector<std::uint8_t>& out, const Request& r);

// The PDU of an answer to `r`, checked against it. Throws FrameError.
Response parse_response_pdu(std::span<const std::uint8_t> pdu, const Request& r);

// Length of the whole answer PDU to `r` from its first bytes: nullopt while
// more bytes are needed to tell (the byte count of a read comes second).
// Throws FrameError when the function code answers another request.
std::optional<std::size_t> response_pdu_length(std::span<const std::uint8_t> head,
                                               const Request& r);

// CRC-16 of RTU frames (polynomial 0xA001, initial 0xFFFF); sent low byte first.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// Modbus TCP header: transaction id, protocol id (0), length of what
// follows (unit id and PDU), unit id.
inline constexpr std::size_t MBAP_SIZE = 7;

struct Mbap {
  std::uint16_t transaction = 0;
  std::uint16_t protocol = 0;
  std::uint16_t length = 0;
  std::uint8_t unit = 0;
};

Mbap parse_mbap(std::span<const std::uint8_t, MBAP_SIZE> bytes);
void append_mbap(std::vector<std::uint8_t>& out, const Mbap& h);

// A whole answer frame in one of the two framings, parsed and checked
// against the request: the unit, the CRC or the header, then the PDU.
// Throws FrameError. These are what the client runs on every answer.
Response parse_tcp_frame(std::span<const std::uint8_t> frame, std::uint16_t transaction, int unit,
                         const Request& r);
Response parse_rtu_frame(std::span<const std::uint8_t> frame, int unit, const Request& r);

}  // namespace ox::drivers::modbus
