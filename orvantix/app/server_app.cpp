#include "orvantix/app/server_app.hpp"

#include <sys/stat.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "orvantix/api/audit/audit_api.hpp"
#include "orvantix/api/auth/auth_api.hpp"
#include "orvantix/api/devices/devices.hpp"
#include "orvantix/api/logs.hpp"
#include "orvantix/api/rest/rest.hpp"
#include "orvantix/api/udt_api.hpp"
#include "orvantix/api/ws.hpp"
#include "orvantix/api/security.hpp"
#include "orvantix/app/middleware.hpp"
#include "orvantix/app/services.hpp"
#include "orvantix/async/blocking.hpp"
#include "orvantix/audit/audit.hpp"
#include "drivers/manager.hpp"
#include "drivers/ethernetip/kinds.hpp"
#include "drivers/melsec/kinds.hpp"
#include "drivers/modbus/kinds.hpp"
#include "drivers/mqtt/kinds.hpp"
#include "drivers/s7/kinds.hpp"
#include "drivers/simulator/kinds.hpp"
#include "orvantix/devices/device_io.hpp"
#include "orvantix/async/errors.hpp"
#include "orvantix/async/task.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/config/config.hpp"
#include "orvantix/realtime/edit_presence.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/scripting/gc_tuning.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/https/manager.hpp"
#include "orvantix/local/local_store.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/logging/setup.hpp"
#include "orvantix/logging/logstore.hpp"
#include "orvantix/config/migrations/migrations.hpp"
#include "orvantix/realtime/page_presence.hpp"
#include "orvantix/perf/perf.hpp"
#include "orvantix/platform/memory.hpp"
#include "orvantix/realtime/audit_sink.hpp"
#include "orvantix/realtime/hub.hpp"
#include "orvantix/system_tags/metrics.hpp"
#include "orvantix/system_tags/system_tags.hpp"
#include "orvantix/scripting/runtime_info.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/perf/system_info.hpp"
#include "orvantix/tags/collections.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/save.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/base/version.hpp"

namespace ox::app {

namespace fs = std::filesystem;

namespace {

log::Logger& app_log() { return log::get("orvantix"); }

// A path setting; missing or empty counts as `fallback`, never as the
// installation root.
fs::path path_of(const Json& cfg, std::string_view key, std::string_view fallback) {
  return config::resolve(config::setting_text(cfg, key, fallback));
}

std::optional<fs::path> optional_path(const Json& cfg, std::string_view key) {
  std::string text = config::setting_text(cfg, key, "");
  if (text.empty()) return std::nullopt;
  return config::resolve(text);
}

// Truth value as the configuration file means it: false, 0, null and the
// empty text are off.
bool truth(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

double number_setting(const Json& cfg, const char* key, double fallback) {
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return fallback;
  if (it->is_number() && !it->is_boolean()) return it->get<double>();
  if (it->is_string()) {
    if (auto v = text::parse_float(it->get<std::string>())) return *v;
  }
  throw Error("bad_value", fmt::format("configuração: '{}' não é um número", key));
}

// A page file of the installation, sent as it is. One that is missing is a
// broken installation, not a missing resource.
http::Handler installed_page(fs::path file) {
  return [file = std::move(file)](http::Request&) -> asio::awaitable<http::Response> {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      throw Error("internal", "página ausente da instalação: " + file.filename().string());
    }
    co_return http::Response::file(file);
  };
}

}  // namespace

// The driver families this server builds. Each protocol registers its own
// kinds; a new protocol adds its call here.
drivers::DriverKinds device_kinds() {
  drivers::DriverKinds kinds;
  drivers::simulator::register_kinds(kinds);
  drivers::modbus::register_kinds(kinds);
  drivers::ethernetip::register_kinds(kinds);
  drivers::s7::register_kinds(kinds);
  drivers::melsec::register_kinds(kinds);
  drivers::mqtt::register_kinds(kinds);
  return kinds;
}


// Owned parts first; the tasks last, so nothing they reach is gone before
// they are.
struct ServerApp::Services {
  std::unique_ptr<WorkerPool> workers;
  std::unique_ptr<drivers::DeviceManager> devices;
  std::unique_ptr<tags::TagEngine> engine;
  std::unique_ptr<tags::TagsSaver> tags_saver;
  std::unique_ptr<log::logstore::LogStore> logstore;
  std::unique_ptr<audit::AuditStore> audit;
  std::unique_ptr<realtime::RealtimeHub> hub;
  std::unique_ptr<auth::AuthManager> auth;
  std::unique_ptr<https::HttpsManager> https;
  std::unique_ptr<local::LocalStore> local;
  std::unique_ptr<realtime::PagePresence> page_presence;
  std::unique_ptr<realtime::EditPresence> edit_presence;
  // Reads every service above; built after them, gone before them.
  std::unique_ptr<system_tags::SystemTags> system_tags;
  // The services that only the assembly makes services of.
  std::unique_ptr<SessionKeeper> sessions;
  std::unique_ptr<ThreadedService> logstore_service;
  std::unique_ptr<ThreadedService> audit_service;
  std::unique_ptr<BackgroundLoops> background;

