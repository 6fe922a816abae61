#include "drivers/modbus/pdu.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ox::drivers::modbus {

namespace {

std::uint8_t hi(int v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); }
std::uint8_t lo(int v) { return static_cast<std::uint8_t>(v & 0xFF); }
int word(std::span<const std::uint8_t> b, std::size_t at) { return (b[at] << 8) | b[at + 1]; }

bool is_read(Function f) { return static_cast<int>(f) >= 1 && static_cast<int>(f) <= 4; }
bool is_bit_read(Function f) {
  return f == Function::READ_COILS || f == Function::READ_DISCRETE_INPUTS;
}

void check_address(int address, int count) {
  if (address < 0 || address > 0xFFFF || count < 1 || address + count - 1 > 0xFFFF)
    throw std::invalid_argument(
        fmt::format("endereço {} e quantidade {} fora do protocolo", address, count));
}

[[noreturn]] void bad_frame(std::string what) { throw FrameError(std::move(what)); }

}  // namespace

Request Request::read(Function f, int address, int count) {
  Request r;
  r.function = f;
  r.address = address;
  r.count = count;
  return r;
}

Request Request::write_coil(int address, bool on) {
  Request r;
  r.function = Function::WRITE_SINGLE_COIL;
  r.address = address;
  r.count = 1;
  r.coil = on;
  return r;
}

Request Request::write_register(int address, std::uint16_t value) {
  Request r;
  r.function = Function::WRITE_SINGLE_REGISTER;
  r.address = address;
  r.count = 1;
  r.values = {value};
  return r;
}

Request Request::write_registers(int address, Registers values) {
  Request r;
  r.function = Function::WRITE_MULTIPLE_REGISTERS;
  r.address = address;
  r.count = static_cast<int>(values.size());
  r.values = std::move(values);
  return r;
}

bool Request::is_write() const { return !is_read(function); }

void append_request_pdu(std::vector<std::uint8_t>& out, const Request& r) {
  out.push_back(static_cast<std::uint8_t>(r.function));
  switch (r.function) {
    case Function::READ_COILS:
    case Function::READ_DISCRETE_INPUTS:
    case Function::READ_HOLDING_REGISTERS:
    case Function::READ_INPUT_REGISTERS: {
      const int limit = is_bit_read(r.function) ? MAX_READ_BITS : MAX_READ_REGISTERS;
      check_address(r.address, r.count);
      if (r.count > limit)
        throw std::invalid_argument(fmt::format("quantidade {} acima de {}", r.count, limit));
      out.insert(out.end(), {hi(r.address), lo(r.address), hi(r.count), lo(r.count)});
      return;
    }
    case Function::WRITE_SINGLE_COIL:
      check_address(r.address, 1);
      out.insert(out.end(), {hi(r.address), lo(r.address),
                             static_cast<std::uint8_t>(r.coil ? 0xFF : 0x00), 0x00});
      return;
    case Function::WRITE_SINGLE_REGISTER:
      check_address(r.address, 1);
      if (r.values.size() != 1) throw std::invalid_argument("escrita simples exige um registrador");
      out.insert(out.end(), {hi(r.address), lo(r.address), hi(r.values[0]), lo(r.values[0])});
      return;
    case Function::WRITE_MULTIPLE_REGISTERS: {
      const int n = static_cast<int>(r.values.size());
      check_address(r.address, n);
      if (n > MAX_WRITE_REGISTERS)
        throw std::invalid_argument(
            fmt::format("quantidade {} acima de {}", n, MAX_WRITE_REGISTERS));
      out.insert(out.end(),
                 {hi(r.address), lo(r.address), hi(n), lo(n), static_cast<std::uint8_t>(2 * n)});
      for (std::uint16_t v : r.values) {
        out.push_back(hi(v));
        out.push_back(lo(v));
      }
      return;
    }
  }
  throw std::invalid_argument("função Modbus não suportada");
}

std::optional<std::size_t> response_pdu_length(std::span<const std::uint8_t> head,
                                               const Request& r) {
  if (head.empty()) return std::nullopt;
  const auto fc = static_cast<std::uint8_t>(r.function);
  if (head[0] == (fc | 0x80)) return 2;
  if (head[0] != fc)
    bad_frame(fmt::format("função {} na resposta a um pedido de função {}", head[0], fc));
  if (is_read(r.function)) {
    if (head.size() < 2) return std::nullopt;
    return 2 + static_cast<std::size_t>(head[1]);
  }
  return 5;
}

