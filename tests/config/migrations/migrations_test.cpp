#include "orvantix/config/migrations/migrations.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "orvantix/files/store.hpp"
#include "orvantix/tags/engine.hpp"
#include "tests/config/fixture.hpp"

namespace fs = std::filesystem;

namespace ox::test {
namespace {

using config::migrations::Renames;

const auto NOW = at_seconds(1735700399);  // a fixed second for every time stamp

Json J(std::string_view text) { return json::parse(text); }

// Every file below `dir` (links not followed) with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file())
      out[e.path().lexically_relative(dir).generic_string()] = read_file(e.path());
  }
  return out;
}

// Every file below `dir` with its modification time, to show that nothing
// was rewritten (even with the same bytes).
std::map<std::string, std::int64_t> mtimes_of(const fs::path& dir) {
  std::map<std::string, std::int64_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const auto st = stat_of(e.path());
    out[e.path().lexically_relative(dir).generic_string()] =
        st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  }
  return out;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

class MigrationTest : public RootTest {
 protected:
  MigrationTest() : cfg_(config::DEFAULTS()) {}

  // "LEVEL message" for every record of the migrations' logger.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : logs_.records())
      if (r.logger == "orvantix.migrations")
        out.push_back(log::level_name(r.level) + " " + r.message);
    return out;
  }
  std::string R(std::string_view rel) const { return (root() / rel).string(); }
  fs::path P(std::string_view rel) const { return root() / rel; }
  Json file_json(std::string_view rel) const { return json::parse(read(rel)); }

  // One start of the server as far as the files are concerned: the
  // configuration and tag definitions are loaded, migrated, the configuration
  // saved once the engine exists, and the tag collections store creates its
  // file when it finds none.
  config::migrations::MigrationResult start() {
    Json cfg = config::load_config();
    Json defs = config::load_tag_defs(cfg);
    auto r = config::migrations::run_migrations(cfg, defs, config::resolve, NOW);
    tags::TagEngine engine(cfg["scan_classes"]);
    engine.load(defs);
    config::migrations::finish_migrations(r, cfg, engine.scan_classes, NOW);
    if (!fs::exists(P("data/tag_collections.json")))
      files::atomic_write_json(
          P("data/tag_collections.json"),
          J(R"([{"name": "default", "description": "Collection padrão dos projetos",
                                     "enabled": true, "devices": []}])"));
    return r;
  }

  std::string stamp() const { return files::local_time_text(NOW, "%Y%m%d_%H%M%S"); }

  LogCapture logs_;
  Json cfg_;
};

// --- whole old data trees ------------------------------------------------------

struct TreeCase {
  const char* fixture;  // folder below tests/fixtures/migrations
  bool scan_renamed;
  bool tags_changed;
  std::vector<std::string> lines;  // "$R" stands for the installation root
};

