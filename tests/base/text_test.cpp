#include "orvantix/base/text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace text = ox::text;

// Runs a script with the reference interpreter and returns its output lines.
std::vector<std::string> run_python_lines(const ox::test::TempDir& dir, const std::string& script,
                                          const std::string& input) {
  const auto script_path = dir.write("oracle.py", script);
  const auto input_path = dir.write("input.txt", input);
  const std::string cmd =
      "/usr/bin/python3 '" + script_path.string() + "' '" + input_path.string() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start python3");
  std::string out;
  char buf[65536];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (pclose(pipe) != 0) throw std::runtime_error("python3 failed:\n" + out);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const std::size_t nl = out.find('\n', pos);
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::string bits_of(double d) { return std::to_string(std::bit_cast<std::uint64_t>(d)); }

TEST(FloatTextTest, TableMatchesReprOfReferenceRuntime) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> values = {
      1e15, 1e16, 0.0001, 0.00001, -0.0, 0.0, 1.0, -1.0, 12345678901234567890.0, 0.1 + 0.2, 5e-324,
      2.2250738585072014e-308, 1.7976931348623157e308, 9999999999999998.0, 1e16 - 2, 123456.789,
      0.000123, 1.5e300, -2.5e-5, 100.0, 1e22, 1e23, 0.1, 1.0 / 3.0, nan, inf, -inf};
  std::string input;
  for (double d : values) input += bits_of(d) + "\n";
  ox::test::TempDir dir;
  const auto lines = run_python_lines(dir,
                                      "import struct, sys\n"
                                      "for line in open(sys.argv[1]):\n"
                                      "    b = int(line).to_bytes(8, 'little')\n"
                                      "    print(repr(struct.unpack('<d', b)[0]))\n",
                                      input);
  ASSERT_EQ(lines.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(text::float_to_text(values[i]), lines[i]) << bits_of(values[i]);
  }
}

// Random values checked against repr() and round(x, n) in one interpreter run:
// raw bit patterns cover the whole range, short decimals hit the ties.
TEST(FloatTextTest, RandomValuesMatchReprAndRound) {
  std::mt19937_64 rng(20240611);
  struct Item {
    double value;
    int digits;
  };
  std::vector<Item> items;
  std::uniform_int_distribution<int> digit_dist(-3, 12);
  while (items.size() < 6000) {
    double d = 0;
    switch (items.size() % 3) {
      case 0:
        d = std::bit_cast<double>(rng());
        if (!std::isfinite(d)) continue;
        break;
      case 1: {
        const auto mant = static_cast<std::int64_t>(rng() % 2000000) - 1000000;
        d = static_cast<double>(mant) / std::pow(10.0, static_cast<double>(rng() % 7));
        break;
      }
      default:
        d = std::uniform_real_distribution<double>(-1e4, 1e4)(rng);
        break;
    }
    items.push_back({d, digit_dist(rng)});
  }
  std::string input;
  for (const auto& it : items) input += bits_of(it.value) + " " + std::to_string(it.digits) + "\n";
  ox::test::TempDir dir;
  const auto lines = run_python_lines(dir,
                                      "import struct, sys\n"
                                      "for line in open(sys.argv[1]):\n"
                                      "    bits, n = line.split()\n"
                                      "    x = struct.unpack('<d', int(bits).to_bytes(8, 'little'))[0]\n"
                                      "    try:\n"
                                      "        r = repr(round(x, int(n)))\n"
                                      "    except OverflowError:\n"
                                      "        r = 'overflow'\n"
                                      "    print(repr(x), r)\n",
                                      input);
  ASSERT_EQ(lines.size(), items.size());
  int failures = 0;
  for (std::size_t i = 0; i < items.size() && failures < 20; ++i) {
    const auto space = lines[i].find(' ');
    const std::string want_repr = lines[i].substr(0, space);
    const std::string want_round = lines[i].substr(space + 1);
    const std::string got_repr = text::float_to_text(items[i].value);
    EXPECT_EQ(got_repr, want_repr) << bits_of(items[i].value);
    if (want_round != "overflow") {
      const std::string got_round =
          text::float_to_text(text::round_half_even(items[i].value, items[i].digits));
      EXPECT_EQ(got_round, want_round) << "round(" << want_repr << ", " << items[i].digits << ")";
      if (got_round != want_round) ++failures;
    }
    if (got_repr != want_repr) ++failures;
  }
}

