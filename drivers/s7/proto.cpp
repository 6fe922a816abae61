#include "drivers/s7/proto.hpp"

#include <fmt/format.h>

namespace ox::drivers::s7::proto {

namespace {

void put16(Bytes& out, int v) {
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Header of a job: protocol id, ROSCTR, reserved, reference (set on
// sending), parameter and data lengths.
Bytes header(std::uint8_t rosctr, std::size_t param_len, std::size_t data_len) {
  Bytes out{0x32, rosctr, 0x00, 0x00, 0x00, 0x00};
  put16(out, static_cast<int>(param_len));
  put16(out, static_cast<int>(data_len));
  return out;
}

// One requested item, addressed as an ANY pointer: 12 0A 10, transport size, count,
// DB, area, bit address on 24 bits.
void any_pointer_item(Bytes& out, std::uint8_t transport, int count, int db, Area area,
               std::int64_t bit_address) {
  out.insert(out.end(), {0x12, 0x0A, 0x10, transport});
  put16(out, count);
  put16(out, db);
  out.push_back(code(area));
  out.push_back(static_cast<std::uint8_t>((bit_address >> 16) & 0xFF));
  out.push_back(static_cast<std::uint8_t>((bit_address >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(bit_address & 0xFF));
}

}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", b);
  }
  return out;
}

std::size_t tpkt_length(std::span<const std::uint8_t> h, std::size_t max_frame) {
  if (h.size() < TPKT_HEADER) throw FrameError("TPKT header incomplete");
  if (h[0] != 0x03) throw FrameError(fmt::format("TPKT version {} instead of 3", h[0]));
  const std::size_t n = get16(h, 2);
  if (n < TPKT_HEADER + COTP_DT_HEADER || n > max_frame)
    throw FrameError(fmt::format("TPKT length {} out of bounds", n));
  return n;
}

Bytes connect_request(int local_tsap, int remote_tsap) {
  Bytes out{0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00,
            0x00, 0x00, 0x01, 0x00, 0xC0, 0x01, 0x0A,  // TPDU size 1024
            0xC1, 0x02};
  put16(out, local_tsap);
  out.insert(out.end(), {0xC2, 0x02});
  put16(out, remote_tsap);
  return out;
}

Cotp cotp_kind(std::span<const std::uint8_t> frame) {
  if (frame.size() < TPKT_HEADER + 2) throw FrameError("COTP header missing");
  const std::size_t li = frame[4];
  if (li < 1 || TPKT_HEADER + 1 + li > frame.size())
    throw FrameError("COTP header length out of bounds");
  switch (frame[5] & 0xF0) {
    case 0xD0:
      return Cotp::CONNECT_CONFIRM;
    case 0x80:
      return Cotp::DISCONNECT_REQUEST;
    case 0x70:
      return Cotp::ERROR;
    case 0xF0:
      return Cotp::DATA;
    default:
      return Cotp::OTHER;
  }
}

std::span<const std::uint8_t> data_payload(std::span<const std::uint8_t> frame) {
  if (cotp_kind(frame) != Cotp::DATA) throw FrameError("COTP frame is not data");
  const std::size_t li = frame[4];
  if (li < 2) throw FrameError("COTP data header too short");
  // S7 PDUs are never longer than one TPDU; a fragment is no answer.
  if ((frame[6] & 0x80) == 0) throw FrameError("COTP data fragment without end of TSDU");
  return frame.subspan(TPKT_HEADER + 1 + li);
}

Bytes frame_job(std::span<const std::uint8_t> pdu) {
  const std::size_t n = TPKT_HEADER + COTP_DT_HEADER + pdu.size();
  Bytes out{0x03, 0x00};
  put16(out, static_cast<int>(n));
  out.insert(out.end(), {0x02, 0xF0, 0x80});
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

void set_reference(Bytes& pdu, std::uint16_t ref) {
  if (pdu.size() < 6) return;
  pdu[4] = static_cast<std::uint8_t>(ref >> 8);
  pdu[5] = static_cast<std::uint8_t>(ref & 0xFF);
}

Bytes setup_communication(int pdu_request) {
  Bytes out = header(ROSCTR_JOB, 8, 0);
  out.insert(out.end(), {0xF0, 0x00, 0x00, 0x01, 0x00, 0x01});
  put16(out, pdu_request);
  return out;
}

Bytes read_var(std::span<const ReadItem> items) {
  Bytes out = header(ROSCTR_JOB, 2 + 12 * items.size(), 0);
  out.push_back(0x04);
  out.push_back(static_cast<std::uint8_t>(items.size()));
  for (const auto& it : items)
    any_pointer_item(out, 0x02, it.count, it.db, it.area, static_cast<std::int64_t>(it.start) * 8);
  return out;
}

Bytes write_var(Area area, int db, int start, Transport t, std::span<const std::uint8_t> data) {
  const bool bit = t == Transport::BIT;
  Bytes out = header(ROSCTR_JOB, 14, 4 + data.size());
  out.push_back(0x05);
  out.push_back(0x01);
  any_pointer_item(out, static_cast<std::uint8_t>(t), static_cast<int>(data.size()), db, area,
            bit ? start : static_cast<std::int64_t>(start) * 8);
  out.push_back(0x00);
  out.push_back(bit ? 0x03 : 0x04);
  put16(out, static_cast<int>(bit ? data.size() : data.size() * 8));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes read_szl(std::uint16_t id, std::uint16_t index) {
  Bytes out = header(ROSCTR_USERDATA, 8, 8);
  out.insert(out.end(), {0x00, 0x01, 0x12, 0x04, 0x11, 0x44, 0x01, 0x00});
  out.insert(out.end(), {0xFF, 0x09, 0x00, 0x04});
  put16(out, id);
  put16(out, index);
  return out;
}

Answer parse_answer(std::span<const std::uint8_t> pdu) {
  if (pdu.size() < 10) throw FrameError(fmt::format("S7 header incomplete ({} bytes)", pdu.size()));
  if (pdu[0] != 0x32) throw FrameError(fmt::format("protocol id 0x{:02x} is not S7comm", pdu[0]));
  Answer a;
  a.rosctr = pdu[1];
  a.ref = get16(pdu, 4);
  const std::size_t plen = get16(pdu, 6);
  const std::size_t dlen = get16(pdu, 8);
  std::size_t at = 10;
  if (a.rosctr == ROSCTR_ACK || a.rosctr == ROSCTR_ACK_DATA) {
    if (pdu.size() < 12) throw FrameError("S7 ack header incomplete");
    a.error = get16(pdu, 10);
    at = 12;
  } else if (a.rosctr != ROSCTR_USERDATA) {
    throw FrameError(fmt::format("unexpected ROSCTR 0x{:02x}", a.rosctr));
  }
  if (plen + dlen > pdu.size() - at)
    throw FrameError(
        fmt::format("S7 lengths {}+{} exceed the {} bytes received", plen, dlen, pdu.size() - at));
  a.param.assign(pdu.begin() + static_cast<std::ptrdiff_t>(at),
                 pdu.begin() + static_cast<std::ptrdiff_t>(at + plen));
  a.data.assign(pdu.begin() + static_cast<std::ptrdiff_t>(at + plen),
                pdu.begin() + static_cast<std::ptrdiff_t>(at + plen + dlen));
  return a;
}

int parse_setup(const Answer& a) {
  if (a.rosctr != ROSCTR_ACK_DATA || a.param.size() < 8 || a.param[0] != 0xF0)
    throw FrameError("Setup Communication answer malformed");
  return get16(a.param, 6);
}

std::vector<ItemResult> parse_read(const Answer& a, std::span<const ReadItem> asked) {
  if (a.rosctr != ROSCTR_ACK_DATA || a.param.size() < 2 || a.param[0] != 0x04)
    throw FrameError("Read Var answer malformed");
  if (a.param[1] != asked.size())
    throw FrameError(
        fmt::format("Read Var answer has {} items for {} asked", a.param[1], asked.size()));
  std::vector<ItemResult> out;
  out.reserve(asked.size());
  const auto& d = a.data;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    // `pos` may stand one past the end when a fill byte was missing.
    if (pos > d.size() || d.size() - pos < 4)
      throw FrameError(
          fmt::format("Read Var answer ends before item {} of {}", i + 1, asked.size()));
    ItemResult r;
    r.return_code = d[pos];
    if (r.return_code != 0xFF) {
      // A refusal carries no data, whatever its length field says.
      pos += 4;
      out.push_back(std::move(r));
      continue;
    }
    const std::uint8_t ts = d[pos + 1];
    const std::size_t len = get16(d, pos + 2);
    const std::size_t bytes = (ts == 0x03 || ts == 0x04 || ts == 0x05) ? (len + 7) / 8 : len;
    if (bytes > static_cast<std::size_t>(asked[i].count))
      throw FrameError(fmt::format("item {} of {} has {} bytes for {} asked", i + 1, asked.size(),
                                   bytes, asked[i].count));
    if (bytes > d.size() - pos - 4)
      throw FrameError(fmt::format("data of item {} of {} cut short", i + 1, asked.size()));
    r.data.assign(d.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                  d.begin() + static_cast<std::ptrdiff_t>(pos + 4 + bytes));
    pos += 4 + bytes;
    // Odd data is followed by a fill byte, except after the last item.
    if ((bytes & 1) != 0 && i + 1 < asked.size()) ++pos;
    out.push_back(std::move(r));
  }
  return out;
}

std::uint8_t parse_write(const Answer& a) {
  if (a.rosctr != ROSCTR_ACK_DATA || a.param.size() < 2 || a.param[0] != 0x05)
    throw FrameError("Write Var answer malformed");
  if (a.param[1] < 1 || a.data.empty())
    throw FrameError("Write Var answer without item acknowledgement");
  return a.data[0];
}

Szl parse_szl(const Answer& a) {
  if (a.rosctr != ROSCTR_USERDATA || a.param.size() < 12 || a.param[0] != 0x00 ||
      a.param[1] != 0x01 || a.param[2] != 0x12)
    throw FrameError("SZL answer malformed");
  Szl s;
  s.sequence = a.param[7];
  s.last_unit = a.param[9] == 0x00;
  const std::uint16_t err = get16(a.param, 10);
  if (err != 0) throw SzlRefused(err, fmt::format("SZL refused, error code 0x{:04x}", err));
  const auto& d = a.data;
  if (d.size() < 4) throw FrameError("SZL answer without data");
  if (d[0] != 0xFF) throw SzlRefused(d[0], fmt::format("SZL refused (0x{:02x})", d[0]));
  const std::size_t len = std::min<std::size_t>(get16(d, 2), d.size() - 4);
  if (len < 8) throw FrameError("SZL header incomplete");
  s.id = get16(d, 4);
  s.index = get16(d, 6);
  s.record_length = get16(d, 8);
  const std::size_t count = get16(d, 10);
  const std::size_t room = len - 8;
  if (count > 0 && s.record_length == 0) throw FrameError("SZL records of length 0");
  const std::size_t whole = s.record_length == 0 ? 0 : std::min(count, room / s.record_length);
  for (std::size_t i = 0; i < whole; ++i) {
    const auto from = d.begin() + static_cast<std::ptrdiff_t>(12 + i * s.record_length);
    s.records.emplace_back(from, from + s.record_length);
  }
  return s;
}

}  // namespace ox::drivers::s7::proto