TEST_F(MigrationTest, OldDataTreesAreBroughtToTheCurrentFilesAndStayThere) {
  const std::vector<TreeCase> cases = {
      {"v0_15",
       true,
       true,
       {"INFO migração 0.20: 1 variável(is) da scan class Padrao agora usam Normal",
        "INFO migração 0.20: scan class Padrao renomeada para Normal",
        "INFO migração: pasta $R/data/history/Orvantix renomeada para TagHistoryProfile1",
        "INFO migração: history_stores.json -> tag_history_collections.json (renomeadas: "
        "{'Orvantix': 'TagHistoryProfile1'})",
        "INFO migração: pasta $R/data/alarm_history/Orvantix renomeada para AlarmHistoryProfile1",
        "INFO migração: alarm_stores.json -> alarm_history_collections.json (renomeadas: "
        "{'Orvantix': 'AlarmHistoryProfile1'})",
        "INFO migração: alarm_status_stores.json -> alarm_status_collections.json",
        "INFO migração: projeto Demo convertido (views -> screens)",
        "WARNING migração 0.17: o dispositivo Modbus CLP2 não existia; foi criado desativado para "
        "guardar as variáveis das tags",
        "INFO migração 0.17: 4 tag(s) simulada(s)/Modbus viraram variáveis de dispositivo",
        "INFO migração 0.19: 4 tag(s) antiga(s) guardada(s) em "
        "$R/data/backup/tags_antes_0.19.json; "
        "as tags começam do zero nos Tag Collections",
        "INFO migração 0.19: tags de sistema -> [System] em Demo/screens/main.json"}},
      {"v0_18",
       true,
       true,
       {"INFO migração 0.20: 1 variável(is) da scan class Padrao agora usam Normal",
        "INFO migração 0.20: scan class Padrao renomeada para Normal",
        "INFO migração 0.19: 2 tag(s) antiga(s) guardada(s) em "
        "$R/data/backup/tags_antes_0.19.json; "
        "as tags começam do zero nos Tag Collections",
        "INFO migração 0.19: tags de sistema -> [System] em Linha/screens/inicio.json",
        "INFO migração 0.19: tags de sistema -> [System] em Linha/framesets/topo.json"}},
      // A current installation whose collections file went missing: its
      // tags and projects stay as they are.
      {"current_without_collections",
       false,
       false,
       {"WARNING migração 0.19: $R/data/tag_collections.json não existe, mas há uma cópia boa dele "
        "em $R/data/.copia_boa/data/tag_collections.json; tags e projetos ficam como estão"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    for (const auto& e : fs::directory_iterator(root())) fs::remove_all(e.path());
    logs_.clear();
    const fs::path fixture = fs::path(OX_SOURCE_DIR) / "tests/fixtures/migrations" / c.fixture;
    copy_tree(fixture / "before", root());

    auto r = start();
    EXPECT_EQ(r.scan_renamed, c.scan_renamed);
    EXPECT_EQ(r.tags_changed, c.tags_changed);
    std::vector<std::string> expected_lines;
    for (auto l : c.lines) {
      for (auto pos = l.find("$R"); pos != std::string::npos; pos = l.find("$R"))
        l.replace(pos, 2, root().string());
      expected_lines.push_back(l);
    }
    EXPECT_EQ(lines(), expected_lines);

    // Every file of the data and project folders, byte for byte; "{stamp}"
    // in a name stands for the local time stamp of the start. The
    // configuration file holds every default setting; it is checked apart.
    std::map<std::string, std::string> expected;
    for (auto& [rel, bytes] : tree_of(fixture / "after")) {
      std::string name = rel;
      if (auto pos = name.find("{stamp}"); pos != std::string::npos) name.replace(pos, 7, stamp());
      expected[name] = bytes;
    }
    auto actual = tree_of(root());
    std::erase_if(actual, [](const auto& kv) { return kv.first.starts_with("config/"); });
    if (const char* out = std::getenv("OX_MIGRATION_FIXTURE_OUT"))
      copy_tree(root(), fs::path(out) / c.fixture);
    EXPECT_EQ(actual, expected);
    if (c.scan_renamed) {
      EXPECT_EQ(config::load_config()["scan_classes"].dump(),
                R"({"Rapida":250,"Normal":1000,"Lenta":10000})");
      EXPECT_TRUE(fs::exists(P("config/backup/server_" + stamp() + ".json")));
    }

    // A second start finds nothing to do.
    logs_.clear();
    const auto before = tree_of(root());
    const auto times = mtimes_of(root());
    r = start();
    EXPECT_FALSE(r.scan_renamed);
    EXPECT_FALSE(r.tags_changed);
    EXPECT_EQ(lines(), std::vector<std::string>{});
    EXPECT_EQ(tree_of(root()), before);
    EXPECT_EQ(mtimes_of(root()), times);
  }
}

TEST_F(MigrationTest, ConfigurationIsSavedOnlyWhenTheScanClassMovedAndItHasAFile) {
  Json cfg = config::DEFAULTS();
  cfg["scan_classes"] = J(R"({"Rapida": 250, "Normal": 1000})");
  tags::TagEngine engine(cfg["scan_classes"]);

  // Nothing renamed, or no file of its own: nothing written.
  cfg["_path"] = R("config/server.json");
  config::migrations::finish_migrations({false, true}, cfg, engine.scan_classes, NOW);
  cfg["_path"] = "";
  config::migrations::finish_migrations({true, true}, cfg, engine.scan_classes, NOW);
  EXPECT_FALSE(fs::exists(P("config")));

  cfg["_path"] = R("config/server.json");
  config::migrations::finish_migrations({true, false}, cfg, engine.scan_classes, NOW);
  EXPECT_EQ(config::load_config()["scan_classes"], J(R"({"Rapida": 250, "Normal": 1000})"));

  // A configuration that cannot be written does not stop the start.
  fs::remove_all(P("config"));
  write("config", "a file where the folder should be");
  EXPECT_NO_THROW(config::migrations::finish_migrations({true, false}, cfg, engine.scan_classes, NOW));
  auto warnings = logs_.messages(log::WARNING, "orvantix");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("não foi possível gravar a configuração: ")) << warnings[0];
}

// --- file routines -------------------------------------------------------------

TEST_F(MigrationTest, RetireTakesATimeStampedNameWhenThePlainOneIsTaken) {
  write("data/backup/x_antes_0.16.json", "earlier");
  write("data/x.json", "[]");
  fs::path dest = config::migrations::retire(P("data/x.json"), NOW);
  EXPECT_EQ(dest, P("data/backup/x_antes_0.16_" + stamp() + ".json"));
  EXPECT_EQ(read("data/backup/x_antes_0.16.json"), "earlier");
  EXPECT_FALSE(fs::exists(P("data/x.json")));

  write("data/semext", "[]");
  EXPECT_EQ(config::migrations::retire(P("data/semext"), NOW), P("data/backup/semext_antes_0.16"));
}

TEST_F(MigrationTest, WriteUsesTheFileLayoutAndCreatesFolders) {
  config::migrations::write(P("a/b/c.json"), J(R"({"nome": "ação", "v": [1, 2.0]})"));
  EXPECT_EQ(read("a/b/c.json"), "{\n  \"nome\": \"ação\",\n  \"v\": [\n    1,\n    2.0\n  ]\n}\n");
  EXPECT_FALSE(fs::exists(P("a/b/c.json.tmp")));
  write("bad.json", "{");
  EXPECT_ANY_THROW(config::migrations::read(P("bad.json")));
  EXPECT_ANY_THROW(config::migrations::read(P("missing.json")));
}

// --- profile registries ----------------------------------------------------------

struct RegistryCase {
  const char* name;
  const char* old_content;
  bool old_folder;  // data/history/Orvantix exists
  bool new_folder;  // data/history/TagHistoryProfile1 exists
  const char* expected_content;
  Renames renames;
  std::vector<std::string> lines;  // with $R for the root
};

TEST_F(MigrationTest, RegistryCases) {
  const std::vector<RegistryCase> cases = {
      {"renamed with its folder and description",
       R"([{"name": "Orvantix", "description": "History Store padrão e Alarm Store padrão", "x": 1}])",
       true,
       false,
       R"([{"name": "TagHistoryProfile1", "description": "Tag History Profile padrão e Alarm History Profile padrão", "x": 1}])",
       {{"Orvantix", "TagHistoryProfile1"}},
       {"INFO migração: pasta $R/data/history/Orvantix renomeada para TagHistoryProfile1",
        "INFO migração: history_stores.json -> tag_history_collections.json (renomeadas: "
        "{'Orvantix': 'TagHistoryProfile1'})"}},
      {"new name already in use in another letter case",
       R"([{"name": "Orvantix"}, {"name": "tagHISTORYprofile1"}])",
       true,
       false,
       R"([{"name": "Orvantix"}, {"name": "tagHISTORYprofile1"}])",
       {},
       {"INFO migração: history_stores.json -> tag_history_collections.json"}},
      {"old name only in another letter case",
       R"([{"name": "orvantix"}])",
       true,
       false,
       R"([{"name": "orvantix"}])",
       {},
       {"INFO migração: history_stores.json -> tag_history_collections.json"}},
      {"folder of the new name exists: profile renamed, old folder reported",
       R"([{"name": "Orvantix"}])",
       true,
       true,
       R"([{"name": "TagHistoryProfile1"}])",
       {{"Orvantix", "TagHistoryProfile1"}},
       {"WARNING migração: pasta $R/data/history/Orvantix não foi renomeada para "
        "TagHistoryProfile1 "
        "porque $R/data/history/TagHistoryProfile1 já existe; os dados que ficaram nela não "
        "aparecem "
        "no perfil TagHistoryProfile1",
        "INFO migração: history_stores.json -> tag_history_collections.json (renomeadas: "
        "{'Orvantix': 'TagHistoryProfile1'})"}},
      {"not an array: written unchanged",
       R"({"name": "Orvantix"})",
       false,
       false,
       R"({"name": "Orvantix"})",
       {},
       {"INFO migração: history_stores.json -> tag_history_collections.json"}},
      {"entries that are not objects keep their places; names of any type",
       R"([1, "Orvantix", {"name": 5}, {"name": null}, {"name": "Orvantix"}])",
       false,
       false,
       R"([1, "Orvantix", {"name": 5}, {"name": null}, {"name": "TagHistoryProfile1"}])",
       {{"Orvantix", "TagHistoryProfile1"}},
       {"INFO migração: history_stores.json -> tag_history_collections.json (renomeadas: "
        "{'Orvantix': 'TagHistoryProfile1'})"}},
      // Two profiles of one name would follow from renaming both.
      {"second profile Orvantix keeps its name",
       R"([{"name": "Orvantix", "n": 1}, {"name": "Orvantix", "n": 2}])",
       false,
       false,
       R"([{"name": "TagHistoryProfile1", "n": 1}, {"name": "Orvantix", "n": 2}])",
       {{"Orvantix", "TagHistoryProfile1"}},
       {"INFO migração: history_stores.json -> tag_history_collections.json (renomeadas: "
        "{'Orvantix': 'TagHistoryProfile1'})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(P("data"));
    logs_.clear();
    write("data/history_stores.json", c.old_content);
    if (c.old_folder) write("data/history/Orvantix/m.txt", "old");
    if (c.new_folder) write("data/history/TagHistoryProfile1/m.txt", "new");

    bool migrated = false;
    Renames got =
        config::migrations::migrate_registry(P("data/tag_history_collections.json"), "history_stores.json",
                                     "TagHistoryProfile1", P("data/history"), NOW, &migrated);
    EXPECT_TRUE(migrated);
    EXPECT_EQ(got, c.renames);
    EXPECT_EQ(read("data/tag_history_collections.json"),
              json::dump_file_text(J(c.expected_content)));
    EXPECT_EQ(read("data/backup/history_stores_antes_0.16.json"), c.old_content);
    EXPECT_FALSE(fs::exists(P("data/history_stores.json")));
    if (c.old_folder) {
      const bool moved = !c.renames.empty() && !c.new_folder;
      EXPECT_EQ(fs::exists(P("data/history/Orvantix/m.txt")), !moved);
      if (moved) EXPECT_EQ(read("data/history/TagHistoryProfile1/m.txt"), "old");
      if (!moved && !c.new_folder) EXPECT_FALSE(fs::exists(P("data/history/TagHistoryProfile1")));
    }
    if (c.new_folder) EXPECT_EQ(read("data/history/TagHistoryProfile1/m.txt"), "new");
    std::vector<std::string> expected;
    for (auto l : c.lines) {
      for (auto pos = l.find("$R"); pos != std::string::npos; pos = l.find("$R"))
        l.replace(pos, 2, root().string());
      expected.push_back(l);
    }
    EXPECT_EQ(lines(), expected);
  }
}

TEST_F(MigrationTest, RegistryLeavesAloneWhatIsDoneOrUnreadable) {
  // Configured file present: the old one is never looked at again.
  write("data/history_stores.json", R"([{"name": "Orvantix"}])");
  write("data/tag_history_collections.json", "[]");
  bool migrated = true;
  EXPECT_EQ(
      config::migrations::migrate_registry(P("data/tag_history_collections.json"), "history_stores.json",
                                   "TagHistoryProfile1", P("data/history"), NOW, &migrated),
      Renames{});
  EXPECT_FALSE(migrated);
  EXPECT_EQ(read("data/tag_history_collections.json"), "[]");
  EXPECT_TRUE(fs::exists(P("data/history_stores.json")));

  // Unreadable old file: an error line, nothing written or moved.
  write("data/alarm_stores.json", "[{");
  EXPECT_EQ(config::migrations::migrate_registry(P("data/alarm_history_collections.json"),
                                         "alarm_stores.json", "AlarmHistoryProfile1", {}, NOW),
            Renames{});
  EXPECT_FALSE(fs::exists(P("data/alarm_history_collections.json")));
  EXPECT_EQ(read("data/alarm_stores.json"), "[{");
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(l[0].starts_with("ERROR migração: não foi possível ler " +
                               R("data/alarm_stores.json") + ": "))
      << l[0];
}

// --- tag definitions ----------------------------------------------------------------

TEST_F(MigrationTest, TagDefinitionKeysAndRenamedProfiles) {
  const Renames th = {{"Orvantix", "TagHistoryProfile1"}};
  const Renames ah = {{"Orvantix", "AlarmHistoryProfile1"}};
  struct Case {
    const char* before;
    const char* after;
    bool changed;
  };
  const Case cases[] = {
      {R"({"path": "a", "history": {"store": "Orvantix", "on": true}})",
       R"({"path": "a", "history": {"on": true, "collection": "TagHistoryProfile1"}})", true},
      {R"({"history": {"collection": "Orvantix"}})",
       R"({"history": {"collection": "TagHistoryProfile1"}})", true},
      {R"({"history": {"store": "Outro", "collection": "Terceiro"}})",
       R"({"history": {"collection": "Terceiro"}})", true},
      {R"({"history": {"store": ""}})", R"({"history": {"collection": ""}})", true},
      {R"({"history": {"store": null}})", R"({"history": {"collection": null}})", true},
      {R"({"history": {"store": "Outro"}})", R"({"history": {"collection": "Outro"}})", true},
      {R"({"history": {"collection": "Outro"}})", R"({"history": {"collection": "Outro"}})", false},
      {R"({"alarms": [{"store": "Orvantix", "status_store": "S1"}, 3, {"history_collection": "Orvantix"}]})",
       R"({"alarms": [{"history_collection": "AlarmHistoryProfile1", "status_collection": "S1"}, 3,
                      {"history_collection": "AlarmHistoryProfile1"}]})",
       true},
      {R"({"alarms": [{"status_store": "Orvantix", "status_collection": "Mantido"}]})",
       R"({"alarms": [{"status_collection": "Mantido"}]})", true},
      {R"({"alarms": {"store": "Orvantix"}, "history": "Orvantix"})",
       R"({"alarms": {"store": "Orvantix"}, "history": "Orvantix"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    Json defs = Json::array({J(c.before), "não é objeto"});
    EXPECT_EQ(config::migrations::migrate_tag_defs(defs, &th, &ah), c.changed);
    EXPECT_EQ(defs[0].dump(), J(c.after).dump());  // key order included
    EXPECT_EQ(defs[1], "não é objeto");
  }
  // Without rename maps, the current key is left as it is.
  Json defs = J(R"([{"history": {"collection": "Orvantix"}}])");
  EXPECT_FALSE(config::migrations::migrate_tag_defs(defs));
  Json not_list = J(R"({"history": {"store": "x"}})");
  EXPECT_FALSE(config::migrations::migrate_tag_defs(not_list));
  EXPECT_EQ(not_list, J(R"({"history": {"store": "x"}})"));
}

// --- scan class ------------------------------------------------------------------

TEST_F(MigrationTest, ScanClassPadraoBecomesNormal) {
  const char* devices = R"([{"name": "D", "variables": [{"name": "a", "scan_class": "Padrao"},
                                                     {"name": "b", "scan_class": "padrao"},
                                                     {"name": "c"}]},
                            {"name": "E", "variables": {"x": 1}}, 7])";
  write("data/devices.json", devices);
  write("data/backup/devices_antes_0.20.json", "older copy");
  set_mtime(P("data/devices.json"), 1600000000);
  cfg_["scan_classes"] = J(R"({"Rapida": 250, "Padrao": 1000, "Lenta": 10000})");

  EXPECT_TRUE(config::migrations::migrate_scan_class_normal(cfg_, config::resolve));
  EXPECT_EQ(cfg_["scan_classes"].dump(), R"({"Rapida":250,"Normal":1000,"Lenta":10000})");
  Json d = file_json("data/devices.json");
  EXPECT_EQ(d[0]["variables"][0]["scan_class"], "Normal");
  EXPECT_EQ(d[0]["variables"][1]["scan_class"], "padrao");
  EXPECT_EQ(read("data/backup/devices_antes_0.20.json"), devices);
  EXPECT_EQ(stat_of(P("data/backup/devices_antes_0.20.json")).st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "INFO migração 0.20: 1 variável(is) da scan class Padrao agora usam Normal",
                "INFO migração 0.20: scan class Padrao renomeada para Normal"}));
}