TEST(FloatTextTest, Float32UsesShortestFloatDigits) {
  const struct {
    float value;
    const char* text;
  } cases[] = {{0.1f, "0.1"},           {1.0f, "1.0"},          {-2.5f, "-2.5"},
               {3.4028235e38f, "3.4028235e+38"}, {1e-45f, "1e-45"}, {16777216.0f, "16777216.0"},
               {1e16f, "1e+16"},        {0.0001f, "0.0001"},    {1.1754944e-38f, "1.1754944e-38"}};
  for (const auto& c : cases) EXPECT_EQ(text::float32_to_text(c.value), c.text);
  EXPECT_EQ(text::float32_to_text(std::numeric_limits<float>::infinity()), "inf");
  // Round trip and shortness on random floats: the text reads back to the same
  // float, and one significant digit less never does.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    const std::string s = text::float32_to_text(f);
    float back = 0;
    std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(f)) << s;
    std::string digits;
    for (char c : s.substr(0, s.find('e'))) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    const auto first = digits.find_first_not_of('0');
    const auto last = digits.find_last_not_of('0');
    const std::size_t sig = first == std::string::npos ? 0 : last - first + 1;
    if (sig > 1) {
      char shorter[64];
      std::snprintf(shorter, sizeof shorter, "%.*e", static_cast<int>(sig) - 2,
                    static_cast<double>(f));
      EXPECT_NE(std::strtof(shorter, nullptr), f) << s << " vs " << shorter;
    }
  }
}

