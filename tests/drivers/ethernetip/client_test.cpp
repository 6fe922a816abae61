// Our Logix client against the fake controller: connection, tag list,
// reads of every kind of tag, writes read back, and the read-request cache.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "drivers/ethernetip/fast_logix.hpp"
#include "tests/drivers/ethernetip/fake_plc.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::drivers::ethernetip {
namespace {

using ox::test::eip::FakePlc;

// What a read answered, as one text: the value's JSON or "error: ...".
std::string shown(const TagResult& r) { return r.error ? "error: " + *r.error : r.value.dump(); }

asio::awaitable<std::unique_ptr<FastLogix>> connected_client(std::string path, bool programs = true) {
  auto c = std::make_unique<FastLogix>(co_await asio::this_coro::executor, std::move(path), true, programs);
  c->io_timeout = 2.0;
  const bool ok = co_await c->connect_plc();
  if (!ok) throw std::runtime_error("session refused");
  co_return c;
}

CO_TEST(EipClient, ConnectsAndLoadsTheTagList) {
  FakePlc plc({});
  auto c = co_await connected_client(plc.path());
  EXPECT_TRUE(c->plc_connected());
  EXPECT_EQ(c->connection_size(), 4000);
  EXPECT_FALSE(c->micro800());
  const Json& info = c->controller_info();
  EXPECT_EQ(info["product_name"], "Fake Logix 5580");
  EXPECT_EQ(info["revision"].dump(), R"({"major":33,"minor":11})");
  EXPECT_EQ(info["keyswitch"], "RUN");
  EXPECT_EQ(info["programs"].dump(), R"({"MainProgram":{}})");
  auto tags = c->loaded_tags();
  for (const char* name : {"Contador", "Temperaturas", "Big", "Matriz", "Flags", "Mensagem", "Tanque1", "Receita",
                           "Leitura", "Program:MainProgram.Passo", "Program:MainProgram.Fase"})
    EXPECT_NE(tags->find(name), nullptr) << name;
  // System symbols, other scopes and the programs themselves are no tags.
  for (const char* name : {"__Sistema", "Map:Local", "Program:MainProgram"}) EXPECT_EQ(tags->find(name), nullptr) << name;
  const Json tanque = *c->tag_definition("Tanque1");
  EXPECT_EQ(tanque["data_type_name"], "Tanque");
  EXPECT_EQ(tanque["data_type"]["attributes"].dump(), R"(["Nivel","Volume","Alarme"])");
  EXPECT_TRUE(tanque["data_type"]["internal_tags"].contains("ZZZZZZZZZZTanque2"));
  EXPECT_EQ((*c->tag_definition("Mensagem"))["data_type"]["string"], 82);
  EXPECT_EQ((*c->tag_definition("Matriz"))["dimensions"].dump(), "[2,3,0]");
  EXPECT_EQ((*c->tag_definition("Leitura"))["external_access"], "Read Only");
  EXPECT_EQ((*c->tag_definition("Receita.Passos"))["array"], 8);
  EXPECT_FALSE(c->tag_definition("Naoexiste"));
  co_await c->disconnect_plc();
  EXPECT_FALSE(c->plc_connected());
}

CO_TEST(EipClient, OlderFirmwareGetsTheSmallConnectionAndPagedLists) {
  FakePlc plc({"--revision", "19.2", "--page-entries", "3"});
  auto c = co_await connected_client(plc.path(), false);
  EXPECT_EQ(c->connection_size(), 500);
  EXPECT_NE(c->loaded_tags()->find("Oculta"), nullptr);
  EXPECT_EQ(c->loaded_tags()->find("Program:MainProgram.Passo"), nullptr);
  co_await c->load_tag_list(std::string("*"));
  EXPECT_NE(c->loaded_tags()->find("Program:MainProgram.Passo"), nullptr);
  const auto r = co_await c->read_tags({"Contador", "Temperaturas[1]"});
  EXPECT_EQ(shown(r[0]), "12345");
  EXPECT_EQ(shown(r[1]), "21.5");
}

CO_TEST(EipClient, ReadsEveryKindOfTag) {
  FakePlc plc({});
  auto c = co_await connected_client(plc.path());
  const std::pair<const char*, const char*> cases[] = {
      {"Contador", "12345"},
      {"Sint", "-5"},
      {"Inteiro", "-300"},
      {"Grande", "1099511627776"},
      {"Preciso", "2.5"},
      {"Temperaturas[3]", "23.5"},
      {"Temperaturas[2]{3}", "[22.5,23.5,24.5]"},
      {"Matriz[1,2]", "50"},
      {"Matriz", "[0,10,20,30,40,50]"},
      {"Flags[0]", "true"},
      {"Flags[1]", "false"},
      {"Flags[3]", "true"},
      {"Flags[35]", "true"},
      {"Flags[36]", "false"},
      {"Contador.0", "true"},
      {"Contador.1", "false"},
      {"Sint.7", "true"},
      {"Mensagem", "\"Olá mundo\""},
      {"Curto", "\"abc\""},
      {"Tanque1", R"({"Nivel":12.300000190734863,"Volume":100,"Alarme":true})"},
      {"Tanque1.Volume", "100"},
      {"Tanques[2].Volume", "2"},
      {"Receita.Passos[7]", "8"},
      {"Receita.Passos", "[1,2,3,4,5,6,7,8]"},
      {"Receita.Nome", "\"Bolo\""},
      {"Program:MainProgram.Passo", "3"},
      {"Naoexiste", "error: tag doesn't exist (not in the tag list)"},
      {"Oculta", "error: tag doesn't exist (path destination unknown)"},
      {"Temperaturas[25]", "error: general error (extended status 0x2105)"},
      {"Contador.40", "error: invalid tag request: bit 40 beyond the 32 bits of DINT"},
      {"Sint.8", "error: invalid tag request: bit 8 beyond the 8 bits of SINT"},
      {"Temperaturas.2", "error: invalid tag request: bit 2 of a REAL value"},
      {"Tanque1.Nada", "error: tag doesn't exist (no member 'Nada')"},
  };
  std::vector<std::string> names;
  for (const auto& [n, _] : cases) names.push_back(n);
  const auto results = co_await c->read_tags(names);
  CO_ASSERT_EQ(results.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(results[i].tag, names[i]);
    EXPECT_EQ(shown(results[i]), cases[i].second) << names[i];
  }
  // One by one, each name reads the same as in the packed request.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto one = co_await c->read_tags({names[i]});
    EXPECT_EQ(shown(one.front()), cases[i].second) << names[i];
  }
}

