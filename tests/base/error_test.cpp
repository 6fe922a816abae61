#include "orvantix/base/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ErrorTest, CodesTakeTheStatusOfTheirRow) {
  struct Case {
    const char* code;
    int status;
  };
  const Case cases[] = {{"bad_value", 400},   {"forbidden", 403},    {"not_found", 404},
                        {"conflict", 409},    {"unavailable", 503},  {"device_error", 400},
                        {"locked", 429},      {"invalid", 401},      {"timeout", 504},
                        {"no_such_code", ox::UNLISTED_CODE_STATUS}};
  for (const auto& c : cases) {
    ox::Error e(c.code, "mensagem");
    EXPECT_EQ(e.http_status(), c.status) << c.code;
    EXPECT_FALSE(e.names_status()) << c.code;
    EXPECT_EQ(e.code(), c.code);
    EXPECT_STREQ(e.what(), "mensagem");
  }
}

TEST(ErrorTest, FeatureCodeKeepsItsOwnStatus) {
  ox::Error e("port_in_use", "porta em uso", 409);
  EXPECT_EQ(e.http_status(), 409);
  EXPECT_TRUE(e.names_status());
  EXPECT_EQ(e.message(), "porta em uso");
  // Also over a listed code's row.
  EXPECT_EQ(ox::Error("not_found", "sumiu", 410).http_status(), 410);
}

TEST(ErrorTest, LookupFallsBackToTheCallersStatusForAnUnlistedCode) {
  EXPECT_EQ(ox::http_status_for_code("conflict", 400), 409);
  EXPECT_EQ(ox::http_status_for_code("no_such_code", 400), 400);
  EXPECT_EQ(ox::http_status_for_code("no_such_code"), 500);
}

}  // namespace