TEST_F(MigrationTest, ScanClassCasesWithoutDeviceChanges) {
  struct Case {
    const char* classes;
    const char* devices;  // nullptr: no devices file
    bool renamed;
  };
  const Case cases[] = {
      {R"({"Padrao": 1000, "Normal": 500})", R"([{"variables": [{"scan_class": "Padrao"}]}])",
       false},
      {R"({"Rapida": 250})", R"([{"variables": [{"scan_class": "Padrao"}]}])", false},
      {R"({"Padrao": 1000})", nullptr, true},
      {R"({"Padrao": 1000})", R"({"variables": [{"scan_class": "Padrao"}]})", true},
      {R"({"Padrao": 1000})", R"([{"variables": [{"scan_class": "Lenta"}]}])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.classes);
    fs::remove_all(P("data"));
    logs_.clear();
    if (c.devices) write("data/devices.json", c.devices);
    Json cfg = config::DEFAULTS();
    cfg["scan_classes"] = J(c.classes);
    EXPECT_EQ(config::migrations::migrate_scan_class_normal(cfg, config::resolve), c.renamed);
    if (c.devices) EXPECT_EQ(read("data/devices.json"), c.devices);
    EXPECT_FALSE(fs::exists(P("data/backup")));
    EXPECT_EQ(lines(),
              c.renamed
                  ? std::vector<
                        std::string>{"INFO migração 0.20: scan class Padrao renomeada para Normal"}
                  : std::vector<std::string>{});
    if (!c.renamed) EXPECT_EQ(cfg["scan_classes"], J(c.classes));
  }
}

TEST_F(MigrationTest, ScanClassUnreadableDevicesFileChangesNothing) {
  write("data/devices.json", "[");
  cfg_["scan_classes"] = J(R"({"Padrao": 1000})");
  EXPECT_ANY_THROW(config::migrations::migrate_scan_class_normal(cfg_, config::resolve));
  EXPECT_EQ(cfg_["scan_classes"], J(R"({"Padrao": 1000})"));
  EXPECT_EQ(read("data/devices.json"), "[");
}

// --- device tags -------------------------------------------------------------------

TEST_F(MigrationTest, VarNameDropsTheDevicePrefixOnly) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"Simulador/Tanque/Nivel", "Simulador", "Tanque/Nivel"},
      {"Area1/Temp", "Simulador", "Area1/Temp"},
      {"Simulador", "Simulador", "Simulador"},
      {"simulador/Temp", "Simulador", "simulador/Temp"},
  };
  for (auto [path, dev, want] : cases) EXPECT_EQ(config::migrations::var_name(path, dev), want) << path;
}

