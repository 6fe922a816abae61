#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "drivers/melsec/protocol.hpp"

namespace ox::test::melsec_frames {

using namespace ox::drivers::melsec;

Bytes hex(std::string_view s) {
  Bytes out;
  std::string digits;
  for (char c : s)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

struct Request {
  const char* what;
  std::function<Bytes()> build;
  const char* bytes;
};

TEST(MelsecFrames, RequestsAreExactBytes) {
  const Bytes w1234_5678 = hex("34 12 78 56");
  const Request cases[] = {
      {"3E read 10 words D100", [] { return read_words_3e(0xA8, 100, 10, 4); },
       "50 00 00 FF FF 03 00 0C 00 04 00 01 04 00 00 64 00 00 A8 0A 00"},
      {"3E word write D100", [&] { return write_words_3e(0xA8, 100, w1234_5678, 4); },
       "50 00 00 FF FF 03 00 10 00 04 00 01 14 00 00 64 00 00 A8 02 00 34 12 78 56"},
      {"3E odd byte dropped from the count", [] { return write_words_3e(0xA8, 100, hex("34 12 78"), 4); },
       "50 00 00 FF FF 03 00 0F 00 04 00 01 14 00 00 64 00 00 A8 01 00 34 12 78"},
      {"3E bit write M10", [] { return write_bits_3e(0x90, 10, {true, false, true}, 4); },
       "50 00 00 FF FF 03 00 0E 00 04 00 01 14 01 00 0A 00 00 90 03 00 10 10"},
      {"3E bit write of four points", [] { return write_bits_3e(0x90, 10, {false, true, true, true}, 4); },
       "50 00 00 FF FF 03 00 0E 00 04 00 01 14 01 00 0A 00 00 90 04 00 01 11"},
      {"3E empty bit write", [] { return write_bits_3e(0x90, 10, {}, 4); },
       "50 00 00 FF FF 03 00 0C 00 04 00 01 14 01 00 0A 00 00 90 00 00"},
      {"3E routing fields", [] { return read_words_3e(0xB0, 0x123456, 960, 240, 256, -1, 0x1234); },
       "50 00 00 FF 34 12 FF 0C 00 F0 00 01 04 00 00 56 34 12 B0 C0 03"},
      {"3E routing kept", [] { return read_words_3e(0xA9, 0, 1, 1, 239, 255, 0); },
       "50 00 EF FF 00 00 FF 0C 00 01 00 01 04 00 00 00 00 00 A9 01 00"},
      {"1E read 10 words D100", [] { return read_words_1e("D", 100, 10, 4); },
       "01 FF 04 00 64 00 00 00 20 44 0A 00"},
      {"1E read 256 words", [] { return read_words_1e("TN", 0x01020304, 256, 4); },
       "01 FF 04 00 04 03 02 01 4E 54 00 00"},
      {"1E word write D100", [] { return write_words_1e("D", 100, hex("34 12"), 4); },
       "03 FF 04 00 64 00 00 00 20 44 01 00 34 12"},
      {"1E bit write M10", [] { return write_bits_1e("M", 10, {true, false, true}, 4); },
       "02 FF 04 00 0A 00 00 00 20 4D 03 00 10 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.build(), hex(c.bytes)) << c.what;
}

TEST(MelsecFrames, ArgumentsOutsideTheirFieldsBuildNothing) {
  const std::pair<const char*, std::function<Bytes()>> cases[] = {
      {"3E number", [] { return read_words_3e(0xA8, 0x1000000, 1, 4); }},
      {"3E negative number", [] { return read_words_3e(0xA8, -1, 1, 4); }},
      {"3E code", [] { return read_words_3e(0x100, 0, 1, 4); }},
      {"3E count", [] { return read_words_3e(0xA8, 0, 65536, 4); }},
      {"3E timer", [] { return read_words_3e(0xA8, 0, 1, 65536); }},
      {"3E module", [] { return read_words_3e(0xA8, 0, 1, 4, 0, 0, 65536); }},
      {"1E device", [] { return read_words_1e("SD", 0, 1, 4); }},
      {"1E number", [] { return read_words_1e("D", 0x100000000LL, 1, 4); }},
      {"1E timer", [] { return read_words_1e("D", 0, 1, -1); }},
      // The count byte carries 1 to 256 only: 300 words would travel as 44.
      {"1E 257 words", [] { return read_words_1e("D", 0, 257, 4); }},
      {"1E 300 words", [] { return read_words_1e("D", 0, 300, 4); }},
      {"1E no words", [] { return read_words_1e("D", 0, 0, 4); }},
      {"1E write of 300 words", [] { return write_words_1e("D", 0, Bytes(600, 0), 4); }},
      {"1E empty write", [] { return write_words_1e("D", 0, Bytes{}, 4); }},
      {"1E empty bit write", [] { return write_bits_1e("M", 0, {}, 4); }},
  };
  for (const auto& [what, build] : cases) EXPECT_THROW(build(), FrameArgumentError) << what;
}

struct Answer {
  const char* bytes;
  const char* data;          // nullptr: an error
  const char* comm_error;    // the CommError text
  int plc_code;              // the PlcError code
};

std::string outcome_3e(const Bytes& resp, int* code) {
  try {
    const Bytes d = parse_3e(resp);
    std::string out;
    for (auto b : d) out += fmt::format("{:02X} ", b);
    return out;
  } catch (const CommError& e) {
    return std::string("CommError: ") + e.what();
  } catch (const PlcError& e) {
    *code = e.code;
    return std::string("PlcError ") + e.frame + ": " + e.what();
  }
}

TEST(MelsecFrames, Answers3E) {
  const std::pair<const char*, std::string> cases[] = {
      {"D0 00 00 FF FF 03 00 06 00 00 00 34 12 78 56", "34 12 78 56 "},
      {"D0 00 00 FF FF 03 00 06 00 00 00 34 12 78 56 AA BB", "34 12 78 56 "},
      {"D0 00 00 FF FF 03 00 00 00 00 00", ""},
      {"D0 00 00 FF FF 03 00 02 00 00 00", ""},
      {"D0 00 00 FF FF 03 00 0B 00 51 C0 00 FF FF 03 00 01 04 00",
       "CommError: resposta do CLP cortada"},
      {"D0 00 00 FF FF 03 00 0B 00 51 C0 00 FF FF 03 00 01 04 00 00 00 00",
       "PlcError 3E: quantidade de pontos acima do limite do CLP"},
      {"D0 00 00 FF FF 03 00 02 00 B5 C0",
       "PlcError 3E: o CLP recusou o pedido (código 0xC0B5) – se só a escrita falha, confira 'permitir escrita em RUN' na configuração Ethernet do CLP"},
      {"D0 00 00 FF FF 03 00 02 00 12 00",
       "PlcError 3E: o CLP recusou o pedido (código 0x0012) – se só a escrita falha, confira 'permitir escrita em RUN' na configuração Ethernet do CLP"},
      {"D0 00 00 FF FF 03 00 02 00 31 40", "PlcError 3E: endereço fora da faixa configurada nos parâmetros do CLP"},
      {"D0 00 00 FF FF 03 00 06 00", "CommError: resposta inesperada do CLP (é mesmo uma conexão MC Protocol/SLMP em binário, frame 3E?)"},
      {"50 00 00 FF FF 03 00 02 00 00 00", "CommError: resposta inesperada do CLP (é mesmo uma conexão MC Protocol/SLMP em binário, frame 3E?)"},
      {"D0 00 00 FF FF 03 00 06 00 00 00 34 12 78", "CommError: resposta do CLP cortada"},
      {"", "CommError: resposta inesperada do CLP (é mesmo uma conexão MC Protocol/SLMP em binário, frame 3E?)"},
  };
  for (const auto& [bytes, want] : cases) {
    int code = -1;
    EXPECT_EQ(outcome_3e(hex(bytes), &code), want) << bytes;
  }
  int code = -1;
  outcome_3e(hex("D0 00 00 FF FF 03 00 0B 00 51 C0 00 FF FF 03 00 01 04 00 00 00 00"), &code);
  EXPECT_EQ(code, 0xC051);
}

TEST(MelsecFrames, Answers1E) {
  struct Case {
    const char* bytes;
    int cmd;
    std::string want;
  };
  const std::string unexpected =
      "CommError: resposta inesperada do CLP (é mesmo uma conexão MC Protocol frame 1E em binário?)";
  const Case cases[] = {
      {"81 00 34 12", 1, "34 12 "},
      {"83 00", 3, ""},
      {"82 00", 2, ""},
      {"81 5B 10", 1, "PlcError 1E 16: o CLP recusou o pedido (código 1E 0x10: confira o endereço e a configuração do ENET-ADP)"},
      {"81 5B", 1, "PlcError 1E 91: o CLP recusou o pedido (código 1E 0x5B: confira o endereço e a configuração do ENET-ADP)"},
      {"81 51", 1, "PlcError 1E 81: o CLP recusou o pedido (código 1E 0x51: confira o endereço e a configuração do ENET-ADP)"},
      {"81 05", 1, "PlcError 1E 5: o CLP recusou o pedido (código 1E 0x05: confira o endereço e a configuração do ENET-ADP)"},
      {"80 00", 1, unexpected},
      {"83 00", 1, unexpected},
      {"81", 1, unexpected},
      {"", 1, unexpected},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      const Bytes d = parse_1e(hex(c.bytes), c.cmd);
      for (auto b : d) got += fmt::format("{:02X} ", b);
    } catch (const CommError& e) {
      got = std::string("CommError: ") + e.what();
    } catch (const PlcError& e) {
      got = "PlcError " + e.frame + " " + std::to_string(e.code) + ": " + e.what();
    }
    EXPECT_EQ(got, c.want) << c.bytes;
  }
}

}  // namespace ox::test::melsec_frames
