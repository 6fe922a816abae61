#include "orvantix/base/json.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.hpp"

namespace {

using ox::Json;
using ox::json::DumpOptions;
using ox::json::ParseError;
using ox::json::ParseLimits;

// Runs a script with the reference interpreter and returns what it printed.
std::string run_python(const ox::test::TempDir& dir, const std::string& script,
                       const std::string& arg = "") {
  const auto path = dir.write("oracle.py", script);
  std::string cmd = "/usr/bin/python3 '" + path.string() + "'";
  if (!arg.empty()) cmd += " '" + arg + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start python3");
  std::string out;
  char buf[65536];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int rc = pclose(pipe);
  if (rc != 0) throw std::runtime_error("python3 failed:\n" + out);
  return out;
}

// Reads the answers of a script that wrote each one as "<byte length>\n<bytes>".
std::vector<std::string> split_answers(const std::string& out) {
  std::vector<std::string> answers;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const std::size_t nl = out.find('\n', pos);
    const std::size_t len = std::stoul(out.substr(pos, nl - pos));
    answers.push_back(out.substr(nl + 1, len));
    pos = nl + 1 + len;
  }
  return answers;
}

struct Case {
  const char* python;  // the same value as a Python expression
  Json value;
};

std::vector<Case> oracle_cases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  return {
      {"1e15", 1e15},
      {"1e16", 1e16},
      {"0.0001", 0.0001},
      {"0.00001", 0.00001},
      {"-0.0", -0.0},
      {"1.0", 1.0},
      {"12345678901234567890.0", 12345678901234567890.0},
      {"12345678901234567890", Json(std::uint64_t{12345678901234567890u})},
      {"-9223372036854775808", Json(std::numeric_limits<std::int64_t>::min())},
      {"0.1 + 0.2", 0.1 + 0.2},
      {"5e-324", 5e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"float('nan')", nan},
      {"float('inf')", inf},
      {"float('-inf')", -inf},
      {"[True, False, None, 0, -7]", Json::array({true, false, nullptr, 0, -7})},
      {"'configuração'", "configuração"},
      {"'\\u0001'", "\u0001"},
      {"'\\u007f'", "\u007f"},
      {"'tab\\t'", "tab\t"},
      {"''.join(chr(c) for c in range(32))", controls},
      {"'a/b\"c\\\\d'", "a/b\"c\\d"},
      {"'\\U0001F600 \\u2028 \\u00e9'", "\U0001F600 \u2028 \u00e9"},
      // Long enough for the eight-byte blocks of the writer, with every kind
      // of byte at every position of a block.
      {"'abcdefgh\"ijklmnop\\\\qrstuvw\\nção€\\U0001F600\\u007f0123456\\u001f' * 3",
       [] {
         std::string s;
         for (int i = 0; i < 3; ++i) {
           s += "abcdefgh\"ijklmnop\\qrstuvw\nção€\U0001F600\u007f0123456\u001f";
         }
         return Json(s);
       }()},
      {"[]", Json::array()},
      {"{}", Json::object()},
      {"[[], {}, [[]], {'a': {}}]",
       Json::array({Json::array(), Json::object(), Json::array({Json::array()}),
                    Json{{"a", Json::object()}}})},
      {"{'z': 1, 'a': [1, 2.5, 'x'], 'm': {'y': None, 'b': [{}]}, 'ção\\n': 'k'}",
       Json{{"z", 1},
            {"a", Json::array({1, 2.5, "x"})},
            {"m", Json{{"y", nullptr}, {"b", Json::array({Json::object()})}}},
            {"ção\n", "k"}}},
  };
}

