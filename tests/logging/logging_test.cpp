#include "orvantix/logging/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "orvantix/base/error.hpp"
#include "orvantix/logging/setup.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace lg = ox::log;

using ox::test::RootGuard;

struct Capture : lg::Handler {
  std::vector<lg::Record> records;
  void emit(const lg::Record& r) override { records.push_back(r); }
};

struct Throwing : lg::Handler {
  void emit(const lg::Record&) override { throw std::runtime_error("disco cheio"); }
};

std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(LoggingFormat, LineHasLocalTimeMillisLevelLoggerAndMessage) {
  lg::Record r;
  r.logger = "orvantix.tags";
  r.level = lg::INFO;
  r.message = "x 5";
  r.created = 1717164187.042;
  std::string line = lg::format_line(r);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,042 \[INFO\] orvantix\.tags: x 5)")))
      << line;

  r.level = 25;
  r.exc_text = "std::runtime_error: falhou\n";
  line = lg::format_line(r);
  EXPECT_THAT(line, testing::HasSubstr("[Level 25] orvantix.tags: x 5\nstd::runtime_error: falhou"));
  EXPECT_NE(line.back(), '\n');
}

TEST(LoggingFormat, ControlCharactersOfOutsideValuesCannotForgeLines) {
  struct Case {
    std::string message;
    std::string shown;  // the end of the line after "orvantix.auth: "
  };
  const Case cases[] = {
      {"falha de login: x\n2024-05-31 14:03:07,042 [INFO] orvantix.auth: login: admin",
       "falha de login: x\\n2024-05-31 14:03:07,042 [INFO] orvantix.auth: login: admin"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0end", 7) + "\x1b[2J\x7f", "nul\\x00end\\x1b[2J\\x7f"},
      {"C:\\dados\\n.txt ação", "C:\\dados\\n.txt ação"},  // backslashes and UTF-8 as written
  };
  for (const auto& c : cases) {
    lg::Record r;
    r.logger = "orvantix.auth";
    r.message = c.message;
    std::string line = lg::format_line(r);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_THAT(line, testing::EndsWith("[INFO] orvantix.auth: " + c.shown));
  }

  // The exception text keeps its lines and tabs; its other controls are
  // escaped like the message's.
  lg::Record r;
  r.logger = "orvantix.auth";
  r.message = "erro";
  r.exc_text = "Traceback:\n\tframe 1\r\nstd::runtime_error: \x1b]0;x\x07";
  EXPECT_THAT(lg::format_line(r),
              testing::EndsWith("orvantix.auth: erro\nTraceback:\n\tframe 1\\r\nstd::runtime_error: \\x1b]0;x\\x07"));
}

TEST(LoggingFormat, FileGetsOneLinePerRecordWhateverTheMessage) {
  ox::test::TempDir dir;
  RootGuard guard;
  lg::root().clear_handlers();
  lg::root().set_level(lg::INFO);
  auto file = std::make_shared<lg::RotatingFileHandler>(dir.path() / "orvantix.log", 0, 1);
  lg::root().add_handler(file);
  lg::get("orvantix.auth").warning("falha de login: {}", "x\n2024-05-31 14:03:07,042 [INFO] orvantix.auth: login: admin");
  lg::root().remove_handler(file.get());
  auto lines = lines_of(dir.path() / "orvantix.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::HasSubstr("[WARNING] orvantix.auth: falha de login: x\\n2024-05-31"));
}

TEST(LoggingFacility, RecordsPropagateToRootAndRespectLevels) {
  RootGuard guard;
  auto cap = std::make_shared<Capture>();
  lg::root().clear_handlers();
  lg::root().add_handler(cap);
  lg::root().set_level(lg::INFO);

  auto& child = lg::get("orvantix.testprop.child");
  child.debug("hidden");
  child.info("shown {}", 1);
  lg::get("orvantix.testprop").set_level(lg::ERROR);
  child.warning("below the parent's level");
  child.error(lg::Extra{"devices.s7"}, "marked");
  lg::get("orvantix.testprop").set_level(lg::NOTSET);

  ASSERT_EQ(cap->records.size(), 2u);
  EXPECT_EQ(cap->records[0].message, "shown 1");
  EXPECT_EQ(cap->records[0].logger, "orvantix.testprop.child");
  EXPECT_EQ(cap->records[0].ox_group, "");
  EXPECT_EQ(cap->records[1].level, lg::ERROR);
  EXPECT_EQ(cap->records[1].ox_group, "devices.s7");

  // A handler's own level; the same handler attached twice is called once.
  cap->records.clear();
  cap->set_level(lg::WARNING);
  lg::root().add_handler(cap);
  child.info("not for this handler");
  child.warning("for it");
  ASSERT_EQ(cap->records.size(), 1u);
  EXPECT_EQ(cap->records[0].message, "for it");
}

TEST(LoggingFacility, FilterSeesOnlyItsOwnLoggersRecords) {
  RootGuard guard;
  auto cap = std::make_shared<Capture>();
  lg::root().clear_handlers();
  lg::root().add_handler(cap);
  lg::root().set_level(lg::DEBUG);
  lg::get("orvantix.testfilter").add_filter([](const lg::Record& r) {
    return r.message.find("ruído") == std::string::npos;
  });
  lg::get("orvantix.testfilter").info("ruído de conexão");
  lg::get("orvantix.testfilter").info("útil");
  lg::get("orvantix.testfilter.sub").info("ruído de um filho");
  ASSERT_EQ(cap->records.size(), 2u);
  EXPECT_EQ(cap->records[0].message, "útil");
  EXPECT_EQ(cap->records[1].message, "ruído de um filho");
}

TEST(LoggingFacility, FailingHandlerIsReportedAndOthersStillRun) {
  RootGuard guard;
  auto cap = std::make_shared<Capture>();
  lg::root().clear_handlers();
  lg::root().add_handler(std::make_shared<Throwing>());
  lg::root().add_handler(cap);
  lg::root().set_level(lg::INFO);
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(lg::get("orvantix.testfail").info("mensagem"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::HasSubstr("--- Logging error ---"));
  EXPECT_THAT(err, testing::HasSubstr("disco cheio"));
  EXPECT_EQ(cap->records.size(), 1u);
}

TEST(LoggingFacility, ExceptionTextTravelsWithTheRecord) {
  RootGuard guard;
  auto cap = std::make_shared<Capture>();
  lg::root().clear_handlers();
  lg::root().add_handler(cap);
  lg::root().set_level(lg::INFO);
  try {
    throw std::out_of_range("índice 7");
  } catch (const std::exception& e) {
    lg::get("orvantix.testexc").exception(e, "falha ao ler {}", "x");
  }
  ASSERT_EQ(cap->records.size(), 1u);
  EXPECT_EQ(cap->records[0].level, lg::ERROR);
  EXPECT_EQ(cap->records[0].message, "falha ao ler x");
  EXPECT_EQ(cap->records[0].exc_text, "std::out_of_range: índice 7");
}

TEST(LoggingLevels, NamesAndChecks) {
  EXPECT_EQ(lg::level_from_name("warn"), lg::WARNING);
  EXPECT_EQ(lg::level_from_name("Fatal"), lg::CRITICAL);
  EXPECT_EQ(lg::level_from_name("notset"), lg::NOTSET);
  EXPECT_EQ(lg::level_from_name("verbose"), -1);
  EXPECT_EQ(lg::level_name(25), "Level 25");
  EXPECT_THROW(lg::check_level("verbose"), ox::Error);
}

// --- rotating file --------------------------------------------------------------

TEST(RotatingFile, RotatesBeforeTheLineThatWouldReachTheLimit) {
  ox::test::TempDir dir;
  fs::path file = dir / "a.log";
  lg::Record r;
  r.logger = "x";
  r.created = 0;
  r.message = std::string(10, 'm');
  // With a limit of two lines the second line would make the file exactly as
  // large as the limit, so it goes to a new file.
  std::string one = lg::format_line(r) + "\n";
  lg::RotatingFileHandler h(file, 2 * one.size(), 3);
  h.emit(r);
  EXPECT_EQ(fs::file_size(file), one.size());
  EXPECT_FALSE(fs::exists(dir / "a.log.1"));
  h.emit(r);
  EXPECT_EQ(fs::file_size(file), one.size());
  EXPECT_EQ(fs::file_size(dir / "a.log.1"), one.size());
}

TEST(RotatingFile, KeepsExactlyTheBackupCountOldestDropped) {
  ox::test::TempDir dir;
  fs::path file = dir / "a.log";
  lg::RotatingFileHandler h(file, 60, 5);
  lg::Record r;
  r.logger = "x";
  for (int i = 1; i <= 8; ++i) {
    r.message = "linha " + std::to_string(i);
    h.emit(r);
  }
  // One line per file: the current file holds line 8, .1 line 7 ... .5 line 3.
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.log", "a.log.1", "a.log.2", "a.log.3", "a.log.4", "a.log.5"}));
  EXPECT_THAT(lines_of(file).at(0), testing::EndsWith("linha 8"));
  EXPECT_THAT(lines_of(dir / "a.log.5").at(0), testing::EndsWith("linha 3"));
}

TEST(RotatingFile, AppendsAcrossReopens) {
  ox::test::TempDir dir;
  fs::path file = dir / "a.log";
  lg::Record r;
  r.logger = "x";
  r.message = "antes";
  { lg::RotatingFileHandler(file, 1000, 5).emit(r); }
  r.message = "depois";
  { lg::RotatingFileHandler(file, 1000, 5).emit(r); }
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], testing::EndsWith("depois"));
}

// --- set-up and the ring ----------------------------------------------------------

TEST(LoggingSetup, RecordReachesFileAndRingAndFileRotatesAtOneMillionBytes) {
  RootGuard guard;
  ox::test::TempDir root;
  lg::setup_logging("info", root.path());
  auto handlers = lg::root().handlers();
  ASSERT_EQ(handlers.size(), 3u);
  EXPECT_NE(dynamic_cast<lg::ConsoleHandler*>(handlers[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<lg::RotatingFileHandler*>(handlers[1].get()), nullptr);
  EXPECT_EQ(handlers[2].get(), &lg::MEMORY);
  EXPECT_EQ(lg::root().level(), lg::INFO);
  lg::root().remove_handler(handlers[0].get());  // keep the test output quiet

  lg::get("orvantix.tags").info("x {}", 5);
  fs::path file = root / "logs/orvantix.log";
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[INFO\] orvantix\.tags: x 5)")))
      << lines[0];
  auto ring = lg::MEMORY.records();
  ASSERT_FALSE(ring.empty());
  EXPECT_EQ(ring.back().logger, "orvantix.tags");
  EXPECT_EQ(ring.back().message, "x 5");
  EXPECT_EQ(ring.back().level, "INFO");

  // About 6.5 MB of lines: six rotations, the oldest backup dropped.
  std::string payload(1000, 'p');
  for (int i = 0; i < 6500; ++i) lg::get("orvantix.tags").info("{} {}", i, payload);
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(root / "logs")) {
    names.insert(e.path().filename().string());
    EXPECT_LT(fs::file_size(e.path()), 1000000u) << e.path();
  }
  EXPECT_EQ(names, (std::set<std::string>{"orvantix.log", "orvantix.log.1", "orvantix.log.2",
                                          "orvantix.log.3", "orvantix.log.4", "orvantix.log.5"}));
  EXPECT_GT(fs::file_size(root / "logs/orvantix.log.5"), 990000u);
}

TEST(LoggingSetup, SecondSetupKeepsTheSameRingAndDropsOtherHandlers) {
  RootGuard guard;
  ox::test::TempDir root;
  testing::internal::CaptureStderr();
  lg::setup_logging("INFO", root.path());
  lg::root().add_handler(std::make_shared<Capture>());  // as the store handler would be
  lg::get("orvantix.testsetup").info("um");
  std::int64_t seq = lg::MEMORY.records().back().seq;
  lg::setup_logging("warning", root.path());
  lg::get("orvantix.testsetup").warning("dois");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(lg::root().handlers().size(), 3u);
  EXPECT_EQ(lg::root().level(), lg::WARNING);
  EXPECT_EQ(lg::MEMORY.records().back().seq, seq + 1);
  EXPECT_EQ(lg::MEMORY.records().back().message, "dois");
}

TEST(LoggingSetup, UnknownLevelFailsBeforeTouchingHandlers) {
  RootGuard guard;
  ox::test::TempDir root;
  auto cap = std::make_shared<Capture>();
  lg::root().clear_handlers();
  lg::root().add_handler(cap);
  lg::root().set_level(lg::DEBUG);
  EXPECT_THROW(lg::setup_logging("verbose", root.path()), ox::Error);
  EXPECT_TRUE(fs::is_directory(root / "logs"));
  EXPECT_EQ(lg::root().handlers().size(), 1u);
  EXPECT_EQ(lg::root().level(), lg::DEBUG);
  EXPECT_THROW(lg::set_level("loud"), ox::Error);
  EXPECT_EQ(lg::root().level(), lg::DEBUG);
  lg::set_level("error");
  EXPECT_EQ(lg::root().level(), lg::ERROR);
}

TEST(LoggingSetup, AttachMemoryHandlerLowersOnlyLevelsAboveInfo) {
  RootGuard guard;
  struct Case {
    int before;
    int after;
  };
  const Case cases[] = {{lg::NOTSET, lg::INFO}, {lg::WARNING, lg::INFO}, {lg::ERROR, lg::INFO},
                        {lg::INFO, lg::INFO},   {lg::DEBUG, lg::DEBUG}};
  for (const auto& c : cases) {
    lg::root().clear_handlers();
    lg::root().set_level(c.before);
    lg::attach_memory_handler();
    lg::attach_memory_handler();
    EXPECT_EQ(lg::root().level(), c.after) << c.before;
    EXPECT_EQ(lg::root().handlers().size(), 1u);
  }
}

TEST(MemoryRing, NumbersRecordsAndKeepsTheNewest) {
  auto ring = std::make_shared<lg::MemoryLogHandler>(3);
  lg::Record r;
  r.logger = "orvantix.x";
  r.level = lg::WARNING;
  r.created = 1717164187.25;
  r.exc_text = "traceback";
  for (int i = 1; i <= 5; ++i) {
    r.message = "m" + std::to_string(i);
    ring->handle(r);
  }
  auto entries = ring->records();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.front().seq, 3);
  EXPECT_EQ(entries.back().seq, 5);
  EXPECT_EQ(entries.back().message, "m5");  // no exception text in the ring
  nlohmann::ordered_json j = entries.back();
  EXPECT_EQ(j.dump(), R"({"seq":5,"time":1717164187.25,"level":"WARNING","logger":"orvantix.x","message":"m5"})");
}

TEST(MemoryRing, TextThatIsNotUtf8IsRepairedSoTheRingStaysServable) {
  auto ring = std::make_shared<lg::MemoryLogHandler>(10);
  lg::Record r;
  r.logger = "orvantix.x";
  r.message = std::string("leitura \xff\xfe fim");
  ring->handle(r);
  nlohmann::ordered_json j = ring->records().back();
  EXPECT_EQ(j["message"], "leitura \xEF\xBF\xBD\xEF\xBF\xBD fim");
  EXPECT_NO_THROW(j.dump());
}

TEST(Utf8Helpers, PrefixCountsCodePoints) {
  EXPECT_EQ(lg::utf8_prefix("ação", 2), "aç");
  EXPECT_EQ(lg::utf8_prefix("ação", 10), "ação");
  EXPECT_EQ(lg::utf8_prefix("\xF0\x9F\x98\x80z", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(lg::utf8_repaired("ok \xC3"), "ok \xEF\xBF\xBD");
  EXPECT_EQ(lg::utf8_repaired("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

}  // namespace