TEST_F(MigrationTest, DeviceTagVariablesAndRewrittenTags) {
  struct Case {
    const char* name;
    const char* devices;  // nullptr: no devices file
    const char* tag;
    const char* variable;     // expected last variable of the target device
    const char* device_name;  // target device
    const char* rewritten;
  };
  const Case cases[] = {
      {"simulated tag, new simulator device", nullptr,
       R"({"path": "Simulador/Tanque/Nivel", "kind": "sim", "datatype": "Float", "scan_class": "Normal",
           "sim": {"func": "sine", "min": 0, "max": 100, "period_s": 30}, "read_roles": ["x"],
           "description": "nível", "history": {"collection": "H"}, "writable": true})",
       R"({"name": "Tanque/Nivel", "func": "sine", "min": 0, "max": 100, "period_s": 30,
           "datatype": "Float", "scan_class": "Normal"})",
       "Simulador",
       R"({"path": "Simulador/Tanque/Nivel", "description": "nível", "history": {"collection": "H"},
           "kind": "device", "datatype": "Float",
           "source": {"device": "Simulador", "variable": "Tanque/Nivel"}})"},
      {"simulated String tag without sim object", nullptr,
       R"({"path": "Txt", "kind": "sim", "datatype": "String", "scan_class": "", "sim": null})",
       R"({"name": "Txt", "func": "sine"})", "Simulador",
       R"({"path": "Txt", "kind": "device", "datatype": "String",
           "source": {"device": "Simulador", "variable": "Txt"}})"},
      {"null values are copied where the key is present", nullptr,
       R"({"path": "N", "kind": "sim", "sim": {"func": null, "min": null, "max": 5}})",
       R"({"name": "N", "func": null, "max": 5})", "Simulador",
       R"({"path": "N", "kind": "device", "datatype": "Float",
           "source": {"device": "Simulador", "variable": "N"}})"},
      {"simulator name taken by a Modbus device",
       R"([{"name": "Simulador", "driver": "modbus_tcp", "variables": []}])",
       R"({"path": "T", "kind": "sim"})", R"({"name": "T", "func": "sine"})", "Simulador2",
       R"({"path": "T", "kind": "device", "datatype": "Float",
           "source": {"device": "Simulador2", "variable": "T"}})"},
      {"existing simulator device is reused",
       R"([{"name": "Simulador", "driver": "simulator", "enabled": false, "variables": [{"name": "T"}]}])",
       R"({"path": "Simulador/T", "kind": "sim"})", R"({"name": "T_2", "func": "sine"})",
       "Simulador",
       R"({"path": "Simulador/T", "kind": "device", "datatype": "Float",
           "source": {"device": "Simulador", "variable": "T_2"}})"},
      {"Modbus tag into its device",
       R"([{"name": "CLP1", "driver": "modbus_tcp", "variables": [{"name": "Pressao_2"}, 4, {"name": "Pressao"}]}])",
       R"({"path": "CLP1/Pressao", "kind": "modbus", "datatype": "Int", "writable": "false",
           "scan_class": "Lenta", "custom": {"a": 1},
           "modbus": {"device": "CLP1", "address": "HR1", "data_type": "float32", "byte_order": "CDAB", "unit_id": 0}})",
       R"({"name": "Pressao_3", "address": "HR1", "data_type": "float32", "byte_order": "CDAB",
           "writable": true, "unit_id": 0, "scan_class": "Lenta"})",
       "CLP1",
       R"({"path": "CLP1/Pressao", "custom": {"a": 1}, "kind": "device", "datatype": "Int",
           "source": {"device": "CLP1", "variable": "Pressao_3"}})"},
      {"Modbus defaults, unit id null, not writable", R"([{"name": "C", "driver": "modbus_rtu"}])",
       R"({"path": "V", "kind": "modbus", "writable": 0, "modbus": {"device": "C", "unit_id": null, "address": null}})",
       R"({"name": "V", "address": null, "data_type": "uint16", "byte_order": "ABCD", "writable": false})",
       "C",
       R"({"path": "V", "kind": "device", "datatype": "Float", "source": {"device": "C", "variable": "V"}})"},
      {"unit id empty text is left out", R"([{"name": "C", "variables": []}])",
       R"({"path": "V", "kind": "modbus", "modbus": {"device": "C", "unit_id": ""}})",
       R"({"name": "V", "address": "", "data_type": "uint16", "byte_order": "ABCD", "writable": false})",
       "C",
       R"({"path": "V", "kind": "device", "datatype": "Float", "source": {"device": "C", "variable": "V"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(P("data"));
    if (c.devices) write("data/devices.json", c.devices);
    Json defs = Json::array({J(c.tag), J(R"({"path": "outra", "kind": "memory"})")});
    EXPECT_TRUE(config::migrations::migrate_device_tags(defs, P("data/devices.json")));
    EXPECT_EQ(defs[0].dump(), J(c.rewritten).dump());
    EXPECT_EQ(defs[1], J(R"({"path": "outra", "kind": "memory"})"));
    Json devices = file_json("data/devices.json");
    const Json* dev = nullptr;
    for (const auto& d : devices)
      if (d.is_object() && d.value("name", "") == c.device_name) dev = &d;
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ((*dev)["variables"].back().dump(), J(c.variable).dump());
    EXPECT_EQ(fs::exists(P("data/backup/devices_antes_0.17.json")), c.devices != nullptr);
    if (c.devices) EXPECT_EQ(read("data/backup/devices_antes_0.17.json"), c.devices);
  }
}

