// libFuzzer target of the Modbus answer parsers: arbitrary bytes as the
// answer to a request chosen by the first input bytes, in both framings and
// as a bare PDU. A parser may only accept a frame that fits the request or
// refuse it with FrameError; it never reads past the input, and never hands
// back more bits or registers than were asked for. Built and run by
// run_modbus_fuzz.sh (clang, -fsanitize=fuzzer,address).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "drivers/modbus/pdu.hpp"

namespace {

using namespace ox::drivers::modbus;

Request request_from(const std::uint8_t* data) {
  const int address = (data[1] << 8) | data[2];
  const int count = 1 + (((data[3] << 8) | data[4]) % 2000);
  switch (data[0] % 7) {
    case 0:
      return Request::read(Function::READ_COILS, address, count);
    case 1:
      return Request::read(Function::READ_DISCRETE_INPUTS, address, count);
    case 2:
      return Request::read(Function::READ_HOLDING_REGISTERS, address, 1 + count % 125);
    case 3:
      return Request::read(Function::READ_INPUT_REGISTERS, address, 1 + count % 125);
    case 4:
      return Request::write_coil(address, (count & 1) != 0);
    case 5:
      return Request::write_register(address, static_cast<std::uint16_t>(count));
    default:
      return Request::write_registers(address,
                                      Registers(static_cast<std::size_t>(1 + count % 123), 0));
  }
}

void check(const Response& r, const Request& q) {
  if (r.bits.size() > static_cast<std::size_t>(q.count)) std::abort();
  if (r.registers.size() > static_cast<std::size_t>(q.count)) std::abort();
  if (r.is_error && (!r.bits.empty() || !r.registers.empty())) std::abort();
}

template <class F>
void parse(F f, const Request& q) {
  try {
    check(f(), q);
  } catch (const FrameError&) {
    // a refusal is a correct outcome
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const Request q = request_from(data);
  const int unit = data[5];
  const std::span<const std::uint8_t> frame(data + 6, size - 6);
  const std::uint16_t tid =
      frame.size() >= 2 ? static_cast<std::uint16_t>((frame[0] << 8) | frame[1]) : 0;
  parse([&] { return parse_tcp_frame(frame, tid, unit, q); }, q);
  parse([&] { return parse_rtu_frame(frame, unit, q); }, q);
  parse([&] { return parse_response_pdu(frame, q); }, q);
  try {
    if (auto n = response_pdu_length(frame, q); n && (*n < 1 || *n > 2 + 255)) std::abort();
  } catch (const FrameError&) {
  }
  if (frame.size() >= MBAP_SIZE) {
    const Mbap h = parse_mbap(frame.first<MBAP_SIZE>());
    std::vector<std::uint8_t> again;
    append_mbap(again, h);
    if (!std::equal(again.begin(), again.end(), frame.begin())) std::abort();
  }
  return 0;
}