CO_TEST(EipClient, LargeValuesComeInFragments) {
  ox::test::TempDir dir;
  FakePlc plc({}, dir.path() / "plc.log");
  auto c = co_await connected_client(plc.path());
  const auto r = co_await c->read_tags({"Big[0]{1000}", "Big", "Contador"});
  CO_ASSERT_FALSE(r[0].error);
  CO_ASSERT_EQ(r[0].value.size(), 1000u);
  EXPECT_EQ(r[0].value[999], 499.5);
  CO_ASSERT_FALSE(r[1].error);
  EXPECT_EQ(r[1].value.size(), 2500u);
  EXPECT_EQ(r[1].value[2499], 1249.5);
  EXPECT_EQ(shown(r[2]), "12345");
  int fragments = 0;
  // Connected Read Tag Fragmented requests (an Unconnected Send has the same
  // code but no sequence count).
  for (const auto& line : plc.log_lines())
    fragments += line.starts_with("svc=52 seq=") && !line.starts_with("svc=52 seq=-");
  EXPECT_GE(fragments, 4);
}

CO_TEST(EipClient, ManyTagsArePackedIntoFewRequests) {
  FakePlc plc({"--many", "500"});
  auto c = co_await connected_client(plc.path(), false);
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i) names.push_back("D" + std::to_string(i));
  const auto before = c->requests_sent();
  const auto r = co_await c->read_tags(names);
  EXPECT_LE(c->requests_sent() - before, 4u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(shown(r[static_cast<std::size_t>(i)]), std::to_string(i)) << i;
}

