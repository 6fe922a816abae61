// The [System] tag service over a real tag engine: the catalogue's folders
// and tags as created, the folder bookkeeping, the figures of the server,
// the devices and the audit trail, each source guarded on its own, and an
// idle server that re-announces only its clock tags.
#include "orvantix/system_tags/system_tags.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <stdexcept>

#include "drivers/manager.hpp"
#include "drivers/simulator/kinds.hpp"
#include "orvantix/audit/audit.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/base/version.hpp"
#include "orvantix/devices/device_io.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/system_tags/metrics.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace ox;
using namespace ox::system_tags;
namespace fs = std::filesystem;

// Process figures the test sets by hand.
struct FixedMetrics final : ProcessMetrics {
  double proc = 0, sys = 0, mem = 0;
  std::uint64_t rss = 0;
  int cpus = 1;
  double process_cpu() override { return proc; }
  double system_cpu() override { return sys; }
  std::uint64_t rss_bytes() override { return rss; }
  double memory_percent() override { return mem; }
  int logical_cpus() override { return cpus; }
};

class SysTags : public ::testing::Test {
 protected:
  tags::TagEngine engine{Json{{"Normal", 1000}}};
  double clock = 1000.0;  // monotonic seconds, moved by the tests
  FixedMetrics* metrics = nullptr;

  Sources sources() {
    Sources s;
    auto m = std::make_unique<FixedMetrics>();
    metrics = m.get();
    s.metrics = std::move(m);
    s.monotonic = [this] { return clock; };
    s.disk = [] {
      perf::disk_watch::Check c;
      c.free_mb = 2048.5;
      c.used_pct = 40.0;
      return c;
    };
    return s;
  }
  Json value(const std::string& path) { return engine.get(std::string_view(path))->value; }
  std::string quality(const std::string& path) {
    return tags::to_string(engine.get(std::string_view(path))->quality);
  }
  // Paths whose value listeners were told, in order, while `fn` runs.
  template <class F>
  std::vector<std::string> notified(F fn) {
    std::vector<std::string> out;
    auto id = engine.add_listener([&](const tags::TagPtr& t) { out.push_back(t->path); });
    fn();
    engine.remove_listener(id);
    return out;
  }
};

// The folder holds exactly the table's tags, in table order, with its
// datatypes, descriptions and initial values.
void expect_folder(const tags::TagEngine& engine, const SystemTags& st, const std::string& folder,
                   const Defs& defs) {
  const auto* list = st.folder_tags(folder);
  ASSERT_NE(list, nullptr) << folder;
  std::vector<std::string> want;
  for (const auto& d : defs) want.push_back(folder + "/" + d.name);
  EXPECT_EQ(*list, want);
  for (const auto& d : defs) {
    const tags::TagPtr* t = engine.tags_by_path().find(folder + "/" + d.name);
    ASSERT_NE(t, nullptr) << d.name;
    EXPECT_EQ((*t)->kind, "system");
    EXPECT_FALSE((*t)->writable);
    EXPECT_EQ((*t)->datatype, d.datatype) << d.name;
    EXPECT_EQ((*t)->description, d.description) << d.name;
    const Json initial = d.datatype == "String" ? Json("")
                         : d.datatype == "Bool" ? Json(false)
                                                : Json(0);
    EXPECT_EQ((*t)->value, initial) << d.name;
  }
}

TEST_F(SysTags, OnlyTheEngineGivesTheServerAndPerformanceFolders) {
  SystemTags st(engine, sources());
  EXPECT_EQ(st.folders(), (std::vector<std::string>{"[System]Server", "[System]Desempenho"}));
  expect_folder(engine, st, SERVER, SERVER_DEFS);
  expect_folder(engine, st, PERF_ROOT, PERF_DEFS);
  const tags::TagPtr t = engine.get(std::string_view("[System]Desempenho/Modulos/TagsDeSistema"));
  EXPECT_EQ(t->datatype, "Float");
  EXPECT_EQ(t->description,
            "Tempo de processamento do módulo no último minuto (% de um núcleo): system_tags");
  EXPECT_EQ(PERF_DEFS[5].name, "Modulos/Dispositivos");
  EXPECT_EQ(PERF_DEFS.back().name, "Modulos/NaoIdentificado");
  for (const Defs* d : {&AUDIT_DEFS, &DIAG_DEFS}) {
    const Defs tail(d->end() - static_cast<std::ptrdiff_t>(EXT_COPY_DEFS.size()), d->end());
    for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_EQ(tail[i].name, EXT_COPY_DEFS[i].name);
  }
}