// The writer against the reference runtime's json.dumps, byte for byte, in
// the layouts the server uses.
TEST(JsonWriterTest, MatchesReferenceRuntimeByteForByte) {
  struct Layout {
    const char* python_args;
    DumpOptions options;
  };
  DumpOptions file;
  DumpOptions ascii;
  ascii.ensure_ascii = true;
  DumpOptions indent4;
  indent4.indent = 4;
  DumpOptions indent0;
  indent0.indent = 0;
  DumpOptions one_line;
  one_line.indent = -1;
  one_line.item_separator = ", ";
  const std::vector<Layout> layouts = {
      {"indent=2, ensure_ascii=False", file},
      {"indent=2, ensure_ascii=True", ascii},
      {"indent=4, ensure_ascii=False", indent4},
      {"indent=0, ensure_ascii=False", indent0},
      {"ensure_ascii=False", one_line},
  };
  const auto cases = oracle_cases();
  std::string script =
      "import json, sys\n"
      "out = sys.stdout.buffer\n"
      "def emit(s):\n"
      "    b = s.encode('utf-8')\n"
      "    out.write(str(len(b)).encode() + b'\\n' + b)\n"
      "values = [\n";
  for (const auto& c : cases) script += "    " + std::string(c.python) + ",\n";
  script += "]\n";
  for (const auto& l : layouts) {
    script += "for v in values: emit(json.dumps(v, " + std::string(l.python_args) + "))\n";
  }
  script +=
      "for v in values: emit(json.dumps(v, separators=(',', ':'), ensure_ascii=False))\n"
      "for v in values: emit(json.dumps(v, separators=(', ', ': '), ensure_ascii=False))\n";
  ox::test::TempDir dir;
  const auto answers = split_answers(run_python(dir, script));
  ASSERT_EQ(answers.size(), cases.size() * (layouts.size() + 2));
  std::size_t k = 0;
  for (const auto& l : layouts) {
    for (const auto& c : cases) {
      EXPECT_EQ(ox::json::dump_file_text(c.value, l.options), answers[k] + "\n")
          << c.python << " with " << l.python_args;
      ++k;
    }
  }
  for (bool spaced : {false, true}) {
    for (const auto& c : cases) {
      EXPECT_EQ(ox::json::dump_compact(c.value, spaced), answers[k])
          << c.python << (spaced ? " spaced" : " compact");
      ++k;
    }
  }
}

TEST(JsonWriterTest, OptionsForOtherLayouts) {
  const Json v = Json{{"a", Json::array({1, 2})}};
  DumpOptions o;
  o.final_newline = false;
  EXPECT_EQ(ox::json::dump_file_text(v, o), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
  o.indent = -1;
  EXPECT_EQ(ox::json::dump_file_text(v, o), "{\"a\": [1,2]}");
}

TEST(JsonWriterTest, RefusesWhatCannotBeWritten) {
  DumpOptions strict;
  strict.allow_nan = false;
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    try {
      ox::json::dump_file_text(Json::array({d}), strict);
      ADD_FAILURE() << "accepted " << d;
    } catch (const ox::Error& e) {
      EXPECT_EQ(e.code(), "bad_value");
    }
  }
  EXPECT_EQ(ox::json::dump_file_text(Json(1.5), strict), "1.5\n");
  // A text with invalid UTF-8 would make a file that cannot be read back.
  EXPECT_THROW(ox::json::dump_file_text(Json("a\xC3")), ox::Error);
  EXPECT_THROW(ox::json::dump_compact(Json("\xED\xA0\x80")), ox::Error);
  DumpOptions ascii;
  ascii.ensure_ascii = true;
  EXPECT_THROW(ox::json::dump_file_text(Json("\xFF"), ascii), ox::Error);
  EXPECT_THROW(ox::json::dump_compact(Json::binary({1, 2})), ox::Error);
}

