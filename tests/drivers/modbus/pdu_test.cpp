#include "drivers/modbus/pdu.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ox::drivers::modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(const Bytes& b) {
  std::string s;
  for (auto x : b) s += fmt::format("{:02x}", x);
  return s;
}

Bytes pdu_of(const Request& r) {
  Bytes out;
  append_request_pdu(out, r);
  return out;
}

TEST(ModbusPdu, RequestsAreEncodedAsTheProtocolLaysThemOut) {
  struct Case {
    Request request;
    const char* pdu;
  };
  const Case cases[] = {
      {Request::read(Function::READ_COILS, 19, 2000), "010013 07d0"},
      {Request::read(Function::READ_DISCRETE_INPUTS, 0, 1), "020000 0001"},
      {Request::read(Function::READ_HOLDING_REGISTERS, 65535, 1), "03ffff 0001"},
      {Request::read(Function::READ_INPUT_REGISTERS, 8, 125), "040008 007d"},
      {Request::write_coil(172, true), "0500ac ff00"},
      {Request::write_coil(0, false), "050000 0000"},
      {Request::write_register(1, 0x0003), "060001 0003"},
      {Request::write_registers(10, {0x0000, 0x3FC0}), "10000a 0002 04 00003fc0"},
  };
  for (const auto& c : cases) {
    std::string want = c.pdu;
    std::erase(want, ' ');
    EXPECT_EQ(hex(pdu_of(c.request)), want) << want;
  }
}

TEST(ModbusPdu, RequestsOutsideTheProtocolAreRefusedBeforeSending) {
  const Request bad[] = {
      Request::read(Function::READ_HOLDING_REGISTERS, 0, 126),
      Request::read(Function::READ_COILS, 0, 2001),
      Request::read(Function::READ_HOLDING_REGISTERS, 65535, 2),
      Request::read(Function::READ_INPUT_REGISTERS, 0, 0),
      Request::write_registers(0, Registers(124, 0)),
      Request::write_registers(0, {}),
  };
  for (const auto& r : bad) EXPECT_THROW(pdu_of(r), std::invalid_argument);
}

TEST(ModbusPdu, AnswersAreParsedAgainstTheirRequest) {
  // Bits come least significant first; a short register answer is kept short
  // for the decoder to report per variable.
  const auto coils =
      parse_response_pdu(Bytes{0x01, 0x02, 0xCD, 0x01}, Request::read(Function::READ_COILS, 0, 10));
  EXPECT_EQ(coils.bits, (std::vector<std::uint8_t>{1, 0, 1, 1, 0, 0, 1, 1, 1, 0}));
  const auto regs = parse_response_pdu(Bytes{0x03, 0x04, 0x00, 0x01, 0xFF, 0xFF},
                                       Request::read(Function::READ_HOLDING_REGISTERS, 0, 3));
  EXPECT_EQ(regs.registers, (Registers{0x0001, 0xFFFF}));
  const auto refused =
      parse_response_pdu(Bytes{0x83, 0x02}, Request::read(Function::READ_HOLDING_REGISTERS, 0, 1));
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.exception_code, 2);
  const auto bare = parse_response_pdu(Bytes{0x90}, Request::write_registers(0, {1}));
  EXPECT_TRUE(bare.is_error);
  EXPECT_EQ(bare.exception_code, 0);
  EXPECT_NO_THROW(
      parse_response_pdu(Bytes{0x05, 0x00, 0xAC, 0xFF, 0x00}, Request::write_coil(172, true)));
  EXPECT_NO_THROW(parse_response_pdu(Bytes{0x10, 0x00, 0x0A, 0x00, 0x02},
                                     Request::write_registers(10, {0, 0x3FC0})));
}

