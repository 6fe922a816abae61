#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>

#include "orvantix/async/timeout.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::tags {
namespace {

namespace fs = std::filesystem;

using json::parse;

const char* kDefs = R"([
  {"path": "Pasta/T1", "value": 1.5},
  {"path": "S", "datatype": "String", "value": "olá"},
  {"path": "Vazia"},
  {"path": "Volatil", "value": 1, "persist": false},
  {"path": "I", "datatype": "Int", "value": 5},
  {"path": "Desligada", "value": 2, "enabled": false},
  {"path": "Calc", "kind": "expression", "expression": "{Pasta/T1} * 2"}
])";

class MemoryValuesTest : public ::testing::Test {
 protected:
  // An engine as the server builds it: definitions loaded, file path set.
  std::unique_ptr<TagEngine> make_engine() {
    auto e = std::make_unique<TagEngine>(parse(R"({"Normal": 1000})"));
    e->memory_file = file;
    e->load(parse(kDefs));
    return e;
  }
  std::string file_text() const { return test::read_file(file); }

  test::TempDir dir;
  fs::path file = dir / "data/local/memory_values.json";
};

TEST_F(MemoryValuesTest, TheFileIsOneLineOfPersistentNonNullValuesWrittenOnlyOnChange) {
  auto engine = make_engine();
  EXPECT_EQ(engine->restore_memory(), 0);  // no file yet: nothing, and nothing written
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(engine->save_memory());  // unchanged since the restore

  engine->write(Json("Pasta/T1"), 7);
  ASSERT_TRUE(engine->save_memory());  // the missing folders are created
  const std::string text = file_text();
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(R"(\{"saved_ms": \d{13}, "values": \{"\[default\]Pasta/T1": 7\.0, )"
                 R"("\[default\]S": "olá", "\[default\]I": 5, "\[default\]Desligada": 2\.0\}\})")))
      << text;
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  // Steady values: no write; two changes before a check: one write, the later value.
  const auto stamp = fs::last_write_time(file);
  EXPECT_FALSE(engine->save_memory());
  engine->write(Json("I"), 6);
  engine->write(Json("I"), 8);
  EXPECT_TRUE(engine->save_memory());
  EXPECT_NE(file_text().find("\"[default]I\": 8"), std::string::npos);
  // force writes even without a change, with a new time.
  fs::last_write_time(file, stamp);
  EXPECT_TRUE(engine->save_memory(true));
  EXPECT_NE(fs::last_write_time(file), stamp);
}

TEST_F(MemoryValuesTest, ValuesAreWrittenExactlyAsTheSharedJsonWriterWritesThem) {
  TagEngine engine(parse(R"({"Normal": 1000})"));
  engine.memory_file = file;
  const Json values = Json::array({0.1, 1e15, 1e16, -0.0, 5e-324, 1.7976931348623157e308, 123.0, -2.5e-7,
                                   std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity()});
  const Json ints = Json::array({0, -5, std::numeric_limits<std::int64_t>::max()});
  const Json texts = Json::array({"plain", "aspas \" e \\ barra", "olá", "tab\t", "del\x7f", "{x}: 'y'"});
  Json expected = Json::object();
  auto add = [&](const std::string& path, const char* datatype, const Json& v) {
    engine.add_tag(Json{{"path", path}, {"datatype", datatype}}, false);
    engine.get(Json(path))->value = v;
    expected["[default]" + path] = v;
  };
  for (std::size_t i = 0; i < values.size(); ++i) add("F" + std::to_string(i), "Float", values[i]);
  for (std::size_t i = 0; i < ints.size(); ++i) add("I" + std::to_string(i), "Int", ints[i]);
  for (std::size_t i = 0; i < texts.size(); ++i) add("S" + std::to_string(i), "String", texts[i]);
  add("Bool", "Bool", true);
  add("Válvula 1", "Bool", false);
  engine.restore_memory();
  ASSERT_TRUE(engine.save_memory(true));
  const std::string text = file_text();
  const auto values_at = text.find(", \"values\": ");
  ASSERT_NE(values_at, std::string::npos);
  EXPECT_EQ(text.substr(values_at + 12, text.size() - values_at - 13), json::dump_compact(expected, true));
}

TEST_F(MemoryValuesTest, AValueSetAroundUpdateAndWriteIsStillSavedWithinABoundedNumberOfChecks) {
  auto engine = make_engine();
  engine->restore_memory();
  EXPECT_FALSE(engine->save_memory());
  engine->get(Json("I"))->value = 77;  // not through update or write
  int checks = 1;
  while (!engine->save_memory() && checks < 100) ++checks;
  EXPECT_LE(checks, 30);
  EXPECT_NE(file_text().find("\"[default]I\": 77"), std::string::npos);
}

