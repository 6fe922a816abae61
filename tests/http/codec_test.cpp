// Percent-encoding, UTF-8 repair and gzip of bodies.
#include <gtest/gtest.h>

#include "orvantix/base/error.hpp"
#include "orvantix/http/gzip.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/url.hpp"

namespace ox::http {
namespace {

TEST(Url, PercentEncodeTable) {
  struct Case {
    const char* in;
    const char* safe;
    const char* out;
  };
  const Case cases[] = {
      {"/view/Linha 1?x=1", "/", "/view/Linha%201%3Fx%3D1"},
      {"a_b.c-d~e", "", "a_b.c-d~e"},
      {"/a/b", "", "%2Fa%2Fb"},
      {"ação", "/", "a%C3%A7%C3%A3o"},
      {"100%", "/", "100%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in, c.safe), c.out) << c.in;
}

TEST(Url, PercentDecodeTable) {
  EXPECT_EQ(percent_decode("Linha%201"), "Linha 1");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  EXPECT_EQ(percent_decode("%c3%a7"), "ç");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
  EXPECT_FALSE(percent_decode("%zz"));
  EXPECT_FALSE(percent_decode("%4"));
  EXPECT_FALSE(percent_decode("abc%"));
}

TEST(Url, ValidUtf8ReplacesBadSequences) {
  EXPECT_EQ(valid_utf8("ação"), "ação");
  EXPECT_EQ(valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(valid_utf8("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(Gzip, RoundTripAndBounds) {
  std::string body;
  for (int i = 0; i < 50000; ++i) body += "{\"tag\":\"Motor" + std::to_string(i % 97) + "\",\"value\":1.5},";
  std::string packed = gzip_compress(body, 1);
  ASSERT_GE(packed.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1F);
  EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8B);
  EXPECT_LT(packed.size(), body.size() / 5);
  EXPECT_EQ(gzip_decompress(packed, body.size()), body);
  EXPECT_THROW(gzip_decompress(packed, body.size() - 1), Error);
  EXPECT_THROW(gzip_decompress("not gzip at all", 1000), Error);
  EXPECT_EQ(gzip_decompress(gzip_compress(""), 10), "");
}

}  // namespace
}  // namespace ox::http

namespace ox::http {
namespace {

TEST(RequestParts, TargetsCookiesAndQuery) {
  struct Target {
    const char* target;
    bool ok;
    const char* path;
    const char* raw_path;
    const char* query;
  };
  const Target targets[] = {
      {"/view/Linha%201?x=1&sid=abc", true, "/view/Linha 1", "/view/Linha%201", "x=1&sid=abc"},
      {"http://host:8090/a%2Fb?q", true, "/a/b", "/a%2Fb", "q"},
      {"/a\\b", true, "/a\\b", "/a\\b", ""},
      {"/%FF", true, "/\xEF\xBF\xBD", "/%FF", ""},
      {"/bad%2", false, "", "", ""},
      {"*", false, "", "", ""},
      {"relative/path", false, "", "", ""},
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t.target);
    Request r;
    ASSERT_EQ(r.set_target(t.target), t.ok);
    if (!t.ok) continue;
    EXPECT_EQ(r.path(), t.path);
    EXPECT_EQ(r.raw_path(), t.raw_path);
    EXPECT_EQ(r.query_string(), t.query);
  }

  Request r;
  ASSERT_TRUE(r.set_target("/x?a=1&&b&c=%C3%A7+%2B&a=2"));
  EXPECT_EQ(r.query("a"), "2");
  EXPECT_EQ(r.query_all("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.query("b"), "");
  EXPECT_EQ(r.query("c"), "ç +");
  EXPECT_FALSE(r.query("d"));

  r.headers().add("Cookie", "theme=dark; orvantix_session=\"tok1\"");
  r.headers().add("cookie", "x=1;orvantix_session=tok2 ; empty=");
  EXPECT_EQ(r.cookie("theme"), "dark");
  EXPECT_EQ(r.cookie("orvantix_session"), "tok2");
  EXPECT_EQ(r.cookie("empty"), "");
  EXPECT_FALSE(r.cookie("missing"));
  EXPECT_EQ(r.header("COOKIE"), "theme=dark; orvantix_session=\"tok1\"");
}

}  // namespace
}  // namespace ox::http