CO_TEST(EipClient, WritesReadBack) {
  FakePlc plc({});
  auto c = co_await connected_client(plc.path());
  struct Case {
    const char* tag;
    Json value;
    const char* write;  // "ok" or the error
    std::vector<std::pair<const char*, const char*>> after;
  };
  const Case cases[] = {
      {"Contador", 77, "ok", {{"Contador", "77"}}},
      {"Temperaturas[0]", 1.25, "ok", {{"Temperaturas[0]", "1.25"}, {"Temperaturas[1]", "21.5"}}},
      {"Mensagem", "Olé", "ok", {{"Mensagem", "\"Olé\""}}},
      {"Curto", std::string(21, 'x'), "text of 21 characters does not fit Curta (20)", {{"Curto", "\"abc\""}}},
      {"Mensagem", "€", "text holds a character beyond Latin-1", {{"Mensagem", "\"Olé\""}}},
      {"Contador.5", true, "ok", {{"Contador", "109"}, {"Contador.5", "true"}}},
      {"Contador.0", false, "ok", {{"Contador", "108"}}},
      {"Sint.7", false, "ok", {{"Sint", "123"}}},
      // A BOOL-array element changes its bit only, never its 31 neighbours.
      {"Flags[35]", false, "ok", {{"Flags[35]", "false"}, {"Flags[32]", "false"}, {"Flags[0]", "true"}, {"Flags[3]", "true"}}},
      {"Flags[40]", true, "ok", {{"Flags[40]", "true"}, {"Flags[41]", "false"}, {"Flags[3]", "true"}}},
      {"Flags[2]", true, "ok", {{"Flags[2]", "true"}, {"Flags[0]", "true"}, {"Flags[3]", "true"}}},
      {"Tanque1.Volume", 5, "ok", {{"Tanque1.Volume", "5"}, {"Tanque1.Nivel", "12.300000190734863"}}},
      {"Receita.Passos[2]", -4, "ok", {{"Receita.Passos", "[1,2,-4,4,5,6,7,8]"}}},
      {"Program:MainProgram.Passo", 9, "ok", {{"Program:MainProgram.Passo", "9"}}},
      // A bit beyond the integer's width is refused, never reported written.
      {"Contador.40", true, "invalid tag request: bit 40 beyond the 32 bits of DINT", {{"Contador", "108"}}},
      {"Sint.9", true, "invalid tag request: bit 9 beyond the 8 bits of SINT", {{"Sint", "123"}}},
      {"Sint", 200, "value 200 out of range for SINT", {{"Sint", "123"}}},
      {"Temperaturas[0]", 1e39, "value 1e+39 out of range for REAL", {{"Temperaturas[0]", "1.25"}}},
      {"Leitura", 1, "write refused: status 0x0f", {{"Leitura", "7"}}},
      {"Tanque1", 1, "writing a whole Tanque structure is not supported", {}},
      {"Naoexiste", 1, "tag doesn't exist (not in the tag list)", {}},
  };
  for (const auto& k : cases) {
    const auto sent = c->requests_sent();
    const TagResult w = co_await c->write_tag_value(k.tag, k.value);
    EXPECT_EQ(w.error.value_or("ok"), k.write) << k.tag;
    // What the client refuses itself never reaches the controller.
    if (w.error && std::string(k.write).find("write refused") == std::string::npos)
      EXPECT_EQ(c->requests_sent(), sent) << k.tag;
    for (const auto& [name, want] : k.after) {
      const auto r = co_await c->read_tags({name});
      EXPECT_EQ(shown(r.front()), want) << k.tag << " then " << name;
    }
  }
}

CO_TEST(EipClient, RefusedWritesAreReported) {
  FakePlc plc({"--mode", "refuse-writes"});
  auto c = co_await connected_client(plc.path());
  for (const char* tag : {"Contador", "Contador.3", "Flags[1]"}) {
    const TagResult w = co_await c->write_tag_value(tag, 1);
    EXPECT_EQ(w.error.value_or("ok"), "write refused: status 0x0f") << tag;
  }
}