TEST_F(MemoryValuesTest, NonFiniteValuesSurviveAndNaNIsNoChange) {
  auto engine = make_engine();
  engine->restore_memory();
  engine->write(Json("Pasta/T1"), "nan");
  engine->write(Json("I"), 9);
  TagPtr inf_tag = engine->add_tag(parse(R"({"path": "Inf", "value": "-inf"})"), false);
  ASSERT_TRUE(engine->save_memory());
  EXPECT_NE(file_text().find("\"[default]Pasta/T1\": NaN"), std::string::npos) << file_text();
  EXPECT_NE(file_text().find("\"[default]Inf\": -Infinity"), std::string::npos) << file_text();
  // NaN held still is not a change: the file is left alone.
  EXPECT_FALSE(engine->save_memory());

  auto next = make_engine();
  next->add_tag(parse(R"({"path": "Inf"})"), false);
  EXPECT_EQ(next->restore_memory(), 5);
  EXPECT_TRUE(std::isnan(next->get(Json("Pasta/T1"))->value.get<double>()));
  EXPECT_EQ(next->get(Json("Inf"))->value.get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_FALSE(next->save_memory());  // what was read back is what the file holds
}

TEST_F(MemoryValuesTest, RestoreTakesWhatFitsSkipsTheRestAndAnnouncesAfterwards) {
  dir.write(
      "data/local/memory_values.json",
      R"({"saved_ms": 1, "values": {"[default]Pasta/T1": 3, "[default]I": "abc", "[default]Volatil": 50,
                "[default]Sumiu": 1, "[default]Calc": 4, "[default]S": null, "[default]Vazia": "2,5",
                "[default]Desligada": 7}})");
  auto engine = make_engine();
  std::vector<std::string> order;
  engine->add_listener([&](const TagPtr& t) {
    // Every value is in place before the first listener call.
    EXPECT_EQ(engine->get(Json("Vazia"))->value, 2.5);
    if (t->kind == "memory") order.push_back(t->path);  // derived tags follow their inputs
  });
  TagPtr off = engine->get(Json("Desligada"));
  const auto off_ts = off->timestamp;
  test::LogCapture logs;
  EXPECT_EQ(engine->restore_memory(), 3);
  EXPECT_EQ(order, (std::vector<std::string>{"[default]Pasta/T1", "[default]Vazia",
                                             "[default]Desligada"}));
  TagPtr t1 = engine->get(Json("Pasta/T1"));
  EXPECT_TRUE(t1->value.is_number_float());
  EXPECT_EQ(t1->value, 3.0);
  EXPECT_EQ(t1->quality, Quality::GOOD);
  EXPECT_EQ(engine->get(Json("Vazia"))->quality, Quality::GOOD);
  EXPECT_EQ(engine->get(Json("I"))->value, 5);          // refused by its conversion
  EXPECT_EQ(engine->get(Json("Volatil"))->value, 1.0);  // does not persist
  EXPECT_EQ(engine->get(Json("S"))->value, "olá");
  // A disabled tag takes the value but keeps its quality, time and error.
  EXPECT_EQ(off->value, 7.0);
  EXPECT_EQ(off->quality, Quality::BAD);
  EXPECT_EQ(off->timestamp, off_ts);
  EXPECT_EQ(off->error, "tag desabilitada");
  EXPECT_EQ(logs.messages(log::INFO, "orvantix.tags"),
            std::vector<std::string>{"tags internas: 3 valor(es) guardado(s) recuperado(s)"});
  // The old entry of a tag that is gone leaves the file at the next write.
  engine->write(Json("I"), 1);
  ASSERT_TRUE(engine->save_memory());
  EXPECT_EQ(file_text().find("Sumiu"), std::string::npos);
  EXPECT_EQ(file_text().find("Volatil"), std::string::npos);
}

TEST_F(MemoryValuesTest, FilesThatCannotBeUsedLeaveTheDefinitionValues) {
  struct Case {
    const char* content;
    bool warned;
  };
  const Case cases[] = {
      {"{oops", true},
      {"{\"values\": {\"[default]I\": 1}} trailing", true},
      {"\xff\xfe", true},
      {"[1, 2]", false},
      {"{\"saved_ms\": 1}", false},
      {"{\"values\": [1]}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    dir.write("data/local/memory_values.json", c.content);
    auto engine = make_engine();
    test::LogCapture logs;
    EXPECT_EQ(engine->restore_memory(), 0);
    EXPECT_EQ(engine->get(Json("I"))->value, 5);
    const auto warnings = logs.messages(log::WARNING, "orvantix.tags");
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with("valores guardados das tags internas ilegíveis ("));
      EXPECT_TRUE(warnings[0].ends_with("): as tags começam no Default Value"));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    EXPECT_EQ(file_text(), c.content);  // left alone until the next write
  }
}