TEST_F(MigrationTest, ConvertedTagOnTheRenamedScanClassReadsWithNormal) {
  struct Case {
    const char* classes;  // nullptr: not given
    const char* want;
  };
  const Case cases[] = {
      {R"({"Rapida": 250, "Normal": 1000})", "Normal"},
      {R"({"Padrao": 1000, "Normal": 500})", "Padrao"},
      {R"({"Rapida": 250})", "Padrao"},
      {nullptr, "Padrao"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.classes ? c.classes : "none");
    fs::remove_all(P("data"));
    Json defs = J(R"([{"path": "T", "kind": "sim", "scan_class": "Padrao"}])");
    const Json classes = c.classes ? J(c.classes) : Json();
    EXPECT_TRUE(config::migrations::migrate_device_tags(defs, P("data/devices.json"),
                                                c.classes ? &classes : nullptr));
    EXPECT_EQ(file_json("data/devices.json")[0]["variables"][0]["scan_class"], c.want);
  }
}

TEST_F(MigrationTest, NewSimulatorDeviceRecordAndNameClashesInOneRun) {
  Json defs = J(R"([{"path": "Simulador/Temp", "kind": "sim"}, {"path": "Temp", "kind": "sim"}])");
  EXPECT_TRUE(config::migrations::migrate_device_tags(defs, P("data/devices.json")));
  EXPECT_EQ(file_json("data/devices.json").dump(),
            J(R"js([{"name": "Simulador", "driver": "simulator", "enabled": true,
                   "description": "Sinais simulados para aulas e testes (criado na migração 0.17)",
                   "variables": [{"name": "Temp", "func": "sine"}, {"name": "Temp_2", "func": "sine"}]}])js")
                .dump());
  EXPECT_EQ(defs[1]["source"]["variable"], "Temp_2");
  EXPECT_FALSE(fs::exists(P("data/backup")));
  EXPECT_EQ(
      lines(),
      std::vector<std::string>{
          "INFO migração 0.17: 2 tag(s) simulada(s)/Modbus viraram variáveis de dispositivo"});
}

TEST_F(MigrationTest, ModbusTagOfAMissingDeviceKeepsItsAddress) {
  write("data/devices.json", R"([{"name": "CLP1", "driver": "modbus_tcp", "variables": []}])");
  Json defs = J(R"([{"path": "L2/Vazao", "kind": "modbus", "writable": true, "scan_class": "Rapida",
                     "modbus": {"device": "CLP2", "address": "HR7", "data_type": "int32", "unit_id": 3}},
                    {"path": "L2/Nivel", "kind": "modbus", "modbus": {"device": "CLP2", "address": "HR9"}}])");
  EXPECT_TRUE(config::migrations::migrate_device_tags(defs, P("data/devices.json")));
  Json devices = file_json("data/devices.json");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].dump(), J(R"({"name": "CLP2", "driver": "modbus_tcp", "enabled": false,
                  "description": "Dispositivo Modbus recriado na migração 0.17: confira o driver e a conexão antes de ativar",
                  "variables": [
                    {"name": "L2/Vazao", "address": "HR7", "data_type": "int32", "byte_order": "ABCD",
                     "writable": true, "unit_id": 3, "scan_class": "Rapida"},
                    {"name": "L2/Nivel", "address": "HR9", "data_type": "uint16", "byte_order": "ABCD",
                     "writable": false}]})")
                                   .dump());
  EXPECT_EQ(defs[0]["source"], J(R"({"device": "CLP2", "variable": "L2/Vazao"})"));
  // One warning for the device, however many tags it holds.
  auto l = lines();
  EXPECT_EQ(std::count_if(l.begin(), l.end(), [](auto& s) { return s.starts_with("WARNING"); }), 1);
}