CO_TEST(EipClient, Micro800GetsOneRequestPerTag) {
  ox::test::TempDir dir;
  FakePlc plc({"--micro800", "--revision", "12.1"}, dir.path() / "plc.log");
  auto c = co_await connected_client(plc.path(""));
  EXPECT_TRUE(c->micro800());
  const auto r = co_await c->read_tags({"Contador", "Temperaturas[1]", "Tanque1.Volume"});
  EXPECT_EQ(shown(r[0]), "12345");
  EXPECT_EQ(shown(r[1]), "21.5");
  EXPECT_EQ(shown(r[2]), "100");
  for (const auto& line : plc.log_lines()) EXPECT_FALSE(line.starts_with("svc=0a ")) << line;
}

// The strip of one logged connected request without its sequence count.
std::pair<std::string, std::string> seq_and_rest(const std::string& line) {
  const auto s = line.find(" seq=");
  const auto e = line.find(' ', s + 1);
  return {line.substr(s + 5, e - s - 5), line.substr(0, s) + line.substr(e)};
}

CO_TEST(EipClient, RepeatedReadsReuseTheirRequestsWithFreshSequenceCounts) {
  ox::test::TempDir dir;
  FakePlc plc({"--many", "300"}, dir.path() / "plc.log");
  auto c = co_await connected_client(plc.path(), false);
  std::vector<std::string> names{"Contador", "Temperaturas[2]{8}", "Big[0]{1000}"};
  for (int i = 0; i < 300; ++i) names.push_back("D" + std::to_string(i));
  const auto skip = plc.log_lines().size();
  const auto first = co_await c->read_tags(names);
  const auto mid = plc.log_lines().size();
  EXPECT_TRUE(c->cached_requests());
  const auto second = co_await c->read_tags(names);
  const auto lines = plc.log_lines();
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(shown(first[i]), shown(second[i])) << names[i];
  // The top-level requests only: embedded services log after their packet.
  std::vector<std::pair<std::string, std::string>> a, b;
  for (std::size_t i = skip; i < lines.size(); ++i) {
    if (lines[i].find(" seq=-") != std::string::npos) continue;
    (i < mid ? a : b).push_back(seq_and_rest(lines[i]));
  }
  CO_ASSERT_EQ(a.size(), b.size());
  CO_ASSERT_TRUE(a.size() >= 2u);
  std::set<std::string> seqs;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].second, b[i].second) << i;
    seqs.insert(a[i].first);
    seqs.insert(b[i].first);
  }
  // Every request carried its own count: the controller executes a repeated
  // count as a duplicate, without reading.
  EXPECT_EQ(seqs.size(), a.size() + b.size());
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("duplicate")) << l;
}

CO_TEST(EipClient, TheCacheFollowsTheListOfNames) {
  FakePlc plc({});
  auto c = co_await connected_client(plc.path());
  co_await c->read_tags({"Contador", "Sint"});
  EXPECT_TRUE(c->cached_requests());
  // A write parses afresh and leaves the cache as it was.
  co_await c->write_tag_value("Contador", 5);
  EXPECT_TRUE(c->cached_requests());
  EXPECT_EQ(shown((co_await c->read_tags({"Contador", "Sint"}))[0]), "5");
  // Another order or letter case is another list.
  EXPECT_EQ(shown((co_await c->read_tags({"Sint", "Contador"}))[1]), "5");
  EXPECT_EQ(shown((co_await c->read_tags({"Sint", "contador"}))[1]), "error: tag doesn't exist (not in the tag list)");
  // A list with a name the controller does not know keeps its parsed names
  // but never its requests.
  EXPECT_TRUE(c->cached_parsed());
  EXPECT_FALSE(c->cached_requests());
  const auto again = co_await c->read_tags({"Sint", "contador"});
  EXPECT_EQ(shown(again[0]), "-5");
  EXPECT_FALSE(c->cached_requests());
  c->forget_reads();
  EXPECT_FALSE(c->cached_parsed());
  EXPECT_EQ(shown((co_await c->read_tags({"Sint"}))[0]), "-5");
}

}  // namespace
}  // namespace ox::drivers::ethernetip
