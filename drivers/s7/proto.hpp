#pragma once
// S7comm on ISO-on-TCP, as bytes: the TPKT and COTP framing, the job
// messages the client sends (Setup Communication, Read Var, Write Var, SZL
// reads) and the parsers of the controller's answers. No I/O here: every
// parser takes the bytes received and checks every length against what is
// there before it reads or allocates.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "drivers/s7/address.hpp"

namespace ox::drivers::s7::proto {

using Bytes = std::vector<std::uint8_t>;

// The peer's bytes do not make the message they should.
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t TPKT_HEADER = 4;
inline constexpr std::size_t COTP_DT_HEADER = 3;  // 02 F0 80
// The largest PDU a CPU negotiates is 960; a frame is the PDU, the COTP
// header and the TPKT header. Longer frames are refused unread.
inline constexpr std::size_t MAX_FRAME = 960 + COTP_DT_HEADER + TPKT_HEADER + 64;
inline constexpr int MIN_PDU = 64;

// ---- framing ---------------------------------------------------------------

// The length a TPKT header announces (the whole frame). Throws FrameError for
// another version, a length below 7 or above `max_frame`.
std::size_t tpkt_length(std::span<const std::uint8_t> header, std::size_t max_frame = MAX_FRAME);

// COTP Connection Request with the calling (local) and called (remote) TSAP
// and a TPDU size of 1024, as a whole frame.
Bytes connect_request(int local_tsap, int remote_tsap);

enum class Cotp { CONNECT_CONFIRM, DISCONNECT_REQUEST, ERROR, DATA, OTHER };
// The COTP kind of a whole frame. Throws FrameError when the COTP header does
// not fit the frame.
Cotp cotp_kind(std::span<const std::uint8_t> frame);
// The S7 PDU inside a COTP data frame. Throws FrameError.
std::span<const std::uint8_t> data_payload(std::span<const std::uint8_t> frame);
// An S7 PDU framed for sending: TPKT, COTP DT with end of TSDU, the PDU.
Bytes frame_job(std::span<const std::uint8_t> pdu);

// ---- jobs (S7 PDUs, PDU reference at bytes 4..5) ----------------------------

void set_reference(Bytes& pdu, std::uint16_t ref);

Bytes setup_communication(int pdu_request);

struct ReadItem {
  Area area = Area::DB;
  int db = 0;
  int start = 0;  // byte
  int count = 0;  // bytes
};

// Bytes of an S7 PDU for a Read Var of `n` items, and of its answer when
// every item comes back with `data` bytes in all (fill bytes included).
inline constexpr int read_request_size(int n) { return 12 + 2 + 12 * n; }

Bytes read_var(std::span<const ReadItem> items);

enum class Transport : std::uint8_t { BIT = 0x01, BYTE = 0x02 };
// One item. For BIT, `start` is the bit address (byte * 8 + bit) and `data`
// one byte 0/1; for BYTE, `start` is the byte.
Bytes write_var(Area area, int db, int start, Transport t, std::span<const std::uint8_t> data);

// A read of one system status list (userdata, CPU functions, read SZL).
Bytes read_szl(std::uint16_t id, std::uint16_t index);

// ---- answers -------------------------------------------------------------------

inline constexpr std::uint8_t ROSCTR_JOB = 0x01;
inline constexpr std::uint8_t ROSCTR_ACK = 0x02;
inline constexpr std::uint8_t ROSCTR_ACK_DATA = 0x03;
inline constexpr std::uint8_t ROSCTR_USERDATA = 0x07;

struct Answer {
  std::uint8_t rosctr = 0;
  std::uint16_t ref = 0;
  std::uint16_t error = 0;  // header error class << 8 | code (ack and ack-data)
  Bytes param;
  Bytes data;
};

// Header and lengths of an S7 PDU received. Throws FrameError.
Answer parse_answer(std::span<const std::uint8_t> pdu);
// The PDU length the peer granted in its Setup Communication ack.
int parse_setup(const Answer& a);

struct ItemResult {
  std::uint8_t return_code = 0;  // 0xFF: success
  Bytes data;
};

// The items of a Read Var answer, one per item asked, in order. An item's
// data may not exceed what was asked. Throws FrameError.
std::vector<ItemResult> parse_read(const Answer& a, std::span<const ReadItem> asked);
// The return code of a one-item Write Var answer. Throws FrameError.
std::uint8_t parse_write(const Answer& a);

struct Szl {
  std::uint16_t id = 0;
  std::uint16_t index = 0;
  std::uint16_t record_length = 0;
  std::vector<Bytes> records;
  bool last_unit = true;
  std::uint8_t sequence = 0;
};

// The SZL of a userdata answer. Throws FrameError, or SzlRefused with the
// answer's error code when the CPU refused the list.
class SzlRefused : public FrameError {
 public:
  SzlRefused(std::uint16_t code, const std::string& what) : FrameError(what), code(code) {}
  std::uint16_t code;
};
Szl parse_szl(const Answer& a);

// Hex dump "03 00 00 16 ..." for messages and tests.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace ox::drivers::s7::proto