TEST_F(MigrationTest, DeviceTagsThatCannotBeConvertedSoundlyStayAsTheyWere) {
  write("data/devices.json", R"([{"name": "Torto", "driver": "modbus_tcp", "variables": {"a": 1}},
                                 {"name": "Simulador", "driver": "simulator", "variables": 5}])");
  const Json before = J(R"([
      {"path": "A", "kind": "sim", "sim": "sine"},
      {"path": "B", "kind": "modbus", "modbus": [1]},
      {"path": "C", "kind": "modbus", "modbus": {"address": "HR1"}},
      {"path": "D", "kind": "modbus", "modbus": {"device": "Torto", "address": "HR1"}},
      {"path": "E", "kind": "sim"}])");
  Json defs = before;
  EXPECT_FALSE(config::migrations::migrate_device_tags(defs, P("data/devices.json")));
  EXPECT_EQ(defs, before);
  EXPECT_FALSE(fs::exists(P("data/backup")));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "ERROR migração 0.17: a tag A não foi convertida: o campo sim não é um objeto",
                "ERROR migração 0.17: a tag B não foi convertida: o campo modbus não é um objeto",
                "ERROR migração 0.17: a tag C não foi convertida: a tag Modbus não diz de qual "
                "dispositivo é",
                "ERROR migração 0.17: a tag D não foi convertida: as variáveis do dispositivo "
                "Torto não são uma lista",
                "ERROR migração 0.17: a tag E não foi convertida: as variáveis do dispositivo "
                "Simulador não são uma lista"}));

  // The sound ones of a mixed list are converted.
  defs = before;
  defs.push_back(J(R"({"path": "F", "kind": "modbus", "modbus": {"device": "Novo"}})"));
  EXPECT_TRUE(config::migrations::migrate_device_tags(defs, P("data/devices.json")));
  EXPECT_EQ(defs[0], before[0]);
  EXPECT_EQ(defs[5]["kind"], "device");
}

TEST_F(MigrationTest, DevicesFileThatIsNotADeviceListIsNotOverwritten) {
  const char* contents[] = {"{\"name\": \"CLP1\"}", "[{", "\"texto\""};
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    logs_.clear();
    write("data/devices.json", content);
    Json defs = J(R"([{"path": "T", "kind": "modbus", "modbus": {"device": "CLP1"}}])");
    const Json before = defs;
    EXPECT_FALSE(config::migrations::migrate_device_tags(defs, P("data/devices.json")));
    EXPECT_EQ(defs, before);
    EXPECT_EQ(read("data/devices.json"), content);
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(l[0].starts_with("ERROR migração 0.17: não foi possível ler " +
                                 R("data/devices.json") + ": "))
        << l[0];
  }
}

TEST_F(MigrationTest, NoOldTagsLeavesTheDevicesFileAlone) {
  write("data/devices.json", "not even json");
  Json defs = J(R"([{"path": "T", "kind": "device"}, 1, {"kind": "SIM"}])");
  EXPECT_FALSE(config::migrations::migrate_device_tags(defs, P("data/devices.json")));
  EXPECT_EQ(lines(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(P("data/backup")));
}

// --- projects ----------------------------------------------------------------------

TEST_F(MigrationTest, ProjectMetaAndScreenUpgrades) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case metas[] = {
      {R"({"default_view": "main", "start_kind": "view", "x": 1})",
       R"({"start_kind": "screen", "x": 1, "default_screen": "main"})"},
      {R"({"default_view": null})", R"({"default_screen": ""})"},
      {R"({"default_view": "a", "default_screen": "b"})", R"({"default_screen": "b"})"},
      {R"({"start_kind": "screen"})", R"({"start_kind": "screen"})"},
  };
  for (const auto& c : metas) {
    const Json meta = J(c.before);
    EXPECT_EQ(config::migrations::migrate_meta(meta).dump(), J(c.after).dump()) << c.before;
    EXPECT_EQ(meta, J(c.before));
  }
  EXPECT_THROW(config::migrations::migrate_meta(J("\"texto\"")), Error);

  Json screen = J(R"({"components": [
      {"type": "button", "props": {"view": "a", "x": 1}},
      {"type": "button", "props": {"view": "a", "screen": "b"}},
      {"type": "alarm_history", "props": {"store": "S"}},
      {"type": "alarm_history", "props": {"store": "S", "collection": "C"}},
      "not a component", {"type": "label", "props": 3}]})");
  EXPECT_EQ(&config::migrations::migrate_screen(screen), &screen);
  EXPECT_EQ(screen.dump(), J(R"({"components": [
      {"type": "button", "props": {"x": 1, "screen": "a"}},
      {"type": "button", "props": {"view": "a", "screen": "b"}},
      {"type": "alarm_history", "props": {"collection": "S"}},
      {"type": "alarm_history", "props": {"store": "S", "collection": "C"}},
      "not a component", {"type": "label", "props": 3}]})")
                               .dump());
  Json list = J("[1]");
  EXPECT_EQ(config::migrations::migrate_screen(list), J("[1]"));
}

TEST_F(MigrationTest, ProjectWithViewsAndScreensKeepsLeftoversInTheBackup) {
  write("projects/P/project.json", R"({"default_screen": "a"})");
  write("projects/P/screens/a.json", R"({"components": [], "de": "screens"})");
  write("projects/P/views/a.json", R"({"components": [], "de": "views"})");
  write("projects/P/views/sub/b.json", R"({"components": []})");
  write("projects/P/views/imagem.png", "PNG");
  write("projects/P/views/vazia/.keep", "");
  const Renames ah = {{"Orvantix", "AlarmHistoryProfile1"}};

  EXPECT_EQ(config::migrations::migrate_projects(P("projects"), &ah, P("data/backup"), NOW), 1);
  EXPECT_EQ(
      tree_of(P("projects/P/screens")),
      (std::map<std::string, std::string>{{"a.json", R"({"components": [], "de": "screens"})"},
                                          {"sub/b.json", R"({"components": []})"}}));
  EXPECT_FALSE(fs::exists(P("projects/P/views")));
  EXPECT_EQ(tree_of(P("data/backup/views_antes_screens/P")),
            (std::map<std::string, std::string>{{"a.json", R"({"components": [], "de": "views"})"},
                                                {"imagem.png", "PNG"},
                                                {"vazia/.keep", ""}}));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO migração: sobras da pasta views do projeto P guardadas em " +
                             R("data/backup/views_antes_screens/P"),
                         "INFO migração: projeto P convertido (views -> screens)"}));

  // A later leftover of the same project does not overwrite the first.
  logs_.clear();
  write("projects/P/views/a.json", "{}");
  EXPECT_EQ(config::migrations::migrate_projects(P("projects"), &ah, P("data/backup"), NOW), 1);
  EXPECT_EQ(read("data/backup/views_antes_screens/P_" + stamp() + "/a.json"), "{}");
  EXPECT_EQ(read("data/backup/views_antes_screens/P/a.json"),
            R"({"components": [], "de": "views"})");

  // Only empty folders left: nothing to keep.
  logs_.clear();
  write("projects/P/views/x/y.json", R"({"components": []})");
  EXPECT_EQ(config::migrations::migrate_projects(P("projects"), &ah, P("data/backup"), NOW), 1);
  EXPECT_FALSE(fs::exists(P("projects/P/views")));
  EXPECT_TRUE(fs::exists(P("projects/P/screens/x/y.json")));
  EXPECT_EQ(lines(),
            std::vector<std::string>{"INFO migração: projeto P convertido (views -> screens)"});
}

