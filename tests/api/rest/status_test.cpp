// The newest lines of the log ring for a polling log view.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvantix/api/rest/internal.hpp"
#include "orvantix/logging/setup.hpp"

namespace {

using ox::log::RingEntry;

std::vector<RingEntry> ring_of(const std::vector<const char*>& levels, std::int64_t first_seq = 1) {
  std::vector<RingEntry> ring;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    RingEntry e;
    e.seq = first_seq + static_cast<std::int64_t>(i);
    e.level = levels[i];
    e.logger = "orvantix";
    e.message = "m" + std::to_string(e.seq);
    ring.push_back(e);
  }
  return ring;
}

std::vector<std::int64_t> seqs(const nlohmann::ordered_json& answer) {
  std::vector<std::int64_t> out;
  for (const auto& r : answer["records"]) out.push_back(r["seq"].get<std::int64_t>());
  return out;
}

TEST(RecentLogs, SelectsByNumberLevelAndLimit) {
  const auto ring = ring_of({"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "NOTICE", "INFO"});
  struct Case {
    std::int64_t after;
    const char* level;
    std::int64_t limit;
    std::vector<std::int64_t> want;
  } cases[] = {
      {0, "DEBUG", 300, {1, 2, 3, 4, 5, 7}},  // an unknown level name is never sent
      {0, "warning", 300, {3, 4, 5}},
      {0, "ERROR", 300, {4, 5}},
      {0, "VERBOSE", 300, {1, 2, 3, 4, 5, 7}},
      {3, "DEBUG", 300, {4, 5, 7}},
      {-1, "DEBUG", 2, {5, 7}},
      {0, "DEBUG", 0, {7}},
      {0, "DEBUG", -5, {7}},
      {7, "DEBUG", 300, {}},
  };
  for (const auto& c : cases) {
    auto answer = ox::api::rest_detail::recent_logs(ring, c.after, c.level, c.limit);
    SCOPED_TRACE(std::string(c.level) + " after " + std::to_string(c.after));
    EXPECT_EQ(seqs(answer), c.want);
    EXPECT_EQ(answer["last"], 7);
    EXPECT_EQ(answer.begin().key(), "last");
  }
  EXPECT_EQ(ox::api::rest_detail::recent_logs({}, 42, "DEBUG", 10).dump(), R"({"last":42,"records":[]})");
  // At most 5000 rows, the newest.
  std::vector<const char*> many(6000, "INFO");
  auto big = ox::api::rest_detail::recent_logs(ring_of(many), 0, "DEBUG", 10000);
  ASSERT_EQ(big["records"].size(), 5000u);
  EXPECT_EQ(big["records"][0]["seq"], 1001);
}

}  // namespace
