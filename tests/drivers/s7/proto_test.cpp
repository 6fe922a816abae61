// S7comm frames as bytes: the jobs our client sends, byte for byte, and
// the parsers of answers, including every way an answer can be malformed.
#include "drivers/s7/proto.hpp"

#include <gtest/gtest.h>

namespace ox::drivers::s7::proto {
namespace {

Bytes bytes_of(std::string_view hexs) {
  Bytes out;
  for (std::size_t i = 0; i < hexs.size();) {
    if (hexs[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hexs.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(S7Proto, JobsAreBuiltByteForByte) {
  EXPECT_EQ(hex(connect_request(0x0100, 0x0101)),
            "03 00 00 16 11 E0 00 00 00 01 00 C0 01 0A C1 02 01 00 C2 02 01 01");
  Bytes setup = setup_communication(480);
  set_reference(setup, 0x1234);
  EXPECT_EQ(hex(frame_job(setup)),
            "03 00 00 19 02 F0 80 32 01 00 00 12 34 00 08 00 00 F0 00 00 01 00 01 01 E0");
  const ReadItem items[] = {{Area::DB, 1, 4, 2}, {Area::M, 0, 10, 38}};
  EXPECT_EQ(hex(read_var(items)),
            "32 01 00 00 00 00 00 1A 00 00 04 02 "
            "12 0A 10 02 00 02 00 01 84 00 00 20 "
            "12 0A 10 02 00 26 00 00 83 00 00 50");
  const std::uint8_t one[] = {1};
  EXPECT_EQ(
      hex(write_var(Area::DB, 1, 4 * 8 + 3, Transport::BIT, one)),
      "32 01 00 00 00 00 00 0E 00 05 05 01 12 0A 10 01 00 01 00 01 84 00 00 23 00 03 00 01 01");
  const std::uint8_t word[] = {0x01, 0x2C};
  EXPECT_EQ(
      hex(write_var(Area::Q, 0, 2, Transport::BYTE, word)),
      "32 01 00 00 00 00 00 0E 00 06 05 01 12 0A 10 02 00 02 00 00 82 00 00 10 00 04 00 10 01 2C");
  EXPECT_EQ(hex(read_szl(0x011C, 0x0007)),
            "32 07 00 00 00 00 00 08 00 08 00 01 12 04 11 44 01 00 FF 09 00 04 01 1C 00 07");
  EXPECT_EQ(read_request_size(20), 254);
}

TEST(S7Proto, FramingBounds) {
  EXPECT_EQ(tpkt_length(bytes_of("03 00 00 16")), 22u);
  for (const char* bad : {"02 00 00 16", "03 00 00 06", "03 00 FF FF", "03 00"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(tpkt_length(bytes_of(bad)), FrameError);
  }
  EXPECT_EQ(cotp_kind(bytes_of("03 00 00 0B 06 80 00 01 00 01 00")), Cotp::DISCONNECT_REQUEST);
  EXPECT_EQ(
      cotp_kind(bytes_of("03 00 00 16 11 D0 00 01 00 01 00 C0 01 0A C1 02 01 00 C2 02 01 01")),
      Cotp::CONNECT_CONFIRM);
  EXPECT_THROW(cotp_kind(bytes_of("03 00 00 07 09 D0 00")), FrameError);
  EXPECT_EQ(data_payload(bytes_of("03 00 00 09 02 F0 80 32 03")).size(), 2u);
  // A fragment (no end-of-TSDU bit) is no answer.
  EXPECT_THROW(data_payload(bytes_of("03 00 00 09 02 F0 00 32 03")), FrameError);
}

TEST(S7Proto, AnswerHeaders) {
  const Answer a = parse_answer(bytes_of("32 03 00 00 00 07 00 02 00 01 81 04 05 01 FF"));
  EXPECT_EQ(a.ref, 7);
  EXPECT_EQ(a.error, 0x8104);
  EXPECT_EQ(a.param, bytes_of("05 01"));
  EXPECT_EQ(a.data, bytes_of("FF"));
  for (const char* bad : {
           "33 03 00 00 00 07 00 02 00 01 00 00 05 01 FF",  // not S7comm
           "32 03 00 00 00 07 00 02 00 01 00",              // ack header cut
           "32 03 00 00 00 07 00 02 00 02 00 00 05 01 FF",  // data longer than received
           "32 01 00 00 00 07 00 00 00 00",                 // a job, not an answer
           "32 03 00 00",                                   // too short
       }) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_answer(bytes_of(bad)), FrameError);
  }
}

TEST(S7Proto, ReadAnswers) {
  const ReadItem asked[] = {
      {Area::DB, 1, 0, 3}, {Area::DB, 9, 0, 2}, {Area::M, 0, 0, 1}, {Area::M, 0, 0, 2}};
  // Odd data and its fill byte, a refusal sent with a length field of 4, a
  // bit transport whose length counts bits, a last item of even length.
  Answer a =
      parse_answer(bytes_of("32 03 00 00 00 01 00 02 00 18 00 00 04 04 "
                            "FF 04 00 18 01 02 03 00 "
                            "0A 00 00 04 "
                            "FF 03 00 01 01 00 "
                            "FF 09 00 02 AA BB"));
  const auto r = parse_read(a, asked);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].return_code, 0xFF);
  EXPECT_EQ(r[0].data, bytes_of("01 02 03"));
  EXPECT_EQ(r[1].return_code, 0x0A);
  EXPECT_TRUE(r[1].data.empty());
  EXPECT_EQ(r[2].data, bytes_of("01"));
  EXPECT_EQ(r[3].data, bytes_of("AA BB"));

  const ReadItem one[] = {{Area::DB, 1, 0, 2}};
  const std::pair<const char*, const char*> bad[] = {
      {"32 03 00 00 00 01 00 02 00 06 00 00 04 02 FF 04 00 10 01 02", "item count"},
      {"32 03 00 00 00 01 00 02 00 07 00 00 04 01 FF 04 00 18 01 02 03", "more than asked"},
      {"32 03 00 00 00 01 00 02 00 05 00 00 04 01 FF 04 00 10 01", "data cut"},
      {"32 03 00 00 00 01 00 02 00 02 00 00 04 01 FF 04", "item header cut"},
      {"32 03 00 00 00 01 00 02 00 00 00 00 05 01", "a write answer"},
  };
  // Odd data of a first item without its fill byte, the frame ending there.
  const ReadItem two[] = {{Area::DB, 1, 0, 1}, {Area::DB, 1, 2, 1}};
  EXPECT_THROW(
      parse_read(parse_answer(bytes_of("32 03 00 00 00 01 00 02 00 05 00 00 04 02 FF 04 00 08 03")),
                 two),
      FrameError);
  for (const auto& [frame, why] : bad) {
    SCOPED_TRACE(why);
    EXPECT_THROW(parse_read(parse_answer(bytes_of(frame)), one), FrameError);
  }
  // Fewer bytes than asked is an answer; the caller decides what it means.
  EXPECT_EQ(
      parse_read(parse_answer(bytes_of("32 03 00 00 00 01 00 02 00 05 00 00 04 01 FF 04 00 08 01")),
                 one)[0]
          .data,
      bytes_of("01"));
}

TEST(S7Proto, WriteAnswers) {
  EXPECT_EQ(parse_write(parse_answer(bytes_of("32 03 00 00 00 01 00 02 00 01 00 00 05 01 FF"))),
            0xFF);
  EXPECT_EQ(parse_write(parse_answer(bytes_of("32 03 00 00 00 01 00 02 00 01 00 00 05 01 0A"))),
            0x0A);
  EXPECT_THROW(parse_write(parse_answer(bytes_of("32 03 00 00 00 01 00 02 00 00 00 00 05 01"))),
               FrameError);
  EXPECT_THROW(parse_write(parse_answer(bytes_of("32 03 00 00 00 01 00 02 00 01 00 00 04 01 FF"))),
               FrameError);
}

TEST(S7Proto, SzlAnswers) {
  const Answer a =
      parse_answer(bytes_of("32 07 00 00 00 01 00 0C 00 10 00 01 12 08 12 84 01 01 00 00 00 00 "
                            "FF 09 00 0C 04 24 00 00 00 04 00 01 51 03 FF 08"));
  const Szl s = parse_szl(a);
  EXPECT_EQ(s.id, 0x0424);
  EXPECT_EQ(s.record_length, 4);
  ASSERT_EQ(s.records.size(), 1u);
  EXPECT_EQ(s.records[0], bytes_of("51 03 FF 08"));
  // Refused by the CPU in the parameter, and in the data.
  EXPECT_THROW(
      parse_szl(parse_answer(bytes_of(
          "32 07 00 00 00 01 00 0C 00 04 00 01 12 08 12 84 01 01 00 00 D4 01 0A 00 00 00"))),
      SzlRefused);
  EXPECT_THROW(
      parse_szl(parse_answer(bytes_of(
          "32 07 00 00 00 01 00 0C 00 04 00 01 12 08 12 84 01 01 00 00 00 00 0A 00 00 00"))),
      SzlRefused);
  // Records announced but not there are not made up; a zero record length
  // with records is refused.
  EXPECT_TRUE(parse_szl(parse_answer(bytes_of(
                            "32 07 00 00 00 01 00 0C 00 0C 00 01 12 08 12 84 01 01 00 00 00 00 "
                            "FF 09 00 08 04 24 00 00 00 04 00 09")))
                  .records.empty());
  EXPECT_THROW(parse_szl(parse_answer(
                   bytes_of("32 07 00 00 00 01 00 0C 00 0C 00 01 12 08 12 84 01 01 00 00 00 00 "
                            "FF 09 00 08 04 24 00 00 00 00 00 09"))),
               FrameError);
}

}  // namespace
}  // namespace ox::drivers::s7::proto