TEST_F(MigrationTest, ProjectErrorsStayWithinTheirScreenOrProject) {
  write("projects/A/project.json", "{}");
  write("projects/A/screens/sub/bad.json", "{não é json");
  write("projects/A/screens/good.json",
        R"({"components": [{"type": "alarm_history", "props": {"collection": "Orvantix"}}]})");
  write("projects/B/project.json", "{}");
  write("projects/B/framesets/lista.json", "[]");
  write("projects/B/screens/s.json", R"({"components": [{"type": "b", "props": {"view": "x"}}]})");
  write("projects/C/project.json", "{}");
  write("projects/C/framesets/f.json",
        R"({"frames": [{"view": "a", "screen": "b"}, {"view": "c"}, 1]})");
  write("projects/C/framesets/sub/ignorado.json", R"({"frames": [{"view": "a"}]})");
  write("projects/D/project.json", R"({"default_screen": "a"})");
  write("projects/D/screens/a.json",
        R"({"components": [{"type": "alarm_history", "props": {"collection": "Outro"}}]})");
  write("projects/semprojeto/views/a.json", "{}");
  const Renames ah = {{"Orvantix", "AlarmHistoryProfile1"}};

  EXPECT_EQ(config::migrations::migrate_projects(P("projects"), &ah, P("data/backup"), NOW), 2);
  EXPECT_EQ(read("projects/A/screens/sub/bad.json"), "{não é json");
  EXPECT_EQ(file_json("projects/A/screens/good.json")["components"][0]["props"]["collection"],
            "AlarmHistoryProfile1");
  EXPECT_EQ(file_json("projects/B/screens/s.json")["components"][0]["props"],
            J(R"({"view": "x"})"));
  EXPECT_EQ(file_json("projects/C/framesets/f.json").dump(),
            J(R"({"frames": [{"screen": "b"}, {"screen": "c"}, 1]})").dump());
  EXPECT_EQ(read("projects/C/framesets/sub/ignorado.json"), R"({"frames": [{"view": "a"}]})");
  EXPECT_TRUE(fs::exists(P("projects/semprojeto/views/a.json")));
  auto l = lines();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_TRUE(l[0].starts_with("ERROR migração da Screen sub/bad.json do projeto A falhou: "))
      << l[0];
  EXPECT_EQ(l[1], "INFO migração: projeto A convertido (views -> screens)");
  EXPECT_TRUE(l[2].starts_with("ERROR migração do projeto B falhou: ")) << l[2];
  EXPECT_EQ(l[3], "INFO migração: projeto C convertido (views -> screens)");

  // Current projects are read and left alone; without a rename map too.
  logs_.clear();
  const auto before = tree_of(P("projects"));
  EXPECT_EQ(config::migrations::migrate_projects(P("projects"), nullptr, P("data/backup"), NOW), 0);
  EXPECT_EQ(tree_of(P("projects")), before);
  EXPECT_EQ(lines().size(), 2u);  // the two errors of A and B again
  EXPECT_EQ(config::migrations::migrate_projects(P("nada"), nullptr, P("data/backup"), NOW), 0);
}

TEST_F(MigrationTest, ReorderedScreenKeysAreNotAChange) {
  write("projects/A/project.json", "{}");
  const char* screen =
      R"({"b": 1, "components": [{"props": {"screen": "x"}, "type": "button"}], "a": 2})";
  write("projects/A/screens/s.json", screen);
  EXPECT_EQ(config::migrations::migrate_projects(P("projects"), nullptr, P("data/backup"), NOW), 0);
  EXPECT_EQ(read("projects/A/screens/s.json"), screen);
}

// --- tag collections -------------------------------------------------------------

TEST_F(MigrationTest, SystemRootsAreRewrittenInStringsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"Sistema/CPU", "[System]CPU"},
      {"System Tags/Folder/Name", "[System]Folder/Name"},
      {"{Sistema/CPU} * 2", "{[System]CPU} * 2"},
      {"{System Tags/A} + {Sistema/B}", "{[System]A} + {[System]B}"},
      {"x = 'Sistema/CPU'", "x = '[System]CPU'"},
      {"x = \"System Tags/CPU\"", "x = \"[System]CPU\""},
      {"ver Sistema/CPU", "ver Sistema/CPU"},
      {"sistema/CPU", "sistema/CPU"},
  };
  for (auto [before, after] : cases)
    EXPECT_EQ(config::migrations::rewrite_system(Json(before)), after) << before;

  const Json doc =
      J(R"({"Sistema/CPU": ["Sistema/A", 1, null, true, {"t": "{Sistema/B}"}], "z": 2.5})");
  EXPECT_EQ(
      config::migrations::rewrite_system(doc).dump(),
      J(R"({"Sistema/CPU": ["[System]A", 1, null, true, {"t": "{[System]B}"}], "z": 2.5})").dump());
  EXPECT_EQ(doc["Sistema/CPU"][0], "Sistema/A");
}

TEST_F(MigrationTest, TagsAreSetAsideWhenTheDataComeFromBeforeCollections) {
  write("projects/A/project.json", R"({"x": "Sistema/CPU"})");
  write("projects/A/screens/deep/s.json", R"({"t": "{Sistema/CPU}", "n": 1})");
  write("projects/A/framesets/f.json", R"({"frames": [{"screen": "System Tags/X"}]})");
  write("projects/A/screens/bad.json", "{\"t\": \"Sistema/");
  write("projects/A/screens/limpa.json", R"({"t": "ok"})");
  write("data/backup/projetos_antes_0.19/A/framesets/f.json", "cópia anterior");
  set_mtime(P("projects/A/screens/deep/s.json"), 1500000000);
  Json defs =
      J(R"([{"path": "Sistema/Motor", "kind": "memory"}, {"path": "B", "kind": "memory"}])");
  const Json before = defs;

  EXPECT_TRUE(config::migrations::migrate_tag_collections(defs, cfg_, config::resolve, NOW));
  EXPECT_EQ(defs, Json::array());
  const std::string aside = "data/backup/tags_antes_0.19.json";
  EXPECT_EQ(read(aside), json::dump_file_text(before));

  EXPECT_EQ(read("projects/A/screens/deep/s.json"),
            "{\n  \"t\": \"{[System]CPU}\",\n  \"n\": 1\n}\n");
  EXPECT_EQ(read("data/backup/projetos_antes_0.19/A/screens/deep/s.json"),
            R"({"t": "{Sistema/CPU}", "n": 1})");
  EXPECT_EQ(stat_of(P("data/backup/projetos_antes_0.19/A/screens/deep/s.json")).st_mtim.tv_sec,
            1500000000);
  EXPECT_EQ(file_json("projects/A/framesets/f.json"),
            J(R"({"frames": [{"screen": "[System]X"}]})"));
  EXPECT_EQ(read("data/backup/projetos_antes_0.19/A/framesets/f.json"), "cópia anterior");
  EXPECT_EQ(read("projects/A/project.json"), R"({"x": "Sistema/CPU"})");
  EXPECT_EQ(read("projects/A/screens/bad.json"), "{\"t\": \"Sistema/");
  EXPECT_EQ(read("projects/A/screens/limpa.json"), R"({"t": "ok"})");
  EXPECT_FALSE(fs::exists(P("data/backup/projetos_antes_0.19/A/screens/limpa.json")));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO migração 0.19: 2 tag(s) antiga(s) guardada(s) em " + R(aside) +
                             "; as tags começam do zero nos Tag Collections",
                         "INFO migração 0.19: tags de sistema -> [System] em A/screens/deep/s.json",
                         "INFO migração 0.19: tags de sistema -> [System] em A/framesets/f.json"}));
}