TEST(RoundingTest, IntegerRoundingTiesToEven) {
  const struct {
    double value;
    std::int64_t want;
  } cases[] = {{0.5, 0},   {1.5, 2},   {2.5, 2},  {3.5, 4},         {-2.5, -2},
               {-3.5, -4}, {2.4999, 2}, {-0.4, 0}, {1e15 + 0.5, 1000000000000000},
               {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()}};
  for (const auto& c : cases) EXPECT_EQ(text::round_half_even(c.value), c.want) << c.value;
  EXPECT_EQ(text::round_half_even(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
  EXPECT_EQ(text::round_half_even(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(text::round_half_even(9223372036854775808.0), std::nullopt);
}

TEST(RoundingTest, DigitsFollowTheBinaryValue) {
  const struct {
    double value;
    int digits;
    double want;
  } cases[] = {
      {2.675, 2, 2.67},      // the double is below 2.675
      {0.125, 2, 0.12},      // exact tie, to even
      {0.375, 2, 0.38},      // exact tie, to even
      {2.5, 0, 2.0},         {-2.5, 0, -2.0},  {1.005, 2, 1.0},
      {1250.0, -2, 1200.0},  {1350.0, -2, 1400.0}, {1250.0001, -2, 1300.0},
      {49.0, -2, 0.0},       {99.5, 0, 100.0},  {0.5, 0, 0.0},
      {123.456, 10, 123.456}, {5e-324, 2, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::round_half_even(c.value, c.digits), c.want) << c.value << " " << c.digits;
  }
  EXPECT_TRUE(std::signbit(text::round_half_even(-0.4, 0)));
  EXPECT_TRUE(std::isnan(text::round_half_even(std::numeric_limits<double>::quiet_NaN(), 2)));
}

TEST(TruthTest, TruthyValues) {
  const struct {
    Json value;
    bool want;
  } cases[] = {
      {nullptr, false},     {false, false},      {true, true},        {0, false},
      {-1, true},           {0.0, false},        {-0.0, false},       {0.5, true},
      {std::numeric_limits<double>::quiet_NaN(), true},
      {"", false},          {"0", true},         {Json::array(), false},
      {Json::array({0}), true}, {Json::object(), false}, {Json{{"a", 0}}, true},
      {Json(std::uint64_t{0}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::truthy(c.value), c.want) << c.value.dump();
}

TEST(TruthTest, BooleanWords) {
  for (const char* w : {"1", "true", "TRUE", " sim ", "S", "yes", "y", "On", "verdadeiro",
                        "\u00a0on\t"}) {
    EXPECT_EQ(text::parse_bool_word(w), true) << w;
  }
  for (const char* w : {"0", "false", "não", "NÃO", "nao", "n", "no", "OFF", "falso", "", "  "}) {
    EXPECT_EQ(text::parse_bool_word(w), false) << w;
  }
  for (const char* w : {"2", "talvez", "truee", "o n"}) {
    EXPECT_EQ(text::parse_bool_word(w), std::nullopt) << w;
  }
  EXPECT_EQ(text::parse_bool_word(" Ligado ", {"ligado"}, {"desligado"}), true);
  EXPECT_EQ(text::parse_bool_word("DESLIGADO", {"ligado"}, {"desligado"}), false);
  EXPECT_EQ(text::parse_bool_word("sim", {"ligado"}, {"desligado"}), std::nullopt);
}

TEST(TruthTest, SettingBool) {
  EXPECT_TRUE(text::setting_bool(true, false));
  EXPECT_FALSE(text::setting_bool(false, true));
  EXPECT_TRUE(text::setting_bool(2, false));
  EXPECT_FALSE(text::setting_bool(0.0, true));
  EXPECT_TRUE(text::setting_bool("sim", false));
  EXPECT_FALSE(text::setting_bool("off", true));
  EXPECT_TRUE(text::setting_bool("talvez", true));
  EXPECT_FALSE(text::setting_bool("talvez", false));
  EXPECT_TRUE(text::setting_bool(nullptr, true));
  EXPECT_FALSE(text::setting_bool(Json::array({1}), false));
}

TEST(UnicodeTest, CaseMappingFollowsFullUnicodeRules) {
  const struct {
    const char* in;
    const char* lower;
    const char* upper;
    const char* casefold;
  } cases[] = {
      {"ÇÃO", "ção", "ÇÃO", "ção"},
      {"ß", "ß", "SS", "ss"},
      {"İ", "i\u0307", "İ", "i\u0307"},
      {"Tag_01 Ok", "tag_01 ok", "TAG_01 OK", "tag_01 ok"},
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ", "οδοσ"},
      {"ﬁ", "ﬁ", "FI", "fi"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::lower(c.in), c.lower) << c.in;
    EXPECT_EQ(text::upper(c.in), c.upper) << c.in;
    EXPECT_EQ(text::casefold(c.in), c.casefold) << c.in;
  }
}

// Every assigned code point of the first two planes, one at a time, against
// str.lower(), str.upper() and str.casefold() of the reference runtime.
TEST(UnicodeTest, CaseMappingMatchesReferenceRuntimeForEveryCodePoint) {
  ox::test::TempDir dir;
  const auto lines = run_python_lines(
      dir,
      "import sys, unicodedata\n"
      "out = []\n"
      "for c in range(0x20000):\n"
      "    ch = chr(c)\n"
      "    if unicodedata.category(ch) in ('Cn', 'Cs'): continue\n"
      "    out.append(f'{c} {ch.lower().encode().hex()} {ch.upper().encode().hex()} '\n"
      "               f'{ch.casefold().encode().hex()}')\n"
      "sys.stdout.write('\\n'.join(out) + '\\n')\n",
      "");
  ASSERT_GT(lines.size(), 80000u);
  const auto hex = [](const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
    return out;
  };
  int failures = 0;
  for (const auto& line : lines) {
    char32_t cp = 0;
    char lower_hex[64], upper_hex[64], fold_hex[64];
    unsigned long v = 0;
    if (std::sscanf(line.c_str(), "%lu %63s %63s %63s", &v, lower_hex, upper_hex, fold_hex) != 4) {
      ADD_FAILURE() << line;
      break;
    }
    cp = static_cast<char32_t>(v);
    std::string ch;
    if (cp < 0x80) {
      ch.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      ch.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      ch.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      ch.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      ch.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      ch.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      ch.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      ch.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      ch.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      ch.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    const bool ok = hex(text::lower(ch)) == lower_hex && hex(text::upper(ch)) == upper_hex &&
                    hex(text::casefold(ch)) == fold_hex;
    if (!ok && ++failures <= 20) {
      ADD_FAILURE() << "U+" << std::hex << v << ": lower " << hex(text::lower(ch)) << " vs "
                    << lower_hex << ", upper " << hex(text::upper(ch)) << " vs " << upper_hex
                    << ", casefold " << hex(text::casefold(ch)) << " vs " << fold_hex;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(UnicodeTest, StripRemovesUnicodeWhiteSpace) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"\u00a0x\u2003", "x"},
      {" \t\n\r\v\f a b \x1c\x1d\x1e\x1f", "a b"},
      {"\u3000\u2028\u2029\u202f\u205f\u1680\u0085x", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\u180ex", "\u180ex"},
      {"   ", ""},
      {"ção", "ção"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::strip(c.in), c.want) << c.in;
}

TEST(UnicodeTest, Utf8Validity) {
  for (const char* ok : {"", "abc", "ção", "\U0001F600", "\uFFFF", "\U0010FFFF",
                         "long ascii run before the end ç"}) {
    EXPECT_TRUE(text::is_valid_utf8(ok)) << ok;
  }
  for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xC3",
                          "\x80", "\xFF", "abcdefgh\xE2\x82", "\xF8\x88\x80\x80\x80"}) {
    EXPECT_FALSE(text::is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