TEST(JsonWriterTest, DeepDocumentWritesWithoutRecursion) {
  // Built by hand, deeper than any reader would accept: the writer must not
  // depend on the thread's stack.
  constexpr int kDepth = 200000;
  Json root = Json::array();
  Json* cur = &root;
  for (int i = 0; i < kDepth; ++i) {
    cur->push_back(Json::array());
    cur = &cur->back();
  }
  const std::string text = ox::json::dump_compact(root);
  EXPECT_EQ(text.size(), 2u * (kDepth + 1));
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

// --- reader -----------------------------------------------------------------

TEST(JsonReaderTest, AcceptsValidDocuments) {
  struct Accept {
    const char* name;
    std::string text;
    Json expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Accept> cases = {
      {"scalar with white space", " \t\r\n 42 \n", 42},
      {"negative zero integer", "-0", 0},
      {"int64 min", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"int64 max", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"uint64 max", "18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"beyond 64 bits becomes a real", "18446744073709551616", 18446744073709551616.0},
      {"reals", "[1.5, -0.25e2, 1E3, 2e-3, 0.0]", Json::array({1.5, -25.0, 1000.0, 0.002, 0.0})},
      {"overflow is infinity", "[1e400, -1e400]", Json::array({inf, -inf})},
      {"underflow is zero", "1e-400", 0.0},
      {"Infinity", "[Infinity, -Infinity]", Json::array({inf, -inf})},
      {"literals", "[true,false,null]", Json::array({true, false, nullptr})},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u0041\u00e7\u20ac")", "\"\\/\b\f\n\r\t\x41ç€"},
      {"surrogate pair", R"("\ud83d\ude00")", "\U0001F600"},
      {"escaped NUL", R"("a\u0000b")", std::string("a\0b", 3)},
      {"raw UTF-8", "\"configuração 😀 \xEF\xBF\xBF\"", "configuração 😀 \uFFFF"},
      {"DEL raw", "\"\x7F\"", "\x7F"},
      {"nested", R"({"a": [1, {"b": []}], "c": {}})",
       Json{{"a", Json::array({1, Json{{"b", Json::array()}}})}, {"c", Json::object()}}},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(ox::json::parse(c.text), c.expected) << c.name;
    } catch (const ParseError& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST(JsonReaderTest, NumberKinds) {
  const Json v = ox::json::parse("[1, -1, 18446744073709551615, 1.0, 1e2]");
  EXPECT_TRUE(v[0].is_number_integer() && !v[0].is_number_unsigned());
  EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
  EXPECT_TRUE(v[2].is_number_unsigned());
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(v[4].is_number_float());
  const Json nan = ox::json::parse("NaN");
  ASSERT_TRUE(nan.is_number_float());
  EXPECT_TRUE(std::isnan(nan.get<double>()));
  const Json neg_zero = ox::json::parse("-0.0");
  EXPECT_TRUE(std::signbit(neg_zero.get<double>()));
}

TEST(JsonReaderTest, RefusesInvalidDocuments) {
  using Kind = ParseError::Kind;
  struct Reject {
    const char* name;
    std::string text;
    std::size_t offset;
    Kind kind = Kind::syntax;
  };
  const std::vector<Reject> cases = {
      {"empty", "", 0},
      {"only white space", "  \n", 3},
      {"byte-order mark", "\xEF\xBB\xBF{}", 0},
      {"trailing content", "{} x", 3},
      {"two values", "1 2", 2},
      {"trailing comma in array", "[1,]", 3},
      {"trailing comma in object", "{\"a\":1,}", 7},
      {"missing colon", "{\"a\" 1}", 5},
      {"missing comma", "[1 2]", 3},
      {"unquoted key", "{a:1}", 1},
      {"single quotes", "'a'", 0},
      {"unterminated string", "\"abc", 0},
      {"unterminated array", "[1, 2", 5},
      {"raw newline in string", "\"a\nb\"", 2},
      {"raw NUL in string", std::string("\"a\0\"", 4), 2},
      {"raw tab in string", "\"a\tb\"", 2},
      {"control character after a long run", "\"abcdefghijklmnop\x1f\"", 17},
      {"invalid byte after a long run", "\"abcdefghijklmnop\xC0\xAF\"", 17, Kind::bad_utf8},
      {"unterminated long string", "\"abcdefghijklmnopqrstuvwxyz", 0},
      {"bad escape", R"("\x41")", 1},
      {"short \\u escape", R"("\u12")", 1},
      {"non-hex \\u escape", R"("\u12g4")", 1},
      {"lone high surrogate", R"("\ud800")", 1},
      {"high surrogate then text", R"("\ud800abc")", 1},
      {"high then high surrogate", R"("\ud800\ud800")", 1},
      {"lone low surrogate", R"("x\udc00")", 2},
      {"leading zero", "01", 1},
      {"plus sign", "+1", 0},
      {"bare minus", "-", 0},
      {"point without digits", "1.", 1},
      {"exponent without digits", "1e", 1},
      {"leading point", ".5", 0},
      {"hex number", "0x10", 1},
      {"lower-case nan", "nan", 0},
      {"negative NaN", "-NaN", 0},
      {"lower-case literal", "True", 0},
      {"truncated literal", "nul", 0},
      {"overlong slash", "\"\xC0\xAF\"", 1, Kind::bad_utf8},
      {"overlong three bytes", "\"\xE0\x80\xAF\"", 1, Kind::bad_utf8},
      {"UTF-8 surrogate", "\"\xED\xA0\x80\"", 1, Kind::bad_utf8},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", 1, Kind::bad_utf8},
      {"truncated sequence", "\"a\xC3\"", 2, Kind::bad_utf8},
      {"truncated at end", "\"a\xE2\x82", 2, Kind::bad_utf8},
      {"stray continuation byte", "\"\x80\"", 1, Kind::bad_utf8},
      {"invalid byte FF", "\"\xFF\"", 1, Kind::bad_utf8},
      {"Latin-1 text", "\"a\xE7\xE3o\"", 2, Kind::bad_utf8},
      {"invalid byte outside strings", "[1]\xFF", 3},
      {"comment", "[1] // x", 4},
  };
  for (const auto& c : cases) {
    try {
      const Json v = ox::json::parse(c.text);
      ADD_FAILURE() << c.name << ": accepted as " << v.dump();
    } catch (const ParseError& e) {
      EXPECT_EQ(e.offset(), c.offset) << c.name << ": " << e.what();
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      EXPECT_EQ(e.code(), "bad_value");
      EXPECT_EQ(e.http_status(), 400);
    }
  }
}

// Thousands of damaged documents: the reader must accept exactly what the
// reference runtime's reader accepts (from UTF-8 bytes) and read the same
// values. Two known differences are left out: texts with an unpaired
// surrogate escape (refused here, since they cannot be written as UTF-8) and
// integers beyond 64 bits (kept as reals here).
TEST(JsonReaderTest, AgreesWithReferenceRuntimeOnDamagedDocuments) {
  const std::vector<std::string> seeds = {
      R"({"a": [1, 2.5, -3e2, "x\u00e7\n", true, null], "b": {"c": "ção", "d": [], "a": 1}, "e": NaN})",
      R"([{"k": "v", "k": -0.0}, 12345678901234567890, 1E-7, "\ud83d\ude00", -Infinity, {}])",
      "{\"path\": \"[default]Área/Nível\", \"value\": 0.1, \"ok\": false}",
  };
  const std::string pool = "{}[],:\"\\-+.0123456789eEnultfaINy \t\n\x01\x1f\x7f\xc3\xa7\xff\xed\xa0\x80u";
  std::mt19937 rng(99);
  std::vector<std::string> docs;
  for (int i = 0; i < 4000; ++i) {
    std::string d = seeds[static_cast<std::size_t>(i) % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !d.empty(); ++e) {
      const std::size_t at = rng() % d.size();
      const char c = pool[rng() % pool.size()];
      switch (rng() % 5) {
        case 0: d[at] = c; break;
        case 1: d.erase(at, 1); break;
        case 2: d.insert(at, 1, c); break;
        case 3: d.insert(at, d.substr(rng() % d.size(), 1 + rng() % 6)); break;
        default: d.resize(at); break;
      }
    }
    docs.push_back(d);
  }
  std::string input;
  for (const auto& d : docs) input += std::to_string(d.size()) + "\n" + d;
  ox::test::TempDir dir;
  const auto docs_path = dir.write("docs.bin", input);
  const std::string script =
      "import json, sys\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "pos, out = 0, []\n"
      "def big(v):\n"
      "    if isinstance(v, bool): return False\n"
      "    if isinstance(v, int): return not (-2**63 <= v < 2**64)\n"
      "    if isinstance(v, list): return any(big(x) for x in v)\n"
      "    if isinstance(v, dict): return any(big(x) for x in v.values())\n"
      "    return False\n"
      "while pos < len(data):\n"
      "    nl = data.index(b'\\n', pos)\n"
      "    n = int(data[pos:nl]); doc = data[nl + 1:nl + 1 + n]; pos = nl + 1 + n\n"
      "    try:\n"
      "        v = json.loads(doc.decode('utf-8'))\n"
      "    except (ValueError, RecursionError):\n"
      "        out.append('R'); continue\n"
      "    try:\n"
      "        text = json.dumps(v, ensure_ascii=False).encode('utf-8')\n"
      "    except UnicodeEncodeError:\n"
      "        out.append('S'); continue\n"
      "    out.append('B' if big(v) else 'A ' + text.hex())\n"
      "sys.stdout.write('\\n'.join(out) + '\\n')\n";
  const std::string answer = run_python(dir, script, docs_path.string());
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < answer.size();) {
    const std::size_t nl = answer.find('\n', pos);
    lines.push_back(answer.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), docs.size());
  int accepted = 0, failures = 0;
  for (std::size_t i = 0; i < docs.size() && failures < 20; ++i) {
    const std::string& want = lines[i];
    if (want == "B") continue;
    std::string got;
    try {
      const Json v = ox::json::parse(docs[i]);
      const std::string text = ox::json::dump_compact(v, true);
      got = "A ";
      for (unsigned char c : text) got += fmt::format("{:02x}", c);
      ++accepted;
    } catch (const ParseError&) {
      got = "R";
    }
    const std::string expected = want == "S" ? "R" : want;
    if (got != expected) {
      ++failures;
      ADD_FAILURE() << "document " << i << " "
                    << Json(docs[i]).dump(-1, ' ', false, Json::error_handler_t::replace) << "\n  ours: " << got
                    << "\n  reference: " << want;
    }
  }
  // The damage must leave a fair share readable, or the test proves little.
  EXPECT_GT(accepted, 200);
}

TEST(JsonReaderTest, MessageNamesThePlace) {
  try {
    ox::json::parse("{\n  \"a\": [1,\n  ]\n}");
    FAIL();
  } catch (const ParseError& e) {
    EXPECT_STREQ(e.what(), "Expecting value: line 3 column 3 (char 15)");
    EXPECT_EQ(e.offset(), 15u);
  }
}

TEST(JsonReaderTest, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  const Json small = ox::json::parse(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(ox::json::dump_compact(small), R"({"a":3,"b":2})");
  // Large objects take another path for the same rule.
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += "\"k5\": \"last\", \"k0\": {\"x\": 1, \"x\": 2}, \"new\": true}";
  const Json big = ox::json::parse(text);
  ASSERT_EQ(big.size(), 101u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : big.items()) keys.push_back(k);
  EXPECT_EQ(keys[0], "k0");
  EXPECT_EQ(keys[5], "k5");
  EXPECT_EQ(keys[100], "new");
  EXPECT_EQ(big["k0"], (Json{{"x", 2}}));
  EXPECT_EQ(big["k5"], "last");
  EXPECT_EQ(big["k99"], 99);
}

TEST(JsonReaderTest, DepthLimit) {
  ParseLimits limits;
  limits.max_depth = 3;
  EXPECT_NO_THROW(ox::json::parse("[[{\"a\": 1}]]", limits));
  try {
    ox::json::parse("[[{\"a\": []}]]", limits);
    FAIL();
  } catch (const ParseError& e) {
    EXPECT_EQ(e.offset(), 8u);
    EXPECT_EQ(e.kind(), ParseError::Kind::too_deep);
  }
  // A depth bomb is refused at the first level beyond the default limit.
  for (const std::string& bomb : {std::string(100000, '['),
                                  [] {
                                    std::string s;
                                    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
                                    return s;
                                  }(),
                                  [] {
                                    std::string s;
                                    for (int i = 0; i < 100000; ++i) s += "{\"a\":[";
                                    return s;
                                  }()}) {
    try {
      ox::json::parse(bomb);
      FAIL();
    } catch (const ParseError& e) {
      EXPECT_LE(e.offset(), 6u * 256u);
      EXPECT_EQ(e.kind(), ParseError::Kind::too_deep) << e.what();
    }
  }
  const std::string deepest_allowed = std::string(256, '[') + std::string(256, ']');
  EXPECT_NO_THROW(ox::json::parse(deepest_allowed));
}

TEST(JsonReaderTest, SizeLimit) {
  ParseLimits limits;
  limits.max_bytes = 8;
  EXPECT_NO_THROW(ox::json::parse("[1,2,3] ", limits));
  try {
    ox::json::parse("[1,2,3,4]", limits);
    FAIL();
  } catch (const ParseError& e) {
    EXPECT_EQ(e.offset(), 8u);
    EXPECT_EQ(e.kind(), ParseError::Kind::too_large);
  }
}

TEST(JsonReaderTest, WriterOutputReadsBackTheSame) {
  for (const auto& c : oracle_cases()) {
    for (bool ascii : {false, true}) {
      DumpOptions o;
      o.ensure_ascii = ascii;
      const Json back = ox::json::parse(ox::json::dump_file_text(c.value, o));
      if (c.value.is_number_float() && std::isnan(c.value.get<double>())) {
        EXPECT_TRUE(std::isnan(back.get<double>()));
        continue;
      }
      EXPECT_EQ(back, c.value) << c.python;
      EXPECT_EQ(back.type(), c.value.type()) << c.python;
    }
  }
}

}  // namespace
