// The status overview (service lines, redundancy record, alerts) and the
// /api/overview and /api/system answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "tests/drivers/manager_fakes.hpp"
#include "orvantix/api/rest/rest.hpp"
#include "orvantix/api/rest/internal.hpp"
#include "orvantix/api/security.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/async/blocking.hpp"
#include "orvantix/audit/audit.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/config/config.hpp"
#include "orvantix/perf/disk_watch.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/admin/overview.hpp"
#include "orvantix/config/safe_files.hpp"
#include "orvantix/perf/system_info.hpp"
#include "orvantix/tags/engine.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::admin::overview {
namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

void expect(const Summary& got, const char* status, const std::string& detail) {
  EXPECT_EQ(got.status, status);
  EXPECT_EQ(got.detail, detail);
}

TEST(OverviewSummaries, CountTextAndTags) {
  EXPECT_EQ(count_text(1, "tag", "tags"), "1 tag");
  EXPECT_EQ(count_text(0, "tag", "tags"), "0 tags");
  expect(tags_summary(0, 0), "off", "nenhuma tag");
  expect(tags_summary(1, 0), "ok", "1 tag · todas Good");
  expect(tags_summary(1500, 3), "warn", "1500 tags · 3 Bad");
}

TEST(OverviewSummaries, RedundancyPair) {
  auto record = [](const char* role, bool active, Json peer, Json in_sync) {
    Json r = json::parse(R"({"role": "off", "role_label": "Desligada", "active": true})");
    r["role"] = role;
    r["role_label"] = std::string(role) == "principal" ? "Principal" : "Reserva";
    r["active"] = active;
    r["peer"] = std::move(peer);
    r["in_sync"] = std::move(in_sync);
    return r;
  };
  const Json up_standby = json::parse(R"({"name": "B", "connected": true, "active": false})");
  const Json never = json::parse(R"({"name": "", "connected": false, "last_seen_s": null})");
  const Json lost = json::parse(R"({"name": "A", "connected": false, "last_seen_s": 12.5})");
  struct Case {
    Json r;
    const char* status;
    const char* detail;
  } cases[] = {
      {json::parse(R"({"role": "off"})"), "off", "não configurada"},
      {record("principal", true, up_standby, true), "ok", "principal ativo · par ok · reserva em espera"},
      {record("principal", true, up_standby, false), "warn", "principal ativo · par ok · reserva em espera"},
      {record("principal", true, up_standby, nullptr), "ok", "principal ativo · par ok · reserva em espera"},
      {record("principal", true, never, nullptr), "warn", "principal ativo · par incompleto"},
      {record("reserva", true, lost, nullptr), "error", "reserva ativo · par sem ligação"},
      {record("reserva", false, lost, nullptr), "warn", "reserva em espera · par sem ligação"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    expect(redundancy_summary(c.r), c.status, c.detail);
  }
}

TEST(OverviewSummaries, Devices) {
  struct Case {
    std::vector<std::string> texts;
    const char* status;
    const char* detail;
  } cases[] = {
      {{}, "off", "nenhum device cadastrado"},
      {{"Desabilitado", "Desabilitado"}, "off", "nenhum device habilitado"},
      {{"Conectado", "Conectado", "Sem comunicação"}, "warn", "2 de 3 devices comunicando · 1 sem comunicação"},
      {{"Sem comunicação", "Desabilitado"}, "error", "0 de 1 device comunicando"},
      {{"Conectando", "Conectando"}, "ok", "0 de 2 devices comunicando"},
      // A driver without a status counts in the total only.
      {{"Conectado", ""}, "ok", "1 de 2 devices comunicando"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    expect(devices_summary(c.texts), c.status, c.detail);
  }
}

TEST(OverviewSummaries, UsersAndAudit) {
  expect(users_summary(false, 3, 4), "off", "login desligado");
  expect(users_summary(true, 2, 4), "ok", "2 usuários · 4 perfis");
  expect(users_summary(true, 1, 1), "ok", "1 usuário · 1 perfil");

  struct Case {
    const char* stats;
    const char* status;
    const char* detail;
  } cases[] = {
      {R"({"windows": {"h24": {"events": 250}}, "today": 3, "external": null})", "ok", "250 evento(s) em 24 h"},
      {R"({"windows": {}, "today": 7})", "ok", "7 evento(s) em 24 h"},
      {R"({"windows": {"h24": {}}})", "ok", "0 evento(s) em 24 h"},
      {R"({"windows": {"h24": {"events": 250}}, "external": {"online": true}})", "ok",
       "250 evento(s) em 24 h · cópia em dia"},
      {R"({"windows": {"h24": {"events": 250}}, "external": {"vantbuffer": {"rows": 2}}})", "ok",
       "250 evento(s) em 24 h · cópia em dia"},
      {R"({"windows": {"h24": {"events": 250}}, "external": {"online": false, "vantbuffer": {"rows": 37}}})",
       "warn", "250 evento(s) em 24 h · cópia fora do ar (37 esperando)"},
      {R"({"windows": {"h24": {"events": 250}}, "external": {"online": false, "vantbuffer": null}})", "warn",
       "250 evento(s) em 24 h · cópia fora do ar (0 esperando)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stats);
    expect(audit_summary(json::parse(c.stats)), c.status, c.detail);
  }
}

TEST(OverviewSummaries, NewestTransfer) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  test::TempDir dir;
  const auto file = dir / "transfer/historico.json";
  expect(transfer_summary(file), "off", "nenhuma exportação ou importação");
  struct Case {
    const char* content;
    const char* status;
    const char* detail;
  } cases[] = {
      {R"({"t": 0, "op": "import"})", "off", "nenhuma exportação ou importação"},
      {R"([])", "off", "nenhuma exportação ou importação"},
      {"[{\"t\": 0", "off", "nenhuma exportação ou importação"},
      {R"([{"t": 0, "op": "import"}])", "ok", "última importação 01/01 00:00"},
      // Only the first entry counts, whatever the others' times.
      {R"([{"t": 1765842480000, "op": "export"}, {"t": 1900000000000, "op": "import"}])", "ok",
       "última exportação 15/12 23:48"},
      {R"([{"t": 0, "op": "other"}])", "ok", "última exportação 01/01 00:00"},
      {R"([{"t": 60000.9}])", "ok", "última exportação 01/01 00:01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    dir.write("transfer/historico.json", c.content);
    expect(transfer_summary(file), c.status, c.detail);
  }
}

TEST(OverviewAlerts, DamagedFilesThenTheDisk) {
  config::safe_files::Issue restored{"data/tags.json", "tags.json.estragado-1", true, "2024-05-01T10:22:33", ""};
  config::safe_files::Issue lost{"config/server.json", "", false, "", ""};
  perf::disk_watch::Check ok;
  EXPECT_EQ(alerts_of({}, ok), Json::array());

  perf::disk_watch::Check full = perf::disk_watch::judge(50ull * 1048576, 50ull * 1048576 * 1000, "data");
  const Json three = alerts_of({restored, lost}, full);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(keys_of(three[0]), (std::vector<std::string>{"level", "kind", "text"}));
  EXPECT_EQ(three[0]["level"], "warn");
  EXPECT_EQ(three[0]["text"],
            "O arquivo data/tags.json estava estragado: foi guardado como tags.json.estragado-1 e voltou a última "
            "cópia boa (de 2024-05-01 10:22:33). Confira se falta alguma mudança feita depois.");
  EXPECT_EQ(three[1]["level"], "error");
  EXPECT_EQ(three[1]["text"],
            "O arquivo config/server.json estava estragado e não havia cópia boa: foi guardado como (não renomeado) e "
            "o Server subiu com o padrão desse arquivo. Restaure um backup ou refaça essa configuração.");
  EXPECT_EQ(three[2]["level"], "error");
  EXPECT_EQ(three[2]["kind"], "disk");
  EXPECT_EQ(three[2]["text"],
            "Disco cheio: 0.0 GB livres (100% usado). Histórico, alarmes e configuração podem deixar de gravar – "
            "libere espaço ou diminua o tempo de guarda do histórico.");

  struct Case {
    double free_mb, used_pct;
    const char* status;
    const char* begins;
  } disks[] = {
      {800.0, 95.3, "warn", "Disco quase cheio: 0.8 GB livres (95% usado)."},
      {2048.0, 96.5, "warn", "Disco quase cheio: 2.0 GB livres (96% usado)."},
      {2048.0, 91.5, "warn", "Disco quase cheio: 2.0 GB livres (92% usado)."},
  };
  for (const auto& d : disks) {
    perf::disk_watch::Check c;
    c.free_mb = d.free_mb;
    c.used_pct = d.used_pct;
    c.status = d.status;
    const Json one = alerts_of({}, c);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["level"], "warn");
    EXPECT_EQ(one[0]["text"].get<std::string>().rfind(d.begins, 0), 0u) << one[0]["text"];
  }
}

TEST(OverviewAlerts, DiskClassification) {
  constexpr std::uint64_t MB = 1048576;
  struct Case {
    std::uint64_t free_mb, total_mb;
    const char* status;
    double used_pct;
  } cases[] = {
      {100, 1000, "warn", 90.0},        // exactly 100 MB free is not full
      {99, 1000000, "full", 100.0},
      {1024, 10000, "ok", 89.8},        // exactly 1024 MB free below 90 % is fine
      {1023, 10000, "warn", 89.8},
      {10004, 100000, "warn", 90.0},    // 89.996 % rounds to 90.0 and warns
      {0, 0, "full", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.free_mb) + " of " + std::to_string(c.total_mb));
    const auto got = perf::disk_watch::judge(c.free_mb * MB, c.total_mb * MB, "data");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(*got.used_pct, c.used_pct);
    EXPECT_EQ(*got.free_mb, static_cast<double>(c.free_mb));
    EXPECT_EQ(got.path, "data");
  }
}

TEST(OverviewAlerts, DiskCheckOfAFolderNotThereYet) {
  test::TempDir dir;
  perf::disk_watch::configure(dir / "not/there/yet");
  const auto first = perf::disk_watch::check();
  // The nearest existing folder is measured; the record names the
  // configured one.
  EXPECT_EQ(first.path, (dir / "not/there/yet").string());
  ASSERT_TRUE(first.free_mb.has_value());
  ASSERT_TRUE(first.used_pct.has_value());
  EXPECT_GT(*first.total_mb, 0.0);
  // Within the cache time the same result comes back; another folder is
  // measured at once.
  EXPECT_EQ(perf::disk_watch::check().path, first.path);
  perf::disk_watch::configure(dir.path());
  EXPECT_EQ(perf::disk_watch::check().path, dir.path().string());
  EXPECT_EQ(perf::disk_watch::check(true).path, dir.path().string());
}

// The whole overview and the two routes over a small server state.
class OverviewRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auth = std::make_unique<auth::AuthManager>(dir / "data/users.json", true, 8, dir / "data/roles.json");
    engine = std::make_unique<tags::TagEngine>(json::parse(R"({"Normal": 1000})"));
    engine->add_tag(json::parse(R"({"path": "A", "datatype": "Float", "value": 1.0})"));
    engine->add_tag(json::parse(R"({"path": "B", "datatype": "Int", "value": 2})"));
    store = std::make_unique<audit::AuditStore>(dir / "data/audit");
    state.auth = auth.get();
    state.engine = engine.get();
    state.audit = store.get();
    state.workers = &pool;
    cfg = config::load_config(dir / "config/server.json");
    state.config = &cfg;
  }
  void TearDown() override { pool.stop(); }

  test::TempDir dir;
  WorkerPool pool{"overview", 1};
  std::unique_ptr<auth::AuthManager> auth;
  std::unique_ptr<tags::TagEngine> engine;
  std::unique_ptr<audit::AuditStore> store;
  Json cfg;
  app::AppState state;
};

