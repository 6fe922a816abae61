#include "orvantix/startup/server_main.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "orvantix/app/server_app.hpp"
#include "orvantix/async/loop_run.hpp"
#include "orvantix/backup/restore.hpp"
#include "orvantix/startup/cli.hpp"
#include "orvantix/config/config.hpp"
#include "orvantix/perf/disk_watch.hpp"
#include "orvantix/config/factory_reset.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/server.hpp"
#include "orvantix/https/manager.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/logging/setup.hpp"
#include "orvantix/logging/logstore.hpp"
#include "orvantix/realtime/page_presence.hpp"
#include "orvantix/platform/browser.hpp"
#include "orvantix/config/safe_files.hpp"
#include "orvantix/startup/server_runner.hpp"
#include "orvantix/base/version.hpp"
#include "orvantix/startup/winproc.hpp"

namespace ox::startup::server_main {

namespace fs = std::filesystem;

namespace {

// A path setting; an empty or missing value counts as `fallback`.
fs::path path_setting(const Json& cfg, const char* key, const char* fallback) {
  return config::resolve(config::setting_text(cfg, key, fallback));
}

Json reload(const std::optional<std::string>& config_arg) {
  return config::load_config(config_arg && !config_arg->empty() ? fs::path(*config_arg) : fs::path());
}

// The one-shot browser timer: waits WAIT_S on a thread of its own and opens
// the start page unless a server page called in the meantime. Stops early
// when the server ends.
class BrowserTimer {
 public:
  BrowserTimer(const realtime::PagePresence& presence, std::string url)
      : thread_([this, &presence, url = std::move(url)](std::stop_token stop) {
          std::unique_lock lock(mu_);
          bool stopped = cv_.wait_for(lock, stop, std::chrono::duration<double>(realtime::WAIT_S),
                                      [] { return false; });
          if (stopped || stop.stop_requested()) return;
          if (presence.seen() == 0.0) platform::open_in_browser(url + "/");
        }) {}

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

// However main is left, the services stop (a no-op when the server's own
// stop ran) and the loop finishes its queued work while they still exist;
// only then are they destroyed, and the loop after them.
class StopBeforeDestroy {
 public:
  StopBeforeDestroy(boost::asio::io_context& loop, std::unique_ptr<app::ServerApp>& server)
      : loop_(loop), server_(server) {}
  ~StopBeforeDestroy() {
    try {
      if (server_) run_to_end(loop_, server_->stop(), DRAIN_LIMIT);
    } catch (const std::exception& e) {
      log::get("orvantix").exception(e, "erro ao parar os serviços");
    }
  }
  StopBeforeDestroy(const StopBeforeDestroy&) = delete;
  StopBeforeDestroy& operator=(const StopBeforeDestroy&) = delete;

 private:
  static constexpr std::chrono::seconds DRAIN_LIMIT{5};
  boost::asio::io_context& loop_;
  std::unique_ptr<app::ServerApp>& server_;
};

}  // namespace

int main(const std::vector<std::string>& args) {
  // 1. Command line.
  startup::cli::ParseResult parsed = startup::cli::parse(args);
  if (parsed.exit_code) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return *parsed.exit_code;
  }
  const startup::cli::Options& opt = parsed.options;

  // 2-4. Configuration: checked before anything reads it, then loaded.
  fs::path cfg_path = opt.config && !opt.config->empty()
                          ? fs::absolute(*opt.config)
                          : config::ROOT_DIR() / "config" / "server.json";
  auto damaged = config::safe_files::check_config(cfg_path, config::ROOT_DIR());
  Json cfg = reload(opt.config);

  // 5-8. Logging, process priority, log store, free-space watch.
  log::setup_logging(config::setting_text(cfg, "log_level", "INFO"), config::ROOT_DIR());
  auto& log = log::get("orvantix");
  startup::winproc::prefer_performance();
  perf::disk_watch::configure(path_setting(cfg, "local_data_dir", "data"));

  // 9. A damaged configuration is reported once logging is up.
  if (damaged) {
    log.error("ARQUIVO ESTRAGADO: {} – guardado como {}; {}", damaged->file, damaged->moved_to,
              damaged->restored ? "voltou a última cópia boa"
                                : "sem cópia boa: subiu com a configuração padrão");
  }