TEST_F(MigrationTest, EvidenceFromEarlierStepsSetsTagsAsideAndOnlyProjectsGiveAFalseResult) {
  Json defs = J(R"([{"path": "T", "kind": "device"}])");
  EXPECT_TRUE(config::migrations::migrate_tag_collections(defs, cfg_, config::resolve, NOW, true));
  EXPECT_EQ(defs, Json::array());
  EXPECT_EQ(file_json("data/backup/tags_antes_0.19.json"),
            J(R"([{"path": "T", "kind": "device"}])"));

  // Empty list: project files are still rewritten; the result stays false.
  logs_.clear();
  write("projects/A/screens/s.json", R"({"t": "Sistema/CPU"})");
  EXPECT_FALSE(config::migrations::migrate_tag_collections(defs, cfg_, config::resolve, NOW));
  EXPECT_EQ(file_json("projects/A/screens/s.json"), J(R"({"t": "[System]CPU"})"));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "INFO migração 0.19: tags de sistema -> [System] em A/screens/s.json"});

  // A fresh installation: nothing to do, nothing said.
  logs_.clear();
  EXPECT_FALSE(config::migrations::migrate_tag_collections(defs, cfg_, config::resolve, NOW));
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(MigrationTest, RepeatedRunAfterAFailedStartSetsTheSameTagsAsideAgain) {
  write("projects/A/screens/s.json", R"({"t": "Sistema/CPU"})");
  Json defs = J(R"([{"path": "T"}])");
  EXPECT_TRUE(config::migrations::migrate_tag_collections(defs, cfg_, config::resolve, NOW));
  // The start failed before the emptied list was saved: the same tags again.
  defs = J(R"([{"path": "T"}])");
  EXPECT_TRUE(config::migrations::migrate_tag_collections(defs, cfg_, config::resolve, NOW));
  EXPECT_EQ(file_json("data/backup/tags_antes_0.19_" + stamp() + ".json"), J(R"([{"path": "T"}])"));
  EXPECT_EQ(read("data/backup/projetos_antes_0.19/A/screens/s.json"), R"({"t": "Sistema/CPU"})");
}

TEST_F(MigrationTest, MissingCollectionsFileOfNewerDataLeavesEverythingAlone) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* tags;
    std::string reason;  // tail of the warning after the file's path
  };
  const auto cfile = R("data/tag_collections.json");
  const std::vector<Case> cases = {
      {"damaged file set aside",
       [&] { write("data/tag_collections.json.estragado-20250101-000000", "{"); },
       R"([{"path": "T"}])",
       ", mas ele foi posto de lado como estragado "
       "(tag_collections.json.estragado-20250101-000000); "
       "tags e projetos ficam como estão"},
      {"good copy kept", [&] { write("data/.copia_boa/data/tag_collections.json", "[]"); },
       R"([{"path": "T"}])",
       ", mas há uma cópia boa dele em " + R("data/.copia_boa/data/tag_collections.json") +
           "; tags e projetos ficam como estão"},
      {"timestamped copies",
       [&] { write("data/backup/tag_collections_20250101_000000.json", "[]"); },
       R"([{"path": "T"}])",
       ", mas há cópias dele em " + R("data/backup") + "; tags e projetos ficam como estão"},
      {"interrupted write", [&] { write("data/tag_collections.json.tmp", "[{"); },
       R"([{"path": "T"}])",
       ", mas há uma gravação dele interrompida (" + R("data/tag_collections.json.tmp") +
           "); tags e projetos ficam como estão"},
      {"collection-prefixed tags", [] {}, R"([{"path": "B"}, {"path": "[default]Motor"}])",
       ", mas as tags já têm o prefixo de Tag Collection ([default]Motor); tags e projetos ficam "
       "como estão"},
      {"other tags set aside earlier",
       [&] { write("data/backup/tags_antes_0.19.json", R"([{"path": "Velha"}])"); },
       R"([{"path": "T"}])",
       ", mas outras tags de antes dos Tag Collections já foram guardadas em " + R("data/backup") +
           "; tags e projetos ficam como estão"},
      {"no sign of old data either", [] {}, R"([{"path": "T"}, {"path": "U"}])",
       ", mas nada indica dados de antes dos Tag Collections; as 2 tag(s) ficam como estão"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(P("data"));
    fs::remove_all(P("projects"));
    logs_.clear();
    c.setup();
    // Old roots in a project are evidence of old data, but not against signs
    // of a newer installation.
    const bool with_project = c.reason.find("nada indica") == std::string::npos;
    if (with_project) write("projects/A/screens/s.json", R"({"t": "Sistema/CPU"})");
    const auto files = tree_of(root());
    Json defs = J(c.tags);
    EXPECT_FALSE(
        config::migrations::migrate_tag_collections(defs, cfg_, config::resolve, NOW, with_project));
    EXPECT_EQ(defs, J(c.tags));
    EXPECT_EQ(tree_of(root()), files);
    EXPECT_EQ(lines(), std::vector<std::string>{"WARNING migração 0.19: " + cfile + " não existe" +
                                                c.reason});
  }
}

TEST_F(MigrationTest, ExistingCollectionsFileEndsTheStepAtOnce) {
  write("data/tag_collections.json", "[]");
  write("projects/A/screens/s.json", R"({"t": "Sistema/CPU"})");
  Json defs = J(R"([{"path": "T"}])");
  EXPECT_FALSE(config::migrations::migrate_tag_collections(defs, cfg_, config::resolve, NOW, true));
  EXPECT_EQ(defs, J(R"([{"path": "T"}])"));
  EXPECT_EQ(read("projects/A/screens/s.json"), R"({"t": "Sistema/CPU"})");
  EXPECT_EQ(lines(), std::vector<std::string>{});

  fs::remove(P("data/tag_collections.json"));
  Json cfg = cfg_;
  cfg.erase("tags_file");
  EXPECT_THROW(config::migrations::migrate_tag_collections(defs, cfg, config::resolve, NOW, true), Error);
}

}  // namespace
}  // namespace ox::test