TEST_F(SysTags, ATakenPathIsLoggedAndTheRestOfTheFolderIsMade) {
  engine.add_system_tag("[System]Server/Versao", "String", "", "alheio");
  test::LogCapture logs(log::WARNING);
  SystemTags st(engine, sources());
  EXPECT_TRUE(
      logs.contains("tag de sistema [System]Server/Versao não criada: já existe uma tag em "
                    "[System]Server/Versao"));
  const auto& list = *st.folder_tags(SERVER);
  EXPECT_EQ(std::count(list.begin(), list.end(), "[System]Server/Versao"), 0);
  EXPECT_EQ(list.front(), "[System]Server/TempoLigado");
  st.ensure(SERVER, DEVICE_DEFS);  // an existing folder is left as it is
  EXPECT_EQ(*st.folder_tags(SERVER), list);
}

TEST_F(SysTags, SetWritesOnlyChangesAndSkipsWhatDoesNotFit) {
  SystemTags st(engine, sources());
  const std::string f = "[System]Teste";
  st.ensure(f, {{"S", "String", ""}, {"I", "Int", ""}, {"B", "Bool", ""}, {"F", "Float", ""}});
  struct Case {
    const char* what;
    Values values;
    std::map<std::string, Json> want;
    std::vector<std::string> told;
  };
  const std::vector<Case> cases{
      {"first values",
       {{"S", "a"}, {"I", 3}, {"B", true}, {"F", 1.5}},
       {{"S", "a"}, {"I", 3}, {"B", true}, {"F", 1.5}},
       {f + "/S", f + "/I", f + "/B", f + "/F"}},
      {"the same again",
       {{"S", "a"}, {"I", 3}, {"B", true}, {"F", 1.5}},
       {{"S", "a"}, {"I", 3}, {"B", true}, {"F", 1.5}},
       {}},
      {"null is empty or zero",
       {{"S", nullptr}, {"I", nullptr}, {"B", nullptr}},
       {{"S", ""}, {"I", 0}, {"B", false}},
       {f + "/S", f + "/I", f + "/B"}},
      {"an integer equal to the real is no change",
       {{"F", 1.5}, {"I", 0.0}},
       {{"F", 1.5}, {"I", 0}},
       {}},
      {"a value that does not convert is skipped",
       {{"I", "abc"}, {"F", 2}},
       {{"I", 0}, {"F", 2.0}},
       {f + "/F"}},
      {"unknown names are ignored", {{"Nada", 1}}, {}, {}},
  };
  for (const Case& c : cases) {
    auto told = notified([&] { st.set(f, c.values); });
    EXPECT_EQ(told, c.told) << c.what;
    for (const auto& [name, v] : c.want)
      EXPECT_EQ(value(f + "/" + name), v) << c.what << " " << name;
  }
  // A tag of quality Bad is written again with its unchanged value.
  engine.update(engine.get(std::string_view(f + "/F")), nullptr, tags::Quality::BAD);
  EXPECT_EQ(notified([&] { st.set(f, {{"F", 2.0}}); }), std::vector<std::string>{f + "/F"});
  EXPECT_EQ(quality(f + "/F"), "Good");
}

TEST_F(SysTags, SyncKeepsOneFolderPerItemWithoutRegardToCase) {
  SystemTags st(engine, sources());
  const std::string base = "[System]Itens";
  const Defs defs{{"X", "Int", ""}};
  std::vector<std::string> added;
  auto id = engine.add_struct_listener([&](std::string_view ev, const tags::TagPtr& t) {
    added.push_back(std::string(ev) + " " + t->path);
  });
  auto folders = st.sync(base, {"b", "a", "A", "a"}, defs);
  EXPECT_EQ(folders,
            (std::vector<std::pair<std::string, std::string>>{
                {"b", base + "/b"}, {"a", base + "/a"}, {"A", base + "/A_"}, {"a", base + "/a"}}));
  EXPECT_EQ(added, (std::vector<std::string>{"added " + base + "/A_/X", "added " + base + "/a/X",
                                             "added " + base + "/b/X"}));
  // The two spellings have tags of their own: figures never cross.
  st.set(base + "/a", {{"X", 1}});
  st.set(base + "/A_", {{"X", 2}});
  EXPECT_EQ(value(base + "/a/X"), 1);
  EXPECT_EQ(value(base + "/A_/X"), 2);

  // Folders no longer wanted go first, in the order they were made; a
  // renamed item loses its folder and gains the new one in one call.
  added.clear();
  st.sync(base, {"A", "c"}, defs);
  EXPECT_EQ(added, (std::vector<std::string>{"removed " + base + "/A_/X",
                                             "removed " + base + "/a/X", "removed " + base + "/b/X",
                                             "added " + base + "/A/X", "added " + base + "/c/X"}));
  st.sync(base, {}, defs);
  for (const auto& f : st.folders()) EXPECT_NE(f.rfind(base, 0), 0u) << f;
  EXPECT_NE(st.folder_tags(SERVER), nullptr);
  engine.remove_struct_listener(id);
}