  bool started = false;
  bool stopped = false;
};

ServerApp::ServerApp(Json& config, Json tag_defs, Executor loop)
    : config_(config), loop_(std::move(loop)), services_(std::make_unique<Services>()) {
  build(std::move(tag_defs));
}

ServerApp::~ServerApp() = default;

void ServerApp::build(Json tag_defs) {
  Services& s = *services_;
  const Json& cfg = config_;
  if (!tag_defs.is_array()) tag_defs = Json::array();

  // The data of older versions is brought up to date before any service
  // reads it.
  config::migrations::MigrationResult migrated = config::migrations::run_migrations(config_, tag_defs);

  // The start time and processor baselines of the system information.
  perf::system_info::initialise(scripting::runtime_version());

  s.workers = std::make_unique<WorkerPool>("orvantix-work", 4);
  fs::path local_dir = path_of(cfg, "local_data_dir", "data");

  fs::path devices_file = path_of(cfg, "devices_file", "data/devices.json");
  s.devices = std::make_unique<drivers::DeviceManager>(devices_file, device_kinds());
  s.devices->load();

  // The tag engine and its memory values, then the definitions.
  auto sc = cfg.find("scan_classes");
  if (sc == cfg.end()) throw Error("bad_value", "configuração: falta 'scan_classes'");
  auto collections = std::make_shared<tags::TagCollections>(
      path_of(cfg, "tag_collections_file", "data/tag_collections.json"));
  collections->load();
  s.engine = std::make_unique<tags::TagEngine>(*sc, collections);
  s.engine->memory_file = local_dir / "memory_values.json";
  config::migrations::finish_migrations(migrated, config_, s.engine->scan_classes);
  // Drivers talk to the plant only while this server is not on standby.
  tags::TagEngine* engine = s.engine.get();
  s.devices->set_active([engine] { return !engine->standby.has_value(); });
  // Device tags find their variables: the device variables are built first.
  devices::attach_devices(*s.engine, *s.devices);
  s.engine->load(tag_defs);
  s.tags_saver = std::make_unique<tags::TagsSaver>(config_, *s.engine);

  s.logstore = std::make_unique<log::logstore::LogStore>(path_of(cfg, "logs_dir", "data/logs"),
                                                    path_of(cfg, "logs_file", "data/logs.json"));
  // This server has no alarm engine yet: the hub answers alarm requests
  // with empty lists.
  auto batch_ms = static_cast<std::int64_t>(number_setting(cfg, "batch_ms", 100));
  s.hub = std::make_unique<realtime::RealtimeHub>(loop_, *s.engine, batch_ms, nullptr);
  // WebSocket writes take the same road as the tag API's (device tags too).
  s.hub->writer = [engine](Json ref, Json value) { return engine->write_async(std::move(ref), std::move(value)); };

  fs::path buffers = path_of(cfg, "vantbuffer_dir", "data/vantbuffer");
  s.audit = std::make_unique<audit::AuditStore>(path_of(cfg, "audit_dir", "data/audit"),
                                                path_of(cfg, "audit_file", "data/audit.json"),
                                                audit::ConnectionLookup{}, buffers / "audit");

  bool enabled = true;
  if (auto it = cfg.find("auth_enabled"); it != cfg.end()) enabled = truth(*it);
  double hours = number_setting(cfg, "session_hours", 8.0);
  s.auth = std::make_unique<auth::AuthManager>(path_of(cfg, "users_file", "data/users.json"), enabled, hours,
                                               path_of(cfg, "roles_file", "data/roles.json"),
                                               optional_path(cfg, "security_file"), optional_path(cfg, "ldap_file"));

  // The application and its innermost layers.
  application_ = std::make_shared<http::Application>("Orvantix Server", std::string(VERSION));
  http::Application& app = *application_;
  add_api_docs(app);
  add_big_json_gzip(app, *s.workers);
  app.set_body_pool(s.workers.get());
  add_perf_label(app);
  add_no_stale_frontend(app);

  // The state, in its order.
  state_.engine = s.engine.get();
  state_.logstore = s.logstore.get();
  state_.audit = s.audit.get();
  state_.devices = s.devices.get();
  state_.hub = s.hub.get();
  s.hub->audit = realtime::audit_sink(*s.audit);
  state_.config = &config_;
  if (auto it = cfg.find("http_port"); it != cfg.end() && it->is_number_integer()) {
    state_.running_port = it->get<int>();
  }
  state_.auth = s.auth.get();
  state_.workers = s.workers.get();
  state_.tags_saver = s.tags_saver.get();

  // The [System] tags, built after every service whose figures they show.
  system_tags::Sources sys;
  sys.devices = s.devices.get();
  sys.hub = s.hub.get();
  sys.audit = s.audit.get();
  sys.logstore = s.logstore.get();
  sys.auth = s.auth.get();
  sys.workers = s.workers.get();
  sys.metrics = system_tags::open_process_metrics();
  s.system_tags = std::make_unique<system_tags::SystemTags>(*s.engine, std::move(sys));
  add_services();

  // This server has no redundancy service: the guard lets every request pass.
  add_redundancy_guard(app, {});

  s.https = std::make_unique<https::HttpsManager>(devices_file.parent_path() / "pki" / "https",
                                           [this] { return server_name(); });
  state_.https = s.https.get();

  add_setup_redirect(app, state_);
  add_https_guard(app, state_);
  app.use(api::audit_middleware(state_));
  s.edit_presence = realtime::install(app, state_);
  state_.restart_hook = nullptr;

  api::install_security(app, state_);
  app.set_lifespan([this]() -> asio::awaitable<void> { co_await start(); },
                   [this]() -> asio::awaitable<void> { co_await stop(); });

  // Routers, in their order.
  app.router().include(api::auth_router(state_));
  app.router().include(api::tags_router(state_));
  app.router().include(api::udts_router(state_));
  app.router().include(api::devices_router(state_));
  log::logstore::LogStore* store = s.logstore.get();
  app.router().include(api::logs_router([store] { return store; }, *s.workers));
  api::add_audit_routes(app.router(), state_);
  realtime::add_presence_route(app.router(), state_);
  api::add_ws_routes(app.router(), state_);

  add_pages();
}

void ServerApp::add_pages() {
  http::Router& r = application_->router();
  fs::path root = config::ROOT_DIR();
  fs::path web = root / "orvantix" / "web";
  fs::path studio = root / "studio";
  fs::path view = root / "view";
  r.get("/ack/{token}", installed_page(web / "ack.html")).hidden();
  r.get("/login", installed_page(web / "login.html")).hidden();
  r.get("/studio", [studio](http::Request&) -> asio::awaitable<http::Response> {
     co_return http::Response::html(studio_index(studio));
   }).hidden();
  r.get("/view", installed_page(view / "index.html")).hidden();
  r.get("/report/{project}/{path:path}", installed_page(view / "report.html")).hidden();
  r.get("/view/{project}/{view:path}", installed_page(view / "index.html")).hidden();
  r.get("/view/{project}", installed_page(view / "index.html")).hidden();
  std::error_code ec;
  if (!fs::is_directory(studio, ec)) throw Error("not_found", "pasta do Studio ausente: " + studio.string());
  r.mount_static("/studio-files", studio);
}

std::string studio_index(const fs::path& studio_dir) {
  std::string html = files::read_bytes(studio_dir / "index.html");
  for (const char* name : {"studio.css", "studio.js"}) {
    struct stat st {};
    fs::path file = studio_dir / name;
    if (::stat(file.c_str(), &st) != 0) throw Error("not_found", std::string("arquivo do Studio ausente: ") + name);
    long long secs = static_cast<long long>(st.st_mtime);
    std::string from = std::string("/studio-files/") + name + "\"";
    std::string to = std::string("/studio-files/") + name + "?v=" + std::to_string(secs) + "\"";
    for (std::size_t pos = 0; (pos = html.find(from, pos)) != std::string::npos; pos += to.size()) {
      html.replace(pos, from.size(), to);
    }
  }
  return html;
}

std::string ServerApp::server_name() const {
  try {
    if (state_.local == nullptr) return {};
    return state_.local->name();
  } catch (const std::exception&) {
    return {};
  }
}

void ServerApp::request_restart() {
  if (!state_.restart_hook) {
    app_log().warning("reinício pedido, mas este Server não foi iniciado pelo orvantix: reinicie à mão");
    return;
  }
  state_.restart_hook();
}

int ServerApp::port() const {
  if (state_.running_port && *state_.running_port != 0) return *state_.running_port;
  if (auto it = config_.find("http_port"); it != config_.end() && it->is_number_integer() && it->get<int>() != 0) {
    return it->get<int>();
  }
  return 8090;
}

std::string ServerApp::base_url() const {
  std::string host = local::host_name();
  if (state_.https != nullptr && state_.https->active()) return state_.https->https_base(host);
  return "http://" + host + ":" + std::to_string(port());
}

// ----------------------------------------------------------------- start and stop

// One step of the start or stop sequence: its name for the log, the CPU
// label it runs under (empty: none) and its work.
struct ServerApp::Step {
  const char* name;
  const char* label;
  std::function<asio::awaitable<void>()> run;
};

namespace {

// The step, and every task it starts on its executor, counts under its
// label for the whole of its work, not only until its first suspension.
asio::awaitable<void> run_labelled(const ServerApp::Step& step) {
  if (*step.label == '\0') {
    co_await step.run();
    co_return;
  }
  co_await perf::with_label(step.label, step.run());
}

}  // namespace

void ServerApp::add_services() {
  Services& s = *services_;
  WorkerPool& pool = *s.workers;
  s.sessions = std::make_unique<SessionKeeper>(*s.auth, pool);
  log::logstore::LogStore* logstore = s.logstore.get();
  s.logstore_service = std::make_unique<ThreadedService>(
      "registro de logs", pool, [logstore] { logstore->start(); }, nullptr, [logstore] { logstore->stop(); });
  audit::AuditStore* audit = s.audit.get();
  s.audit_service = std::make_unique<ThreadedService>(
      "auditoria", pool,
      [audit] {
        audit->start();
        audit->record(audit::Event{.kind = "server", .detail = "Server ligado (versão " + std::string(VERSION) + ")"});
      },
      [audit] { audit->record(audit::Event{.kind = "server", .detail = "Server desligado"}); },
      [audit] {
        audit->stop();
        audit->close();
      });
  s.background = std::make_unique<BackgroundLoops>("tarefas de fundo");
  tags::TagEngine* engine = s.engine.get();
  WorkerPool* workers = s.workers.get();
  s.background->add("gc:freeze", [engine, workers] {
    std::function<scripting::gc_tuning::Signature()> signature = [engine] {
      return scripting::gc_tuning::Signature{engine->tags_by_id().version(), 0, engine->tags_by_id().size()};
    };
    return scripting::gc_tuning::keep_frozen(std::move(signature), *workers);
  });
  // Large passes (saves of every definition, exports, batch edits) free
  // their trees, but the allocator keeps the pages; an idle server should
  // shrink back to what it holds. The trim takes the allocator's locks for
  // a moment, so it runs on a worker.
  s.background->add("heap:trim", [workers]() -> asio::awaitable<void> {
    for (;;) {
      co_await sleep_for(std::chrono::seconds(10));
      co_await run_blocking(*workers, [] { platform::return_free_memory(); });
    }
  });
  for (const ServiceStep& step : service_steps()) state_.services.push_back(step.service);
}

// The services in their start order, each with the CPU label its start
// runs under.
std::vector<ServerApp::ServiceStep> ServerApp::service_steps() {
  Services& s = *services_;
  return {{s.sessions.get(), ""},
          {s.logstore_service.get(), ""},
          {s.audit_service.get(), ""},
          {s.devices.get(), "devices"},
          {s.engine.get(), "tags"},
          {s.hub.get(), "other"},
          {s.system_tags.get(), "system_tags"},
          {s.background.get(), ""}};
}

std::vector<ServerApp::Step> ServerApp::start_steps() {
  std::vector<Step> steps;
  for (const ServiceStep& step : service_steps()) {
    Service* svc = step.service;
    steps.push_back({svc->service_name().c_str(), step.label, [svc] { return svc->start(); }});
  }
  return steps;
}

// The stop order: the background work first, then the open sessions are
// saved while everything else still runs, then the reverse of the start.
std::vector<ServerApp::Step> ServerApp::stop_steps() {
  Services& s = *services_;
  std::vector<Step> steps;
  for (Service* svc : std::initializer_list<Service*>{s.background.get(), s.sessions.get(), s.hub.get(),
                                                      s.system_tags.get(), s.engine.get(),
                                                      s.devices.get(), s.audit_service.get(), s.logstore_service.get()})
    steps.push_back({svc->service_name().c_str(), "", [svc] { return svc->stop(); }});
  return steps;
}

asio::awaitable<void> ServerApp::start() {
  Services& s = *services_;
  s.started = true;
  std::exception_ptr failure;
  for (const Step& step : start_steps()) {
    app_log().debug("partida: {}", step.name);
    try {
      co_await run_labelled(step);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) break;
  }
  if (!failure) {
    // The definitions files parsed at start-up are freed by now.
    platform::return_free_memory();
    co_return;
  }
  {
    // What started must stop again, so the log store keeps the lines that
    // explain the failure.
    app_log().error("a partida dos serviços falhou: parando o que já começou");
    co_await stop();
    std::rethrow_exception(failure);
  }
}

asio::awaitable<void> ServerApp::stop() {
  Services& s = *services_;
  if (!s.started || s.stopped) co_return;
  s.stopped = true;
  // One failing step never skips the later ones: the values, queues and
  // states that they save are never lost to an earlier failure. A service
  // never started has nothing to stop.
  for (const Step& step : stop_steps()) {
    app_log().debug("parada: {}", step.name);
    std::exception_ptr failure;
    try {
      co_await step.run();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) app_log().log(log::ERROR, fmt::format("parada: falha em {}", step.name), describe(failure));
  }
}

// ----------------------------------------------------------------- factory

void ServerApp::finish() {
  Services& s = *services_;
  fs::path local_dir = path_of(config_, "local_data_dir", "data");
  s.local = std::make_unique<local::LocalStore>(local_dir);
  state_.local = s.local.get();
  s.page_presence = std::make_unique<realtime::PagePresence>(local_dir / "page_seen.json");
  state_.page_presence = s.page_presence.get();
  add_page_seen(*application_, state_);
  http::Router& r = application_->router();
  fs::path web = config::ROOT_DIR() / "orvantix" / "web";
  r.get("/", installed_page(web / "index.html")).hidden();
  fs::path shared = config::ROOT_DIR() / "shared";
  std::error_code ec;
  if (!fs::is_directory(shared, ec)) throw Error("not_found", "pasta shared ausente: " + shared.string());
  r.mount_static("/shared", shared);
}

std::unique_ptr<ServerApp> create_app(Json& config, Json tag_defs, Executor loop) {
  log::attach_memory_handler();
  log::logstore::attach_db_handler();
  auto app = std::make_unique<ServerApp>(config, std::move(tag_defs), std::move(loop));
  app->finish();
  return app;
}

}  // namespace ox::app