TEST_F(MemoryValuesTest, AFailedWriteIsWarnedAndTriedAgain) {
  dir.write("blocker", "a file where a folder should be");
  TagEngine engine(parse(R"({"Normal": 1000})"));
  engine.memory_file = dir / "blocker/memory_values.json";
  engine.add_tag(parse(R"({"path": "M", "value": 1})"), false);
  engine.restore_memory();
  engine.write(Json("M"), 2);
  test::LogCapture logs;
  EXPECT_FALSE(engine.save_memory());
  EXPECT_FALSE(engine.save_memory());
  const auto warnings = logs.messages(log::WARNING, "orvantix.tags");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("não foi possível guardar os valores das tags internas: "));
  // Once the folder can be made, the same change is written.
  fs::remove(dir / "blocker");
  EXPECT_TRUE(engine.save_memory());
}

// A stop without a start (a start-up that failed early) must not replace
// the saved values with the definition values.
CO_TEST_F(MemoryValuesTest, NothingIsWrittenBeforeTheSavedValuesWereRead) {
  dir.write("data/local/memory_values.json", R"({"saved_ms": 1, "values": {"[default]I": 42}})");
  auto engine = make_engine();
  EXPECT_FALSE(engine->save_memory());
  EXPECT_FALSE(engine->save_memory(true));
  co_await engine->stop();
  EXPECT_EQ(file_text(), R"({"saved_ms": 1, "values": {"[default]I": 42}})");
}

TEST(MemoryValuesNoFileTest, WithoutAFileNothingIsReadOrWritten) {
  TagEngine engine(parse(R"({"Normal": 1000})"));
  engine.add_tag(parse(R"({"path": "M", "value": 1})"), false);
  test::LogCapture logs;
  EXPECT_EQ(engine.restore_memory(), 0);
  engine.write(Json("M"), 2);
  EXPECT_FALSE(engine.save_memory(true));
  EXPECT_TRUE(logs.messages(log::WARNING).empty());
}

// The engine's own start and stop carry the values across a restart.
CO_TEST(MemoryValuesRestartTest, ValuesWrittenBeforeAStopAreBackAfterTheNextStart) {
  test::TempDir dir;
  const fs::path file = dir / "data/memory_values.json";
  const Json defs =
      parse(R"([{"path": "Pasta/T1", "value": 1.5}, {"path": "S", "datatype": "String"}])");
  {
    TagEngine engine(parse(R"({"Normal": 1000})"));
    engine.memory_file = file;
    engine.load(defs);
    co_await engine.start();
    engine.write(Json("Pasta/T1"), 7);
    engine.write(Json("S"), "olá");
    co_await engine.stop();
  }
  CO_ASSERT_TRUE(fs::exists(file));
  TagEngine engine(parse(R"({"Normal": 1000})"));
  engine.memory_file = file;
  engine.load(defs);
  test::LogCapture logs;
  co_await engine.start();
  EXPECT_EQ(engine.get(Json("Pasta/T1"))->value, 7.0);
  EXPECT_EQ(engine.get(Json("Pasta/T1"))->quality, Quality::GOOD);
  EXPECT_EQ(engine.get(Json("S"))->value, "olá");
  EXPECT_TRUE(logs.contains("tags internas: 2 valor(es) guardado(s) recuperado(s)"));
  // Nothing changed since the start: the stop leaves the file untouched.
  const auto stamp = fs::last_write_time(file);
  co_await engine.stop();
  EXPECT_EQ(fs::last_write_time(file), stamp);
}

}  // namespace
}  // namespace ox::tags

namespace ox::tags {
namespace {

// The save loop turning every millisecond keeps a write on the writer thread
// most of the time; the stop still ends with the very last values on disk.
CO_TEST(MemoryValuesStopTest, TheStopWritesTheLastValuesAfterAnyLoopSaveStillRunning) {
  test::TempDir dir;
  const fs::path file = dir / "data/memory_values.json";
  TagEngine engine(parse(R"({"Normal": 1000})"));
  engine.memory_file = file;
  engine.load(parse(R"([{"path": "M", "datatype": "Int", "value": 0}])"));
  engine.clock.sleep = [](double) { return sleep_for(std::chrono::milliseconds(1)); };
  co_await engine.start();
  for (int i = 1; i <= 30; ++i) {
    engine.write(Json("M"), i);
    co_await sleep_for(std::chrono::milliseconds(1));
  }
  engine.write(Json("M"), 4242);
  co_await engine.stop();
  EXPECT_NE(test::read_file(file).find("\"[default]M\": 4242"), std::string::npos) << test::read_file(file);
}

}  // namespace
}  // namespace ox::tags