TEST_F(SysTags, ServerFiguresFollowTheEngineAndTheProcess) {
  engine.add_tag(Json{{"path", "A"}, {"datatype", "Int"}});
  engine.add_tag(Json{{"path", "B"}, {"datatype", "Int"}});
  engine.update(engine.get(std::string_view("B")), nullptr, tags::Quality::BAD);
  SystemTags st(engine, sources());
  engine.update(engine.get(std::string_view("[System]Desempenho/TempoDeResposta")), nullptr,
                tags::Quality::BAD);
  metrics->cpus = 8;
  metrics->proc = 200;  // two busy cores of eight
  metrics->sys = 33.33;
  metrics->rss = 300 * 1048576 + 41943;  // 300.04 MB
  metrics->mem = 61.26;
  st.refresh();
  const std::map<std::string, Json> want{{"Versao", std::string(VERSION)},
                                         {"Tags", 2},
                                         {"TagsBad", 1},
                                         {"TagCollections", 2},
                                         {"CPU", 25.0},
                                         {"CPU_Computador", 33.3},
                                         {"Memoria_MB", 300.0},
                                         {"Memoria_Computador", 61.3},
                                         {"DiscoLivre_MB", 2048.5},
                                         {"DiscoUsado", 40.0},
                                         {"Dispositivos", 0},
                                         {"Clientes", 0}};
  for (const auto& [name, v] : want) EXPECT_EQ(value(SERVER + "/" + name), v) << name;
  EXPECT_TRUE(std::regex_match(value(SERVER + "/DataHora").get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));

  // The processor is read again only 2 s after the last reading.
  metrics->proc = 400;
  clock += 1.0;
  st.refresh();
  EXPECT_EQ(value(SERVER + "/CPU"), 25.0);
  clock += 1.0;
  st.refresh();
  EXPECT_EQ(value(SERVER + "/CPU"), 50.0);
}

TEST_F(SysTags, AnIdleServerReannouncesOnlyItsClockTags) {
  engine.add_tag(Json{{"path", "A"}, {"datatype", "Int"}});
  SystemTags st(engine, sources());
  metrics->proc = 12.0;
  metrics->rss = 1 << 26;
  st.refresh();
  std::set<std::string> told;
  for (int i = 0; i < 4; ++i) {
    clock += 1.0;
    for (auto& p : notified([&] { st.refresh(); })) told.insert(p);
  }
  for (const auto& p : told)
    EXPECT_TRUE(p == SERVER + "/TempoLigado" || p == SERVER + "/DataHora")
        << p << " was announced again";
}

// Two sources of their own: one fails in every cycle, the other counts its
// runs.
class Guards : public SysTags {
 protected:
  void SetUp() override {
    st = std::make_unique<SystemTags>(engine, sources());
    st->ensure(folder, {{"V", "Int", ""}, {"W", "String", ""}});
    st->add_refresher({.name = folder, .folders = {folder}, .run = [this] {
                         if (!failure.empty()) throw std::runtime_error(failure);
                         st->set(folder, {{"V", 7}});
                       }});
    st->add_refresher({.name = "contador", .run = [this] { ++runs; }});
  }
  const std::string folder = "[System]Fonte";
  std::string failure;
  int runs = 0;
  std::unique_ptr<SystemTags> st;
};

TEST_F(Guards, AFailingSourceTurnsItsFolderBadAndStarvesNoOther) {
  test::LogCapture logs(log::DEBUG);
  auto errors = [&] {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.message == "erro ao atualizar as tags de sistema") out.push_back(r.exc_text);
    return out;
  };
  failure = "disco sumiu";
  for (int i = 0; i < 3; ++i) st->refresh();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(quality(folder + "/V"), "Bad");
  EXPECT_EQ(quality(folder + "/W"), "Bad");
  EXPECT_EQ(quality(SERVER + "/Versao"), "Good");
  EXPECT_EQ(value(SERVER + "/Versao"), std::string(VERSION));
  ASSERT_EQ(errors().size(), 1u);  // once per distinct text, not every second
  EXPECT_NE(errors()[0].find("disco sumiu"), std::string::npos);

  failure = "outro erro";
  st->refresh();
  EXPECT_EQ(errors().size(), 2u);

  // Recovered: written values and the tags it did not write are Good again.
  failure.clear();
  st->refresh();
  EXPECT_EQ(value(folder + "/V"), 7);
  EXPECT_EQ(quality(folder + "/V"), "Good");
  EXPECT_EQ(quality(folder + "/W"), "Good");
  // The same text after a recovery is news again.
  failure = "disco sumiu";
  st->refresh();
  EXPECT_EQ(errors().size(), 3u);
}

