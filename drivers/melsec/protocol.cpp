#include "drivers/melsec/protocol.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "orvantix/base/text.hpp"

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

std::uint64_t le(ByteView b, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{b[i]} << (8 * i);
  return v;
}

std::string value_shown(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "None";
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return text::float_to_text(*d);
  return text::py_repr(std::get<std::string>(v));
}

// A value as a real number, the way a tag write's value converts.
double as_real(const Value& v, std::string_view type) {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (auto x = text::parse_float(*s)) return *x;
    throw CodecError("texto " + text::py_repr(*s) + " não é um número");
  }
  throw CodecError("valor " + value_shown(v) + " inválido para " + std::string(type) +
                   ": não é um número");
}

struct IntRange {
  std::string_view type;
  std::int64_t lo;
  std::int64_t hi;
  int bytes;
};

constexpr std::array<IntRange, 4> INT_RANGES{{
    {"Int16", -32768, 32767, 2},
    {"UInt16", 0, 65535, 2},
    {"Int32", -2147483648LL, 2147483647LL, 4},
    {"UInt32", 0, 4294967295LL, 4},
}};

// The largest magnitude that rounds to a finite single-precision value.
constexpr double FLOAT_LIMIT = 3.4028235677973366e38;

Bytes little(std::uint64_t v, int n) {
  Bytes out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

void need(ByteView words, std::size_t n, std::string_view type) {
  if (words.size() < n)
    throw CodecError(fmt::format("{} precisa de {} bytes e a resposta tem {}", type, n, words.size()));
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
  const std::size_t n = static_cast<std::size_t>(le(resp.subspan(7), 2));
  if (resp.size() < 9 + n) throw CommError("resposta do CLP cortada");
  const int end = static_cast<int>(le(resp.subspan(9), 2));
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

Value decode(ByteView words, const McAddress& a, std::string_view mc_type, std::int64_t length) {
  if (mc_type == "Bool") {
    need(words, 2, mc_type);
    const auto w = static_cast<std::uint16_t>(le(words, 2));
    return ((w >> a.bit.value_or(0)) & 1U) != 0;
  }
  if (mc_type == "Int16") {
    need(words, 2, mc_type);
    return std::int64_t{static_cast<std::int16_t>(le(words, 2))};
  }
  if (mc_type == "UInt16") {
    need(words, 2, mc_type);
    return static_cast<std::int64_t>(le(words, 2));
  }
  if (mc_type == "Int32") {
    need(words, 4, mc_type);
    return std::int64_t{static_cast<std::int32_t>(le(words, 4))};
  }
  if (mc_type == "UInt32") {
    need(words, 4, mc_type);
    return static_cast<std::int64_t>(le(words, 4));
  }
  if (mc_type == "Float" || mc_type == "Double") {
    double v;
    if (mc_type == "Float") {
      need(words, 4, mc_type);
      v = std::bit_cast<float>(static_cast<std::uint32_t>(le(words, 4)));
    } else {
      need(words, 8, mc_type);
      v = std::bit_cast<double>(le(words, 8));
    }
    if (!std::isfinite(v)) throw CodecError(a.text + ": valor não é um número real válido (NaN/infinito)");
    return mc_type == "Float" ? f32(v) : v;
  }
  if (mc_type == "String") {
    const std::size_t n = std::min<std::size_t>(words.size(), static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
    std::string out;
    for (std::size_t i = 0; i < n && words[i] != 0; ++i) text::append_utf8(out, words[i]);
    return out;
  }
  throw CodecError("tipo " + std::string(mc_type) + " desconhecido");
}

Bytes encode(const Value& value, const McAddress&, std::string_view mc_type, std::int64_t length) {
  for (const auto& r : INT_RANGES) {
    if (r.type != mc_type) continue;
    std::int64_t n;
    if (const auto* b = std::get_if<bool>(&value)) {
      n = *b ? 1 : 0;
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
      n = *i;
    } else {
      const double x = as_real(value, mc_type);
      if (!std::isfinite(x)) throw CodecError("valor " + value_shown(value) + " não é um número finito");
      const double rounded = std::nearbyint(x);  // the default mode rounds ties to even
      if (rounded < static_cast<double>(r.lo) || rounded > static_cast<double>(r.hi))
        throw CodecError(fmt::format("{:.0f} fora da faixa de {} ({} a {})", rounded, r.type, r.lo, r.hi));
      n = static_cast<std::int64_t>(rounded);
    }
    if (n < r.lo || n > r.hi)
      throw CodecError(fmt::format("{} fora da faixa de {} ({} a {})", n, r.type, r.lo, r.hi));
    return little(static_cast<std::uint64_t>(n), r.bytes);
  }
  if (mc_type == "Float") {
    const double x = as_real(value, mc_type);
    if (std::isfinite(x) && std::fabs(x) >= FLOAT_LIMIT)
      throw CodecError(value_shown(value) + " fora da faixa de Float");
    return little(std::bit_cast<std::uint32_t>(static_cast<float>(x)), 4);
  }
  if (mc_type == "Double") return little(std::bit_cast<std::uint64_t>(as_real(value, mc_type)), 8);
  if (mc_type == "String") {
    std::string src;
    if (const auto* s = std::get_if<std::string>(&value)) src = *s;
    else if (std::holds_alternative<std::monostate>(value)) src = "None";
    else src = value_shown(value);
    Bytes out;
    for (std::size_t i = 0; i < src.size();) {
      char32_t cp = 0;
      const std::size_t k = text::decode_utf8(src, i, cp);
      if (k == 0 || cp > 0xFF) throw CodecError("texto com caractere fora do Latin-1");
      out.push_back(static_cast<std::uint8_t>(cp));
      i += k;
    }
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(length, 0));
    if (out.size() > limit)
      throw CodecError(fmt::format("texto com {} caracteres: a variável aceita até {}", out.size(), length));
    out.resize(limit, 0);
    if (out.size() % 2 != 0) out.push_back(0);
    return out;
  }
  throw CodecError("tipo " + std::string(mc_type) + " não se escreve como palavra");
}

}  // namespace ox::drivers::melsec
