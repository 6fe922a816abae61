#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drivers/melsec/planner.hpp"

namespace ox::test::melsec_plan {

using namespace ox::drivers::melsec;

// "D100" or "D100:Float" or "D0:String:300".
McTagPtr plan_tag(const std::string& spec, const std::string& family = "iQ-R") {
  const auto c1 = spec.find(':');
  const std::string addr = spec.substr(0, c1);
  Json type, length = 0;
  if (c1 != std::string::npos) {
    const auto c2 = spec.find(':', c1 + 1);
    type = spec.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    if (c2 != std::string::npos) length = std::stoi(spec.substr(c2 + 1));
  }
  return std::make_shared<const McTag>(McTag::build("P/" + addr, addr, type, length, family));
}

// A block as "D 100 11 [D100 D104.3 D110]".
std::string shown(const Block& b) {
  std::string s = b.device + " " + std::to_string(b.start) + " " + std::to_string(b.words) + " [";
  for (std::size_t i = 0; i < b.tags.size(); ++i) s += (i ? " " : "") + b.tags[i]->address.text;
  return s + "]";
}

struct PlanCase {
  const char* name;
  std::vector<std::string> tags;
  std::int64_t max_words;
  std::int64_t max_gap;
  std::vector<std::string> isolated;  // addresses (Int16/Bool keys) read alone
  std::vector<std::string> blocks;
};

TEST(MelsecPlan, GroupsCloseVariablesWithinTheLimits) {
  const PlanCase cases[] = {
      {"worked example",
       {"D100:Float", "M5", "D110", "D150:Int32", "M40", "D104.3", "M20", "D300"},
       960,
       10,
       {"D300"},
       {"D 300 1 [D300]", "D 100 11 [D100 D104.3 D110]", "D 150 2 [D150]", "M 0 3 [M5 M20 M40]"}},
      {"nothing to read", {}, 960, 10, {}, {}},
      {"a bit block starts on a word", {"M37"}, 960, 10, {}, {"M 32 1 [M37]"}},
      {"an isolated bit too", {"M31", "M30"}, 960, 10, {"M31"}, {"M 16 1 [M31]", "M 16 1 [M30]"}},
      {"bit gap counted in points of words", {"M5", "M200"}, 960, 10, {}, {"M 0 1 [M5]", "M 192 1 [M200]"}},
      {"bit gap counts from the last needed point", {"M0", "M20"}, 960, 1, {}, {"M 0 1 [M0]", "M 16 1 [M20]"}},
      {"a wider gap joins them", {"M5", "M200"}, 960, 20, {}, {"M 0 13 [M5 M200]"}},
      {"no gap: only touching words join", {"D0", "D1", "D3"}, 960, 0, {}, {"D 0 2 [D0 D1]", "D 3 1 [D3]"}},
      {"no gap: bits right after the last join", {"M0", "M1", "M3"}, 960, 0, {}, {"M 0 1 [M0 M1]", "M 0 1 [M3]"}},
      {"a variable inside another keeps the larger end",
       {"D100:Double", "D102"},
       960,
       0,
       {},
       {"D 100 4 [D100 D102]"}},
      {"same start keeps the given order", {"D5:UInt16", "D5:Int16", "D5.2"}, 960, 0, {}, {"D 5 1 [D5 D5 D5.2]"}},
      {"the gap counts from the needed end, not the block's", {"D0:Double", "D1", "D9"}, 960, 4, {}, {"D 0 4 [D0 D1]", "D 9 1 [D9]"}},
      {"the size limit starts a new block at the first that misses",
       {"D0", "D50", "D63", "D64", "D100"},
       64,
       100,
       {},
       {"D 0 64 [D0 D50 D63]", "D 64 37 [D64 D100]"}},
      {"a variable larger than the limit is not split", {"D0:String:300"}, 64, 20, {}, {"D 0 150 [D0]"}},
      {"devices never share a block", {"ZR10", "D11", "ZR12"}, 960, 20, {}, {"ZR 10 3 [ZR10 ZR12]", "D 11 1 [D11]"}},
      {"groups follow the first variable that is not isolated",
       {"M1", "D5", "M2"},
       960,
       20,
       {"M1"},
       {"M 0 1 [M1]", "D 5 1 [D5]", "M 0 1 [M2]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<McTagPtr> tags;
    for (const auto& s : c.tags) tags.push_back(plan_tag(s));
    std::set<McTag::Key> isolated;
    for (const auto& a : c.isolated) isolated.insert(plan_tag(a)->key());
    std::vector<std::string> got;
    for (const auto& b : plan_reads(tags, c.max_words, c.max_gap, isolated)) got.push_back(shown(b));
    EXPECT_EQ(got, c.blocks);
  }
}

TEST(MelsecPlan, EveryVariableLiesWhollyInsideItsBlock) {
  std::vector<McTagPtr> tags;
  for (const char* s : {"D7:Double", "M1000", "D0:String:40", "X1F", "D30", "M3", "D990:Float", "Y0", "D20:Int32"})
    tags.push_back(plan_tag(s));
  for (const std::int64_t max_words : {4, 20, 64}) {
    const auto blocks = plan_reads(tags, max_words, 8);
    std::size_t seen = 0;
    for (const auto& b : blocks) {
      seen += b.tags.size();
      if (b.bit) EXPECT_EQ(b.start % 16, 0) << shown(b);
      for (const auto& t : b.tags) {
        const auto [first, last] = _span(*t);
        EXPECT_GE(first, b.start) << shown(b);
        EXPECT_LE(last, b.start + (b.bit ? 16 * b.words : b.words) - 1) << shown(b);
      }
    }
    EXPECT_EQ(seen, tags.size());
  }
}

}  // namespace ox::test::melsec_plan