TEST_F(OverviewRoutes, EighteenLinesAndAFailingOneStaysAlone) {
  Prefetched pre;
  pre.audit_failure = "banco de auditoria ilegível";
  const Json o = overview(state, pre);
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"services", "redundancy", "alerts"}));
  const Json& lines = o["services"];
  ASSERT_EQ(lines.size(), 18u);
  std::vector<std::string> order;
  for (const auto& l : lines) {
    order.push_back(l["key"].get<std::string>());
    EXPECT_EQ(keys_of(l), (std::vector<std::string>{"key", "name", "page", "icon", "group", "status", "detail"}));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"tags", "alarm_status", "alarm_history", "tag_history", "scripts",
                                             "redundancy", "users", "audit", "vantbuffer", "backup", "transfer",
                                             "devices", "opcua_server", "modbus_server", "modbus_slave", "databases",
                                             "email", "vantlink"}));
  EXPECT_EQ(lines[0]["detail"], "2 tags · todas Good");
  EXPECT_EQ(lines[6]["name"], "Security");
  EXPECT_EQ(lines[6]["status"], "ok");
  EXPECT_EQ(lines[7]["status"], "error");
  EXPECT_EQ(lines[7]["detail"], "erro ao ler a situação: banco de auditoria ilegível");
  EXPECT_EQ(lines[5]["detail"], "não configurada");
  EXPECT_EQ(lines[11]["detail"], "não disponível");  // no device registry
  EXPECT_EQ(lines[15]["name"], "Database");
  EXPECT_EQ(o["redundancy"].dump(),
            R"({"role":"off","role_label":"Desligada","active":true,"status":"off",)"
            R"("status_label":"Redundância desligada","peer":{"name":"","connected":false,"active":false,)"
            R"("latency_ms":null,"last_seen_s":null},"in_sync":null,"sync":"","standby":"",)"
            R"("witness":{"configured":false,"ok":false},"last_switch":null})");
}

