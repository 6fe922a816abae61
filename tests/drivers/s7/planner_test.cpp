// Read planning: the blocks and the order of their variables for the
// gap and size limits, areas and DBs, and isolated addresses.
#include "drivers/s7/planner.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ox::drivers::s7 {
namespace {

S7TagPtr tag(const std::string& a) {
  return std::make_shared<const S7Tag>(S7Tag::build(a, a, Json()));
}

// "DB,1,0,6:DB1.DBW0+DB1.DBW4" per block.
std::vector<std::string> shape(const std::vector<ReadBlock>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) {
    std::string s = std::string(value(b.area)) + "," + std::to_string(b.db) + "," +
                    std::to_string(b.start) + "," + std::to_string(b.size) + ":";
    for (std::size_t i = 0; i < b.tags.size(); ++i) s += (i ? "+" : "") + b.tags[i]->path;
    out.push_back(s);
  }
  return out;
}

struct PlanCase {
  int max_gap;
  int max_block;
  std::vector<std::string> tags;
  std::vector<std::string> isolated;
  std::vector<std::string> want;
};

TEST(S7Planner, Blocks) {
  const PlanCase cases[] = {
      {2, 222, {"DB1.DBW0", "DB1.DBW4"}, {}, {"DB,1,0,6:DB1.DBW0+DB1.DBW4"}},
      {2, 222, {"DB1.DBW0", "DB1.DBW5"}, {}, {"DB,1,0,2:DB1.DBW0", "DB,1,5,2:DB1.DBW5"}},
      {0, 222, {"DB1.DBW2", "DB1.DBW0"}, {}, {"DB,1,0,4:DB1.DBW0+DB1.DBW2"}},
      {16, 222, {"DB1.DBD0", "DB1.DBW2"}, {}, {"DB,1,0,4:DB1.DBD0+DB1.DBW2"}},
      {16, 222, {"DB1.DBD0", "DB1.DBB0", "DB1.DBW0"}, {}, {"DB,1,0,4:DB1.DBB0+DB1.DBW0+DB1.DBD0"}},
      {16,
       10,
       {"DB1.DBD0", "DB1.DBD4", "DB1.DBD8"},
       {},
       {"DB,1,0,8:DB1.DBD0+DB1.DBD4", "DB,1,8,4:DB1.DBD8"}},
      {16,
       222,
       {"DB1.DBW0", "DB1.DBW2", "DB1.DBW4"},
       {"DB1.DBW2"},
       {"DB,1,2,2:DB1.DBW2", "DB,1,0,6:DB1.DBW0+DB1.DBW4"}},
      {16,
       222,
       {"DB1.STRING10.254", "DB1.DBW270"},
       {},
       {"DB,1,10,256:DB1.STRING10.254", "DB,1,270,2:DB1.DBW270"}},
      {16,
       222,
       {"MW10", "DB2.DBB0", "DB1.DBW0"},
       {},
       {"DB,1,0,2:DB1.DBW0", "DB,2,0,1:DB2.DBB0", "M,0,10,2:MW10"}},
      // Groups: DB numbers as integers, areas as text (DB < I < M < Q).
      {16,
       222,
       {"QB0", "MB0", "IB0", "DB10.DBB0", "DB2.DBB0"},
       {},
       {"DB,2,0,1:DB2.DBB0", "DB,10,0,1:DB10.DBB0", "I,0,0,1:IB0", "M,0,0,1:MB0", "Q,0,0,1:QB0"}},
      // Gap rule at its edge: exactly max_gap bytes away joins, one more not.
      {4, 222, {"MB0", "MB5"}, {}, {"M,0,0,6:MB0+MB5"}},
      {4, 222, {"MB0", "MB6"}, {}, {"M,0,0,1:MB0", "M,0,6,1:MB6"}},
      // Size rule at its edge: a block may reach max_block exactly.
      {16, 8, {"MD0", "MD4", "MB8"}, {}, {"M,0,0,8:MD0+MD4", "M,0,8,1:MB8"}},
      // Different areas never share a block, however close.
      {16, 222, {"MB0", "QB1"}, {}, {"M,0,0,1:MB0", "Q,0,1,1:QB1"}},
      {16, 222, {}, {}, {}},
      // Every variable isolated: one block each, in address order.
      {16,
       222,
       {"MW4", "MW0", "DB1.DBB3"},
       {"MW4", "MW0", "DB1.DBB3"},
       {"DB,1,3,1:DB1.DBB3", "M,0,0,2:MW0", "M,0,4,2:MW4"}},
  };
  for (const auto& c : cases) {
    std::vector<S7TagPtr> tags;
    for (const auto& t : c.tags) tags.push_back(tag(t));
    std::set<S7Key> iso;
    for (const auto& t : c.isolated) iso.insert(tag(t)->key());
    SCOPED_TRACE(::testing::PrintToString(c.tags));
    EXPECT_EQ(shape(plan_reads(tags, c.max_block, c.max_gap, c.isolated.empty() ? nullptr : &iso)),
              c.want);
  }
}

TEST(S7Planner, RepeatedAddressesShareOneBlockAndStayInArrivalOrder) {
  auto a = std::make_shared<const S7Tag>(S7Tag::build("a", "MW2", Json()));
  auto b = std::make_shared<const S7Tag>(S7Tag::build("b", "MW2", Json()));
  auto c = std::make_shared<const S7Tag>(S7Tag::build("c", "MW2", Json()));
  const auto blocks = plan_reads({a, b, c}, 222, 16);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].tags, (std::vector<S7TagPtr>{a, b, c}));
  // Two isolated variables at one address: two blocks of the same range.
  std::set<S7Key> iso{a->key()};
  EXPECT_EQ(shape(plan_reads({a, b}, 222, 16, &iso)),
            (std::vector<std::string>{"M,0,2,2:a", "M,0,2,2:b"}));
}

TEST(S7Planner, ResponseSizeCountsTheFillByte) {
  EXPECT_EQ((ReadBlock{Area::DB, 1, 0, 5, {}}).resp_size(), 10);
  EXPECT_EQ((ReadBlock{Area::DB, 1, 0, 4, {}}).resp_size(), 8);
  EXPECT_EQ((ReadBlock{Area::DB, 1, 3, 4, {}}).end(), 7);
}

}  // namespace
}  // namespace ox::drivers::s7