TEST(ModbusPdu, AnswersThatDoNotFitTheRequestAreFrameErrors) {
  const auto hr3 = Request::read(Function::READ_HOLDING_REGISTERS, 0, 3);
  struct Case {
    Bytes pdu;
    Request request;
  };
  const Case cases[] = {
      {{}, hr3},
      {{0x04, 0x02, 0x00, 0x01}, hr3},              // another function
      {{0x03}, hr3},                                // no byte count
      {{0x03, 0x04, 0x00, 0x01}, hr3},              // count larger than the data
      {{0x03, 0x02, 0x00, 0x01, 0x00}, hr3},        // data beyond the count
      {{0x03, 0x03, 0x00, 0x01, 0x00}, hr3},        // half a register
      {{0x03, 0x08, 0, 1, 0, 2, 0, 3, 0, 4}, hr3},  // more registers than asked
      {{0x01, 0x03, 0xFF, 0xFF, 0xFF},
       Request::read(Function::READ_COILS, 0, 10)},                     // bytes for 24 bits
      {{0x83, 0x02, 0x00}, hr3},                                        // exception with a tail
      {{0x06, 0x00, 0x02, 0x00, 0x03}, Request::write_register(1, 3)},  // echo of another address
      {{0x06, 0x00, 0x01, 0x00, 0x04}, Request::write_register(1, 3)},  // echo of another value
      {{0x05, 0x00, 0x00, 0x00, 0x00}, Request::write_coil(0, true)},
      {{0x10, 0x00, 0x0A, 0x00, 0x01}, Request::write_registers(10, {0, 1})},
      {{0x10, 0x00, 0x0A, 0x00}, Request::write_registers(10, {0, 1})},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_THROW(parse_response_pdu(cases[i].pdu, cases[i].request), FrameError) << "case " << i;
}

TEST(ModbusPdu, FramesCheckHeaderUnitAndCrc) {
  const auto r = Request::read(Function::READ_HOLDING_REGISTERS, 0, 1);
  // Modbus TCP: transaction 7, protocol 0, length 5, unit 1, PDU 03 02 002a.
  const Bytes tcp{0x00, 0x07, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x00, 0x2A};
  EXPECT_EQ(parse_tcp_frame(tcp, 7, 1, r).registers, Registers{42});
  EXPECT_THROW(parse_tcp_frame(tcp, 8, 1, r), FrameError);
  EXPECT_THROW(parse_tcp_frame(tcp, 7, 2, r), FrameError);
  Bytes wrong_protocol = tcp;
  wrong_protocol[3] = 1;
  EXPECT_THROW(parse_tcp_frame(wrong_protocol, 7, 1, r), FrameError);
  Bytes wrong_length = tcp;
  wrong_length[5] = 6;
  EXPECT_THROW(parse_tcp_frame(wrong_length, 7, 1, r), FrameError);

  // The RTU answer libmodbus gives to "read HR0" on unit 1 holding 42.
  const Bytes rtu{0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B};
  EXPECT_EQ(parse_rtu_frame(rtu, 1, r).registers, Registers{42});
  EXPECT_THROW(parse_rtu_frame(rtu, 2, r), FrameError);
  Bytes flipped = rtu;
  flipped[4] ^= 0x01;
  EXPECT_THROW(parse_rtu_frame(flipped, 1, r), FrameError);
  EXPECT_EQ(crc16(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}), 0x0A84);
}

TEST(ModbusPdu, AnswerLengthIsKnownFromTheFirstBytes) {
  const auto hr = Request::read(Function::READ_HOLDING_REGISTERS, 0, 2);
  EXPECT_EQ(response_pdu_length(Bytes{}, hr), std::nullopt);
  EXPECT_EQ(response_pdu_length(Bytes{0x03}, hr), std::nullopt);
  EXPECT_EQ(response_pdu_length(Bytes{0x03, 0x04}, hr), 6u);
  EXPECT_EQ(response_pdu_length(Bytes{0x83}, hr), 2u);
  EXPECT_EQ(response_pdu_length(Bytes{0x06}, Request::write_register(0, 1)), 5u);
  EXPECT_THROW(response_pdu_length(Bytes{0x04}, hr), FrameError);
}

}  // namespace
}  // namespace ox::drivers::modbus
