#include "orvantix/base/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ErrorTest, SharedCodesMapToTheirStatus) {
  struct Case {
    const char* code;
    int status;
  };
  const Case cases[] = {{"bad_value", 400}, {"forbidden", 403}, {"not_found", 404},
                        {"conflict", 409},  {"unavailable", 503}, {"device_error", 500}};
  for (const auto& c : cases) {
    ox::Error e(c.code, "mensagem");
    EXPECT_EQ(e.http_status(), c.status) << c.code;
    EXPECT_EQ(e.code(), c.code);
    EXPECT_STREQ(e.what(), "mensagem");
  }
}

TEST(ErrorTest, FeatureCodeKeepsItsOwnStatus) {
  ox::Error e("port_in_use", "porta em uso", 409);
  EXPECT_EQ(e.http_status(), 409);
  EXPECT_EQ(e.message(), "porta em uso");
}

}  // namespace