TEST_F(SysTags, PerformanceWindowIsReadEveryFiveSeconds) {
  Sources s = sources();
  Json snapshot = Json{{"ready", false}};
  int asked = 0;
  s.perf_snapshot = [&] {
    ++asked;
    return snapshot;
  };
  SystemTags st(engine, std::move(s));
  st.refresh();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(value(PERF_ROOT + "/MemoriaMB"), 0);  // not ready: nothing written
  snapshot = Json::parse(R"({"ready": true, "loop": {"avg_ms": 1.2, "max_ms": 7},
      "process": {"cpu": 150.0, "rss": 314572800, "extra_rss": 52428800},
      "top": {"key": "devices", "name": "Dispositivos", "pct": 12.5},
      "modules": [{"key": "devices", "name": "Dispositivos", "pct": 12.5}]})");
  clock += 3.0;
  st.refresh();
  EXPECT_EQ(asked, 1);
  clock += 2.0;
  st.refresh();
  EXPECT_EQ(asked, 2);
  const std::map<std::string, Json> want{
      {"TempoDeResposta", 1.2}, {"TempoDeRespostaMaximo", 7.0},     {"Processamento", 150.0},
      {"MemoriaMB", 350.0},     {"ModuloMaiorUso", "Dispositivos"}, {"Modulos/Dispositivos", 12.5},
      {"Modulos/Tags", 0.0}};
  for (const auto& [name, v] : want) EXPECT_EQ(value(PERF_ROOT + "/" + name), v) << name;
}

TEST_F(SysTags, DevicesGetFoldersWithTheirStateAndCounts) {
  test::TempDir dir;
  files::atomic_write_json(dir.path() / "devices.json", Json::parse(R"([
    {"name": "Linha1", "driver": "simulator", "variables": [{"name": "a", "func": "ramp"}, {"name": "b", "func": "ramp"}]},
    {"name": "linha1", "driver": "simulator", "enabled": false},
    {"name": "Forno", "driver": "simulator"}])"));
  drivers::DriverKinds kinds;
  drivers::simulator::register_kinds(kinds);
  drivers::DeviceManager devices(dir.path() / "devices.json", std::move(kinds));
  devices.load();
  devices::attach_devices(engine, devices);
  engine.load(Json::array());
  Sources s = sources();
  s.devices = &devices;
  SystemTags st(engine, std::move(s));
  // The transfer folder comes with a device registry that has a file.
  EXPECT_NE(st.folder_tags(TRANSFER), nullptr);
  st.refresh();
  const std::string d = DEVICES + "/";
  for (const char* f : {"Linha1", "linha1_", "Forno"})
    EXPECT_NE(st.folder_tags(d + f), nullptr) << f;
  EXPECT_EQ(value(d + "Linha1/Variaveis"), 2);
  EXPECT_EQ(value(d + "Forno/Variaveis"), 0);
  EXPECT_EQ(value(d + "Linha1/Habilitado"), true);
  EXPECT_EQ(value(d + "linha1_/Habilitado"), false);
  EXPECT_EQ(value(d + "Linha1/Status"), "Parado");
  EXPECT_EQ(value(d + "Linha1/Conectado"), false);
  EXPECT_EQ(value(SERVER + "/Dispositivos"), 3);
  EXPECT_EQ(value(SERVER + "/Variaveis"), 2);

  // A deleted device loses its folder at the next cycle.
  test::run_co(devices.remove("Forno"));
  st.refresh();
  EXPECT_EQ(st.folder_tags(d + "Forno"), nullptr);
  EXPECT_FALSE(engine.tags_by_path().contains(d + "Forno/Status"));
}

TEST_F(SysTags, AuditFiguresComeFromTheStore) {
  test::TempDir dir;
  audit::AuditStore store(dir.path() / "audit");
  store.record(audit::Event{.kind = "server", .detail = "um"});
  store.record(audit::Event{.kind = "login_fail", .user = "x"});
  Sources s = sources();
  s.audit = &store;
  SystemTags st(engine, std::move(s));
  st.refresh();
  EXPECT_EQ(value(AUDIT + "/EventosHoje"), 2);
  EXPECT_EQ(value(AUDIT + "/RecusadosHoje"), 1);
  EXPECT_EQ(value(AUDIT + "/Eventos24h"), 2);
  EXPECT_EQ(value(AUDIT + "/CopiaNoAr"), true);
  store.close();
}

}  // namespace