Response parse_response_pdu(std::span<const std::uint8_t> pdu, const Request& r) {
  if (pdu.empty()) bad_frame("resposta vazia");
  const auto fc = static_cast<std::uint8_t>(r.function);
  Response out;
  out.function = r.function;
  if (pdu[0] == (fc | 0x80)) {
    // Some gateways send the exception function alone; that still says
    // "refused", with no code to tell why.
    if (pdu.size() > 2) bad_frame("resposta de exceção com bytes demais");
    out.is_error = true;
    out.exception_code = pdu.size() == 2 ? pdu[1] : 0;
    return out;
  }
  if (pdu[0] != fc)
    bad_frame(fmt::format("função {} na resposta a um pedido de função {}", pdu[0], fc));
  if (is_read(r.function)) {
    if (pdu.size() < 2) bad_frame("resposta sem contagem de bytes");
    const std::size_t n = pdu[1];
    if (pdu.size() != 2 + n)
      bad_frame(
          fmt::format("contagem de bytes {} num quadro de {} bytes de dados", n, pdu.size() - 2));
    const auto data = pdu.subspan(2);
    if (is_bit_read(r.function)) {
      const std::size_t want = (static_cast<std::size_t>(r.count) + 7) / 8;
      if (n > want) bad_frame(fmt::format("{} bytes de bits para {} bits pedidos", n, r.count));
      const std::size_t bits = std::min(n * 8, static_cast<std::size_t>(r.count));
      out.bits.resize(bits);
      for (std::size_t i = 0; i < bits; ++i) out.bits[i] = (data[i / 8] >> (i % 8)) & 1;
    } else {
      if (n % 2 != 0)
        bad_frame(fmt::format("contagem de bytes ímpar ({}) numa leitura de registradores", n));
      if (n / 2 > static_cast<std::size_t>(r.count))
        bad_frame(fmt::format("{} registradores para {} pedidos", n / 2, r.count));
      out.registers.resize(n / 2);
      for (std::size_t i = 0; i < n / 2; ++i)
        out.registers[i] = static_cast<std::uint16_t>(word(data, 2 * i));
    }
    return out;
  }
  if (pdu.size() != 5) bad_frame(fmt::format("resposta de escrita com {} bytes", pdu.size()));
  const int address = word(pdu, 1);
  const int value = word(pdu, 3);
  if (address != r.address)
    bad_frame(fmt::format("escrita confirmada no endereço {} em vez de {}", address, r.address));
  bool echoed = true;
  switch (r.function) {
    case Function::WRITE_SINGLE_COIL:
      echoed = value == (r.coil ? 0xFF00 : 0x0000);
      break;
    case Function::WRITE_SINGLE_REGISTER:
      echoed = !r.values.empty() && value == r.values[0];
      break;
    default:
      echoed = value == static_cast<int>(r.values.size());
      break;
  }
  if (!echoed)
    bad_frame(fmt::format("escrita confirmada com o valor {} diferente do enviado", value));
  return out;
}

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                      : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

Mbap parse_mbap(std::span<const std::uint8_t, MBAP_SIZE> b) {
  Mbap h;
  h.transaction = static_cast<std::uint16_t>(word(b, 0));
  h.protocol = static_cast<std::uint16_t>(word(b, 2));
  h.length = static_cast<std::uint16_t>(word(b, 4));
  h.unit = b[6];
  return h;
}

void append_mbap(std::vector<std::uint8_t>& out, const Mbap& h) {
  out.insert(out.end(), {hi(h.transaction), lo(h.transaction), hi(h.protocol), lo(h.protocol),
                         hi(h.length), lo(h.length), h.unit});
}

Response parse_tcp_frame(std::span<const std::uint8_t> frame, std::uint16_t transaction, int unit,
                         const Request& r) {
  if (frame.size() < MBAP_SIZE + 1) bad_frame("quadro Modbus TCP curto demais");
  const Mbap h = parse_mbap(frame.first<MBAP_SIZE>());
  if (h.protocol != 0) bad_frame(fmt::format("protocolo {} no cabeçalho Modbus TCP", h.protocol));
  if (h.length != frame.size() - 6) bad_frame("comprimento do cabeçalho Modbus TCP não confere");
  if (h.transaction != transaction)
    bad_frame(fmt::format("transação {} em vez de {}", h.transaction, transaction));
  if (h.unit != unit) bad_frame(fmt::format("resposta da unidade {} em vez de {}", h.unit, unit));
  return parse_response_pdu(frame.subspan(MBAP_SIZE), r);
}

Response parse_rtu_frame(std::span<const std::uint8_t> frame, int unit, const Request& r) {
  if (frame.size() < 4) bad_frame("quadro RTU curto demais");
  const auto body = frame.first(frame.size() - 2);
  const std::uint16_t sent =
      static_cast<std::uint16_t>(frame[frame.size() - 2] | (frame[frame.size() - 1] << 8));
  if (crc16(body) != sent) bad_frame("CRC inválido");
  if (frame[0] != unit)
    bad_frame(fmt::format("resposta da unidade {} em vez de {}", frame[0], unit));
  return parse_response_pdu(body.subspan(1), r);
}

}  // namespace ox::drivers::modbus
