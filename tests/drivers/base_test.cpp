#include "drivers/base.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "orvantix/base/json.hpp"

namespace ox::drivers {
namespace {

TEST(F32, ShowsSevenSignificantDigitsAndPassesNonNumbersThrough) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value in;
    Value out;
  };
  const Case cases[] = {
      {12.300000190734863, 12.3},
      {static_cast<double>(1234567.8f), 1234567.8},
      {static_cast<double>(16777216.0f), 16777216.0},
      {static_cast<double>(0.1f), 0.1},
      {static_cast<double>(-3.4028235e38f), -3.4028235e38},
      {0.000123456789, 0.00012345679},
      {1e300, 1e300},
      {2.5, 2.5},
      {Value{std::int64_t{5}}, 5.0},
      {true, 1.0},
      {false, 0.0},
      {std::string("1.5"), 1.5},
      {std::string(" 1e3\n"), 1000.0},
      {std::string("1_0"), 10.0},
      {std::string("-Infinity"), -inf},
      {std::string("1e400"), inf},
      {std::string("abc"), std::string("abc")},
      {std::string("1__0"), std::string("1__0")},
      {std::string("--1"), std::string("--1")},
      {std::string("0x10"), std::string("0x10")},
      {std::string(""), std::string("")},
      {Value{}, Value{}},
      {inf, inf},
      {-inf, -inf},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f32(c.in), c.out) << to_json(c.in).dump();
  }
  EXPECT_TRUE(std::isnan(f32(std::numeric_limits<double>::quiet_NaN())));
  const double neg_zero = f32(-0.0);
  EXPECT_TRUE(neg_zero == 0.0 && std::signbit(neg_zero));
}

TEST(DriverStats, StartsEmptyInTheFixedKeyOrder) {
  EXPECT_EQ(json::dump_compact(DriverStats{}.to_dict()),
            R"({"requests":0,"errors":0,"timeouts":0,"last_error":null,"last_error_at":null,)"
            R"("last_ok_at":null,"avg_response_ms":0.0})");
}

TEST(DriverStats, AveragesSuccessesWithWeightOneFifth) {
  DriverStats a;
  a.record_ok(10);
  a.record_ok(20);
  EXPECT_EQ(a.requests, 2);
  EXPECT_DOUBLE_EQ(a.avg_response_ms, 12.0);
  EXPECT_TRUE(a.last_ok_at.has_value());
  EXPECT_FALSE(a.last_error_at.has_value());

  // A failure first: the first success is blended with the 0.0 start.
  DriverStats b;
  b.record_error("x", true);
  b.record_ok(10);
  EXPECT_DOUBLE_EQ(b.avg_response_ms, 2.0);
  EXPECT_EQ(b.requests, 2);
  EXPECT_EQ(b.errors, 1);
  EXPECT_EQ(b.timeouts, 1);
  EXPECT_EQ(b.last_error, "x");
  EXPECT_TRUE(b.last_error_at.has_value());

  DriverStats c;
  c.record_error("sem resposta");
  EXPECT_EQ(c.timeouts, 0);
  EXPECT_EQ(c.errors, 1);
  EXPECT_DOUBLE_EQ(c.avg_response_ms, 0.0);
  EXPECT_FALSE(c.last_ok_at.has_value());
}

TEST(DriverStats, RoundsTheAverageToTwoPlacesHalfToEven) {
  const std::pair<double, double> cases[] = {
      {0.125, 0.12}, {0.375, 0.38}, {2.675, 2.67}, {1.0 / 3, 0.33}};
  for (const auto& [avg, shown] : cases) {
    DriverStats s;
    s.avg_response_ms = avg;
    EXPECT_EQ(s.to_dict()["avg_response_ms"].get<double>(), shown) << avg;
    EXPECT_EQ(s.avg_response_ms, avg);  // only the shown value is rounded
  }
}

TEST(TagValue, DefaultsToNowAndSerialisesItsFourFields) {
  const double before = wall_time();
  TagValue good{std::int64_t{7}, Quality::GOOD};
  TagValue bad = TagValue::bad("falha");
  const double after = wall_time();

  EXPECT_FALSE(good.error.has_value());
  EXPECT_GE(good.timestamp, before);
  EXPECT_LE(good.timestamp, after);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(bad.value));
  EXPECT_EQ(bad.quality, Quality::BAD);
  EXPECT_EQ(bad.error, "falha");
  EXPECT_GE(bad.timestamp, before);

  const TagValue fixed{std::string("ação"), Quality::UNCERTAIN, 1700000000.5, std::nullopt};
  EXPECT_EQ(json::dump_compact(Json(fixed)),
            R"({"value":"ação","quality":"Uncertain","timestamp":1700000000.5,"error":null})");
  bad.timestamp = 1.25;
  EXPECT_EQ(json::dump_compact(Json(bad)),
            R"({"value":null,"quality":"Bad","timestamp":1.25,"error":"falha"})");
}

TEST(DriverRecords, EnumerationsAreTheirTexts) {
  const std::pair<DriverStatus, std::string_view> statuses[] = {
      {DriverStatus::STOPPED, "Parado"},        {DriverStatus::CONNECTING, "Conectando"},
      {DriverStatus::CONNECTED, "Conectado"},   {DriverStatus::DISCONNECTED, "Sem comunicação"},
      {DriverStatus::DISABLED, "Desabilitado"},
  };
  for (const auto& [s, text] : statuses) {
    EXPECT_EQ(to_string(s), text);
    EXPECT_EQ(Json(s), Json(std::string(text)));
  }
  EXPECT_EQ(Json(Quality::GOOD), "Good");
  EXPECT_EQ(Json(Quality::BAD), "Bad");
  EXPECT_EQ(Json(Quality::UNCERTAIN), "Uncertain");
}

TEST(DriverError, CarriesTheUserMessage) {
  try {
    throw DriverError("Porta serial não informada");
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Porta serial não informada");
    EXPECT_STREQ(e.what(), "Porta serial não informada");
  }
}

// A driver must implement all six operations to be created.
struct Complete : Driver {
  DriverStatus status() const override { return DriverStatus::STOPPED; }
  asio::awaitable<void> start() override { co_return; }
  asio::awaitable<void> stop() override { co_return; }
  asio::awaitable<TagValues> read(std::vector<DriverTagPtr>) override { co_return TagValues{}; }
  asio::awaitable<void> write(DriverTagPtr, Value) override { co_return; }
  Json diagnostics() const override { return Json::object(); }
};
struct NoDiagnostics : Driver {
  DriverStatus status() const override { return DriverStatus::STOPPED; }
  asio::awaitable<void> start() override { co_return; }
  asio::awaitable<void> stop() override { co_return; }
  asio::awaitable<TagValues> read(std::vector<DriverTagPtr>) override { co_return TagValues{}; }
  asio::awaitable<void> write(DriverTagPtr, Value) override { co_return; }
};
static_assert(!std::is_abstract_v<Complete>);
static_assert(std::is_abstract_v<NoDiagnostics>);
static_assert(std::is_abstract_v<Driver>);

}  // namespace
}  // namespace ox::drivers