TEST_F(OverviewRoutes, DevicesAndTransfersFromTheRegistryFolder) {
  dir.write("data/devices.json", R"([{"name": "A", "driver": "simulator", "enabled": false, "variables": []},
                                      {"name": "B", "driver": "simulator", "variables": []}])");
  drivers::DeviceManager devices(dir / "data/devices.json", drivers::fakes::standard_kinds());
  devices.load();
  state.devices = &devices;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  dir.write("data/transfer/historico.json", R"([{"t": 86400000, "op": "import"}])");
  const Json lines = services(state);
  EXPECT_EQ(lines[10]["detail"], "última importação 02/01 00:00");
  // The disabled device is left out; the other has not connected yet.
  EXPECT_EQ(lines[11]["status"], "ok");
  EXPECT_EQ(lines[11]["detail"], "0 de 1 device comunicando");
}

TEST_F(OverviewRoutes, RoutesAnswerTheOverviewAndTheSystemRecord) {
  cfg["auth_enabled"] = false;
  auth::AuthManager open(dir / "data/open_users.json", false, 8, dir / "data/open_roles.json");
  state.auth = &open;
  auto app = std::make_shared<http::Application>();
  api::install_security(*app, state);
  app->router().include(api::tags_router(state));
  auto get = [&](const char* target) {
    http::Request req;
    req.set_method("GET");
    EXPECT_TRUE(req.set_target(target));
    req.set_client("127.0.0.1", 50000);
    http::Response res = test::run_co(app->handle(req));
    EXPECT_EQ(res.status(), 200) << res.body();
    return json::parse(res.body());
  };
  const Json o = get("/api/overview");
  ASSERT_EQ(o["services"].size(), 18u);
  // The audit figures were read (off the loop): the line is not an error.
  EXPECT_EQ(o["services"][7]["status"], "ok") << o["services"][7].dump();
  EXPECT_EQ(o["services"][6]["detail"], "login desligado");

  const Json s = get("/api/system");
  EXPECT_EQ(keys_of(s),
            (std::vector<std::string>{"versao", "uptime_s", "pid", "hostname", "os", "arch", "python", "local_time",
                                      "timezone", "process_started", "cpu_count", "nics",
                                      perf::system_info::METRICS_KEY, "disk", "memory", "cpu", "boot_time"}));
  EXPECT_EQ(s["versao"], "1.1.0");
  EXPECT_EQ(s["pid"], static_cast<std::int64_t>(::getpid()));
  EXPECT_EQ(s[perf::system_info::METRICS_KEY], true);
  EXPECT_EQ(keys_of(s["memory"]), (std::vector<std::string>{"total", "used", "percent", "server_rss"}));
  EXPECT_EQ(keys_of(s["cpu"]), (std::vector<std::string>{"percent", "server_percent", "server_threads"}));
  EXPECT_EQ(keys_of(s["disk"]), (std::vector<std::string>{"path", "total", "free", "used"}));
  // A key of the record named like one of the first two takes its place.
  const Json merged = api::rest_detail::system_record(state, Json{{"pid", 1}, {"versao", "x"}});
  EXPECT_EQ(merged.dump().substr(0, 16), R"({"versao":"x","u)");
}

}  // namespace
}  // namespace ox::admin::overview
