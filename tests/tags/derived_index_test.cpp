// The dependency index of derived tags, their order, the marking of cycles
// among stored definitions and the refusal of circular new definitions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvantix/tags/derived.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"

namespace ox::tags {
namespace {

class DerivedIndexTest : public ::testing::Test {
 protected:
  TagPtr add(std::string_view def) { return engine.add_tag(json::parse(def)); }
  TagPtr get(std::string_view path) { return engine.get(path); }
  std::vector<std::string> dependents(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& t : dx.dependents(path)) out.push_back(t->path);
    return out;
  }
  std::vector<std::string> order() {
    std::vector<std::string> out;
    for (const auto& t : dx.dx_order()) out.push_back(t->path);
    return out;
  }
  // The message of the TagError that adding `def` raises ("" when accepted).
  std::string refusal(std::string_view def) {
    try {
      add(def);
    } catch (const TagError& e) {
      EXPECT_EQ(e.code(), "conflict");
      return e.message();
    }
    return "";
  }

  TagEngine engine{json::parse(R"({"Normal": 1000})")};
  DerivedTags& dx = *engine.derived;
};

TEST_F(DerivedIndexTest, WithoutDerivedTagsNothingDepends) {
  add(R"({"path": "M", "value": 1})");
  EXPECT_TRUE(dx.dependents("[default]M").empty());
  EXPECT_TRUE(dx.cyclic().empty());
  EXPECT_EQ(dx.recalc_all(), 0u);
}

TEST_F(DerivedIndexTest, StaticInputsNameEveryReferenceAndTheTagBehindAProperty) {
  struct Case {
    const char* def;
    PathSet inputs;
  };
  const Case cases[] = {
      {R"({"path": "E1", "kind": "expression", "expression": "{Tanque/Nivel.Quality} + { B } + {[Outro]C}"})",
       {"[Outro]C", "[default]B", "[default]Tanque/Nivel", "[default]Tanque/Nivel.Quality"}},
      {R"({"path": "E2", "kind": "expression", "expression": "tag('X') + {A} + {A}"})", {"[default]A"}},
      {R"({"path": "E3", "kind": "expression", "expression": "{[default]/} + 1"})", {}},
      {R"({"path": "R1", "kind": "reference", "reference": " B/C "})", {"[default]B/C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def);
    const TagPtr t = engine.build_tag(json::parse(c.def), 1000);
    EXPECT_EQ(*dx.dx_static(*t), c.inputs);
  }
  // A formula that does not compile names nothing.
  Tag broken;
  broken.kind = "expression";
  broken.expression = Json{{"code", "1 +"}};
  EXPECT_TRUE(dx.dx_static(broken)->empty());
}

TEST_F(DerivedIndexTest, DependentsIncludeStaticAndRecordedInputs) {
  add(R"({"path": "Sel", "datatype": "String", "value": "Motor"})");
  add(R"({"path": "Motor", "value": 1})");
  const TagPtr e1 = add(R"({"path": "E1", "kind": "expression", "expression": "{Motor.Quality} + ''"})");
  const TagPtr e2 = add(R"({"path": "E2", "kind": "expression", "expression": "tag({Sel}) * 2"})");
  EXPECT_EQ(dependents("[default]Motor.Quality"), std::vector<std::string>{"[default]E1"});
  // The computed read enters the index at the next rebuild.
  dx.dx_reindex();
  EXPECT_EQ(dependents("[default]Motor"), (std::vector<std::string>{"[default]E1", "[default]E2"}));
  EXPECT_EQ(dependents("[default]Sel"), std::vector<std::string>{"[default]E2"});
  // A later evaluation that reads a path new to the tag forces that rebuild.
  add(R"({"path": "Bomba", "value": 2})");
  engine.update(get("Sel"), "Bomba");
  EXPECT_EQ(e2->value, Json(4.0));
  EXPECT_EQ(dependents("[default]Bomba"), std::vector<std::string>{"[default]E2"});
  // The returned list is the caller's own.
  auto list = dx.dependents("[default]Bomba");
  list.clear();
  EXPECT_EQ(dependents("[default]Bomba").size(), 1u);
  (void)e1;
}

TEST_F(DerivedIndexTest, OnlyChangesOfDerivedTagsMakeTheIndexStale) {
  add(R"({"path": "E", "kind": "expression", "expression": "{M} + 1"})");
  dx.dependents("[default]M");
  const auto built = dx.index_version();
  add(R"({"path": "M", "value": 1})");
  engine.delete_tag(Json("M"));
  dx.dependents("[default]M");
  EXPECT_EQ(dx.index_version(), built);
  add(R"({"path": "F", "kind": "expression", "expression": "{M} + 2"})");
  EXPECT_EQ(dependents("[default]M"), (std::vector<std::string>{"[default]E", "[default]F"}));
  EXPECT_GT(dx.index_version(), built);
}

TEST_F(DerivedIndexTest, LoadedCyclesAreMarkedAndNeverEvaluated) {
  engine.load(json::parse(R"([
    {"path": "L/A", "kind": "expression", "expression": "{L/B}"},
    {"path": "L/B", "kind": "expression", "expression": "{L/A}"},
    {"path": "a/X", "kind": "expression", "expression": "{Z/X} + 1"},
    {"path": "Z/X", "kind": "reference", "reference": "a/X"},
    {"path": "Self", "kind": "expression", "expression": "{Self.Value} + 1"},
    {"path": "Leitor", "kind": "expression", "expression": "{L/A} + 1"},
    {"path": "RefM", "kind": "reference", "reference": "M"},
    {"path": "M", "value": 1}
  ])"));
  const std::string ab = "[default]L/A → [default]L/B → [default]L/A";
  const std::string za = "[default]Z/X → [default]a/X → [default]Z/X";
  EXPECT_EQ(dx.cyclic(), (std::map<std::int64_t, std::string>{{get("L/A")->id, ab},
                                                              {get("L/B")->id, ab},
                                                              {get("a/X")->id, za},
                                                              {get("Z/X")->id, za},
                                                              {get("Self")->id, "[default]Self → [default]Self"}}));
  for (const char* p : {"L/A", "L/B", "a/X", "Z/X"}) {
    SCOPED_TRACE(p);
    const TagPtr t = get(p);
    EXPECT_EQ(t->quality, Quality::BAD);
    EXPECT_EQ(t->value, Json());
    EXPECT_EQ(t->error, "referência circular: " + (p[0] == 'L' ? ab : za));
  }
  // A reader of a cycle is not part of it; it reports its Bad input.
  EXPECT_EQ(get("Leitor")->error, std::optional<std::string>("[default]L/A: referência circular: " + ab));
  EXPECT_EQ(get("RefM")->value, Json(1.0));
}

TEST_F(DerivedIndexTest, CircularDefinitionsAreRefusedWithTheCycleMet) {
  EXPECT_EQ(refusal(R"({"path": "L/A", "kind": "expression", "expression": "{L/A} * 2"})"),
            "referência circular: [default]L/A → [default]L/A");
  EXPECT_EQ(refusal(R"({"path": "L/B", "kind": "expression", "expression": "{L/A} + 1"})"), "");
  EXPECT_EQ(refusal(R"({"path": "L/A", "kind": "expression", "expression": "{L/B} * 2"})"),
            "referência circular: [default]L/A → [default]L/B → [default]L/A");
  EXPECT_EQ(refusal(R"({"path": "L/A", "kind": "reference", "reference": "L/B"})"),
            "referência circular: [default]L/A → [default]L/B → [default]L/A");
  EXPECT_FALSE(engine.tags_by_path().contains("[default]L/A"));
  EXPECT_EQ(get("L/B")->error, std::optional<std::string>("tag não encontrada: L/A"));
  // A cycle among stored definitions that the new tag only reaches is
  // reported too.
  engine.load(json::parse(R"([
    {"path": "B", "kind": "expression", "expression": "{C}"},
    {"path": "C", "kind": "expression", "expression": "{B}"}
  ])"));
  EXPECT_EQ(refusal(R"({"path": "X", "kind": "expression", "expression": "{B} + 1"})"),
            "referência circular: [default]B → [default]C → [default]B");
  // Memory tags are never checked.
  EXPECT_EQ(refusal(R"({"path": "Y", "kind": "memory"})"), "");
}

TEST_F(DerivedIndexTest, AnEditThatBreaksALoadedCycleIsAcceptedAndClearsTheMarks) {
  engine.load(json::parse(R"([
    {"path": "P", "kind": "expression", "expression": "{Q} + 1"},
    {"path": "Q", "kind": "expression", "expression": "{P} + 1"}
  ])"));
  ASSERT_EQ(dx.cyclic().size(), 2u);
  engine.update_tag(Json("Q"), json::parse(R"({"expression": "41"})"));
  EXPECT_TRUE(dx.cyclic().empty());
  EXPECT_EQ(get("Q")->value, Json(41.0));
  EXPECT_EQ(get("P")->value, Json(42.0));
  EXPECT_EQ(get("P")->quality, Quality::GOOD);
  // Closing it again through an edit is refused.
  EXPECT_THROW(engine.update_tag(Json("Q"), json::parse(R"({"expression": "{P}"})")), TagError);
  EXPECT_EQ(get("Q")->value, Json(41.0));
}

TEST_F(DerivedIndexTest, CyclesThroughComputedReadsAreMarkedUntilTheReadMoves) {
  add(R"({"path": "Sel", "datatype": "String", "value": "B"})");
  add(R"({"path": "Fixo", "value": 5})");
  const TagPtr a = add(R"({"path": "A", "kind": "expression", "expression": "tag({Sel}) + 1"})");
  const TagPtr b = add(R"({"path": "B", "kind": "expression", "expression": "{A} + 1"})");
  const std::string text = "referência circular: [default]A → [default]B → [default]A";
  EXPECT_EQ(a->error, std::optional<std::string>(text));
  EXPECT_EQ(b->error, std::optional<std::string>(text));
  EXPECT_EQ(a->quality, Quality::BAD);
  engine.update(get("Sel"), "Fixo");
  EXPECT_TRUE(dx.cyclic().empty());
  EXPECT_EQ(a->value, Json(6.0));
  EXPECT_EQ(b->value, Json(7.0));
  EXPECT_EQ(b->quality, Quality::GOOD);
}

TEST_F(DerivedIndexTest, ComponentsDoNotDependOnTheOrderOfTheTags) {
  // Two cycles sharing nothing, one self-reader, one tail into a cycle.
  std::vector<TagPtr> tags;
  std::unordered_map<std::int64_t, PathSetPtr> inputs;
  const std::vector<std::pair<std::string, PathSet>> graph = {
      {"[d]a", {"[d]b"}},           {"[d]b", {"[d]c", "[d]x"}}, {"[d]c", {"[d]a"}},
      {"[d]x", {"[d]y"}},           {"[d]y", {"[d]x", "[d]M"}}, {"[d]s", {"[d]s"}},
      {"[d]tail", {"[d]a", "[d]M"}}, {"[d]free", {}}};
  std::int64_t id = 1;
  for (const auto& [path, in] : graph) {
    auto t = std::make_shared<Tag>();
    t->id = id++;
    t->path = path;
    t->kind = "expression";
    inputs.emplace(t->id, std::make_shared<const PathSet>(in));
    tags.push_back(t);
  }
  const std::map<std::int64_t, std::string> expected = {
      {1, "[d]a → [d]b → [d]c → [d]a"}, {2, "[d]a → [d]b → [d]c → [d]a"}, {3, "[d]a → [d]b → [d]c → [d]a"},
      {4, "[d]x → [d]y → [d]x"},        {5, "[d]x → [d]y → [d]x"},        {6, "[d]s → [d]s"}};
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    EXPECT_EQ(DerivedTags::dx_cycles(tags, inputs), expected) << "round " << round;
    std::shuffle(tags.begin(), tags.end(), rng);
  }
}

TEST_F(DerivedIndexTest, OrderPutsNamedInputsFirstAndBreaksTiesByPath) {
  engine.load(json::parse(R"([
    {"path": "D", "kind": "expression", "expression": "1"},
    {"path": "A", "kind": "expression", "expression": "{Z} + {M}"},
    {"path": "Z", "kind": "expression", "expression": "{B}"},
    {"path": "B", "kind": "expression", "expression": "2"},
    {"path": "Q", "kind": "expression", "expression": "{P}"},
    {"path": "P", "kind": "expression", "expression": "{Q}"},
    {"path": "M", "value": 1}
  ])"));
  // The circle P/Q is entered through P, which then comes last.
  EXPECT_EQ(order(), (std::vector<std::string>{"[default]B", "[default]Z", "[default]A", "[default]D",
                                               "[default]Q", "[default]P"}));
  EXPECT_EQ(get("A")->value, Json(3.0));
}

TEST_F(DerivedIndexTest, LongChainsLoadInDependencyOrderAndPropagateWithoutRecursion) {
  // Each tag reads the one before it, and the paths sort in the opposite
  // order, so the walks go down the whole chain at once.
  constexpr int kChain = 100000;
  // The shared compile cache takes every formula without emptying itself, so
  // that this test leaves the cache's counters as other tests expect them.
  struct CacheRoom {
    std::pair<std::size_t, std::size_t> old = expr::set_cache_limits(4 * kChain, std::size_t(1) << 34);
    ~CacheRoom() {
      expr::set_cache_limits(old.first, old.second);
      expr::clear_cache();
    }
  } room;
  Json defs = Json::array();
  defs.push_back(Json{{"path", "Cabeca"}, {"value", 0}});
  auto path = [](int i) { return fmt::format("C/{:06}", kChain - i); };
  for (int i = 1; i <= kChain; ++i)
    defs.push_back(Json{{"path", path(i)},
                        {"kind", "expression"},
                        {"expression", i == 1 ? std::string("{Cabeca} + 1") : "{" + path(i - 1) + "} + 1"}});
  engine.load(defs);
  const TagPtr last = get(path(kChain));
  EXPECT_EQ(last->value, Json(static_cast<double>(kChain)));
  EXPECT_TRUE(dx.cyclic().empty());
  engine.update(get("Cabeca"), 10);
  EXPECT_EQ(last->value, Json(static_cast<double>(kChain + 10)));
}

}  // namespace
}  // namespace ox::tags