  // 10-13. Restore trial, factory reset, pending restore.
  fs::path backup_dir = path_setting(cfg, "backup_dir", "backup");
  if (backup::revert_failed(backup_dir)) cfg = reload(opt.config);
  if (config::factory_reset::apply_pending(cfg, config::resolve)) cfg = reload(opt.config);
  if (auto restored = backup::apply_pending(cfg, config::resolve, backup_dir)) {
    const Json& r = *restored;
    bool ok = r.value("ok", false);
    if (ok && r.value("sync", false)) {
      log.warning("configuração do principal aplicada (redundância)");
      cfg = reload(opt.config);
    } else if (ok) {
      std::string parts;
      if (auto p = r.find("parts"); p != r.end() && p->is_array()) {
        for (const auto& part : *p) {
          if (!parts.empty()) parts += ", ";
          parts += part.is_string() ? part.get<std::string>() : part.dump();
        }
      }
      log.warning("backup {} restaurado (partes: {})", r.value("file", std::string()), parts);
      cfg = reload(opt.config);
    } else {
      log.error("restore NÃO aplicado (nada foi trocado): {}", r.value("error", std::string()));
    }
  }

  // 14-16. Port.
  if (opt.port && *opt.port != 0) cfg["http_port"] = *opt.port;
  log.info("Orvantix Server {} iniciando (config: {})", VERSION,
           cfg.value("_path", std::string()));
  int port = cfg.value("http_port", 8090);
  std::string bind = config::setting_text(cfg, "bind", "0.0.0.0");

  // 17-18. The port must be free; with --reinicio the previous process gets
  // about 30 s to let it go.
  if (opt.reinicio) {
    for (int i = 0; i < PORT_WAIT_TRIES; ++i) {
      if (!port_in_use(bind, port)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(PORT_WAIT_PAUSE_MS));
    }
  }
  if (port_in_use(bind, port)) {
    log.error(
        "A porta {} já está em uso por outro programa. Feche esse programa ou altere "
        "'http_port' em config/server.json.",
        port);
    return 1;
  }

  // 19-21. Data files repaired, then the application built while a restore
  // on trial is marked as loading.
  config::safe_files::check_data(cfg, config::resolve, config::ROOT_DIR());
  bool trial = backup::mark_loading(backup_dir);
  // The event loop exists before the services: they are built with it.
  boost::asio::io_context loop(1);
  std::unique_ptr<app::ServerApp> server;
  StopBeforeDestroy stop_before_destroy(loop, server);
  try {
    Json tag_defs = config::load_tag_defs(cfg);
    server = app::create_app(cfg, std::move(tag_defs), loop.get_executor());
  } catch (const std::exception& e) {
    if (!trial) throw;
    log.exception(e, "o Server não subiu depois do restore: voltando ao estado anterior");
    return RESTART_CODE;
  }

  // 23-26. Good copies, the main server and the HTTPS listener.
  config::safe_files::SnapshotThread snapshot(cfg, config::resolve, config::ROOT_DIR());
  std::string url = "http://localhost:" + std::to_string(port);
  http::ServerConfig server_cfg;
  server_cfg.app = server->application();
  server_cfg.host = bind;
  server_cfg.port = port;
  server_cfg.log_level = "warning";
  MainServer main_server(loop.get_executor(), server_cfg);
  https::HttpsManager& https = *server->state().https;
  ExtraServer* extra = https_server(server->application(), https, cfg, main_server, log);
  if (extra) {
    url = https.https_base("localhost");
    log.info("Acesse {} (HTTPS) ou http://localhost:{}", url, port);
  } else {
    log.info("Acesse {}", url);
  }

  // 27. Browser.
  const realtime::PagePresence& presence = *server->state().page_presence;
  std::unique_ptr<BrowserTimer> browser;
  if (opt.open) {
    if (presence.tab_was_open()) {
      log.info("Página do Server já aberta no navegador: não abre outra aba");
    } else {
      browser = std::make_unique<BrowserTimer>(presence, url);
    }
  }

  // 28-30. Restart hook and start notification.
  std::atomic<bool> restart{false};
  server->state().restart_hook = [&] {
    log.warning("reiniciando o Orvantix Server...");
    restart = true;
    main_server.set_should_exit(true);
    if (extra) extra->set_should_exit(true);
  };
  bool came_up = false;
  main_server.on_started = [&] {
    came_up = true;
    backup::confirm_started(backup_dir);
    snapshot.start();
  };
  quiet_stop();

  // 31-33. Serve until stopped; the way the run ended decides the status.
  int status = 0;
  try {
    main_server.run(loop);
  } catch (const http::ServerExit& e) {
    status = e.code();
  }
  browser.reset();
  if (status != 0) return status;
  log.info("Orvantix Server parado");
  snapshot.stop();
  if (restart) return RESTART_CODE;
  if (backup::in_trial(backup_dir)) return RESTART_CODE;
  // A start that failed is not a normal stop: the launcher must see it.
  if (!came_up && !main_server.should_exit()) {
    log.error("o Server não subiu: a partida dos serviços falhou");
    return 1;
  }
  return 0;
}

}  // namespace ox::startup::server_main
