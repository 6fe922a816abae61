// The 3E and 1E request builders and answer parsers of protocol.hpp. Kept
// apart from the codec and the transport so that the answer parsers can be
// fuzzed on their own.
#include <fmt/format.h>

#include "drivers/melsec/protocol.hpp"

namespace ox::drivers::melsec {

namespace {

void put16(Bytes& out, std::int64_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

void check_range(std::string_view what, std::int64_t v, std::int64_t lo, std::int64_t hi) {
  if (v < lo || v > hi)
    throw FrameArgumentError(fmt::format("{} {} fora do campo do pedido ({} a {})", what, v, lo, hi));
}

// Point 2k in the high nibble, 2k + 1 in the low nibble.
Bytes pack_bits(const std::vector<bool>& bits) {
  Bytes out((bits.size() + 1) / 2, 0);
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[i / 2] |= (i % 2 == 0) ? 0x10 : 0x01;
  return out;
}

Bytes request_3e(std::int64_t command, std::int64_t sub, std::int64_t code, std::int64_t start,
                 std::int64_t points, ByteView payload, std::int64_t timer, std::int64_t network,
                 std::int64_t station, std::int64_t module_io) {
  check_range("dispositivo", code, 0, 0xFF);
  check_range("número", start, 0, 0xFFFFFF);
  check_range("pontos", points, 0, 0xFFFF);
  check_range("timer", timer, 0, 0xFFFF);
  Bytes data;
  data.reserve(12 + payload.size());
  put16(data, timer);
  put16(data, command);
  put16(data, sub);
  data.push_back(static_cast<std::uint8_t>(start & 0xFF));
  data.push_back(static_cast<std::uint8_t>((start >> 8) & 0xFF));
  data.push_back(static_cast<std::uint8_t>((start >> 16) & 0xFF));
  data.push_back(static_cast<std::uint8_t>(code));
  put16(data, points);
  data.insert(data.end(), payload.begin(), payload.end());
  return _head_3e(network, station, module_io, data);
}

std::uint16_t device_code_1e(std::string_view device) {
  const auto c = code_1e(device);
  if (!c) throw FrameArgumentError("o frame 1E não tem o dispositivo " + std::string(device));
  return *c;
}

Bytes request_1e(std::uint8_t command, std::string_view device, std::int64_t start,
                 std::int64_t points, ByteView payload, std::int64_t timer) {
  const std::uint16_t code = device_code_1e(device);
  check_range("número", start, 0, 0xFFFFFFFFLL);
  check_range("timer", timer, 0, 0xFFFF);
  if (points < 1 || points > MAX_POINTS_1E)
    throw FrameArgumentError(fmt::format(
        "pedido 1E de {} pontos: o frame 1E leva de 1 a {} pontos por pedido", points, MAX_POINTS_1E));
  Bytes out;
  out.reserve(12 + payload.size());
  out.push_back(command);
  out.push_back(0xFF);
  put16(out, timer);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((start >> (8 * i)) & 0xFF));
  put16(out, code);
  out.push_back(static_cast<std::uint8_t>(points & 0xFF));  // 256 travels as 0
  out.push_back(0x00);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::uint64_t frame_le(ByteView b, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{b[i]} << (8 * i);
  return v;
}

}  // namespace

PlcError::PlcError(int code, std::string frame)
    : std::runtime_error(plc_error_message(code, frame)), code(code), frame(std::move(frame)) {}

std::string plc_error_message(int code, std::string_view frame) {
  if (frame == "1E")
    return fmt::format("o CLP recusou o pedido (código 1E 0x{:02X}: confira o endereço e a configuração do ENET-ADP)",
                       code);
  for (const auto& e : END_CODES)
    if (e.code == code) return std::string(e.text);
  return fmt::format(
      "o CLP recusou o pedido (código 0x{:04X}) – se só a escrita falha, confira 'permitir escrita em RUN' na configuração Ethernet do CLP",
      code);
}

Bytes _head_3e(std::int64_t network, std::int64_t station, std::int64_t module_io, ByteView data) {
  check_range("módulo", module_io, 0, 0xFFFF);
  check_range("tamanho", static_cast<std::int64_t>(data.size()), 0, 0xFFFF);
  Bytes out;
  out.reserve(9 + data.size());
  out.push_back(0x50);
  out.push_back(0x00);
  out.push_back(static_cast<std::uint8_t>(network & 0xFF));
  out.push_back(0xFF);
  put16(out, module_io);
  out.push_back(static_cast<std::uint8_t>(station & 0xFF));
  put16(out, static_cast<std::int64_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes read_words_3e(std::int64_t code, std::int64_t start, std::int64_t words, std::int64_t timer,
                    std::int64_t network, std::int64_t station, std::int64_t module_io) {
  return request_3e(0x0401, 0x0000, code, start, words, {}, timer, network, station, module_io);
}

Bytes write_words_3e(std::int64_t code, std::int64_t start, ByteView data, std::int64_t timer,
                     std::int64_t network, std::int64_t station, std::int64_t module_io) {
  return request_3e(0x1401, 0x0000, code, start, static_cast<std::int64_t>(data.size() / 2),
                    data, timer, network, station, module_io);
}

Bytes write_bits_3e(std::int64_t code, std::int64_t start, const std::vector<bool>& bits,
                    std::int64_t timer, std::int64_t network, std::int64_t station,
                    std::int64_t module_io) {
  const Bytes packed = pack_bits(bits);
  return request_3e(0x1401, 0x0001, code, start, static_cast<std::int64_t>(bits.size()), packed,
                    timer, network, station, module_io);
}

Bytes parse_3e(ByteView resp) {
  if (resp.size() < 11 || resp[0] != 0xD0 || resp[1] != 0x00)
    throw CommError("resposta inesperada do CLP (é mesmo uma conexão MC Protocol/SLMP em binário, frame 3E?)");
  const std::size_t n = static_cast<std::size_t>(frame_le(resp.subspan(7), 2));
  if (resp.size() < 9 + n) throw CommError("resposta do CLP cortada");
  const int end = static_cast<int>(frame_le(resp.subspan(9), 2));
  if (end != 0) throw PlcError(end, "3E");
  if (n < 2) return {};
  return Bytes(resp.begin() + 11, resp.begin() + static_cast<std::ptrdiff_t>(9 + n));
}

Bytes read_words_1e(std::string_view device, std::int64_t start, std::int64_t words, std::int64_t timer) {
  return request_1e(0x01, device, start, words, {}, timer);
}

Bytes write_words_1e(std::string_view device, std::int64_t start, ByteView data, std::int64_t timer) {
  return request_1e(0x03, device, start, static_cast<std::int64_t>(data.size() / 2), data, timer);
}

Bytes write_bits_1e(std::string_view device, std::int64_t start, const std::vector<bool>& bits,
                    std::int64_t timer) {
  const Bytes packed = pack_bits(bits);
  return request_1e(0x02, device, start, static_cast<std::int64_t>(bits.size()), packed, timer);
}

Bytes parse_1e(ByteView resp, int cmd) {
  if (resp.size() < 2 || resp[0] != ((cmd | 0x80) & 0xFF))
    throw CommError("resposta inesperada do CLP (é mesmo uma conexão MC Protocol frame 1E em binário?)");
  const int end = resp[1];
  if (end == 0x5B) throw PlcError(resp.size() > 2 ? resp[2] : 0x5B, "1E");
  if (end != 0) throw PlcError(end, "1E");
  return Bytes(resp.begin() + 2, resp.end());
}

}  // namespace ox::drivers::melsec
