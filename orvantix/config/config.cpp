#include "orvantix/config/config.hpp"

#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvantix/base/error.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/files/store.hpp"

namespace fs = std::filesystem;

namespace ox::config {

namespace {

std::mutex g_root_lock;
fs::path g_root_override;

fs::path root_from_executable() {
  static const fs::path root = program_dir().parent_path();
  return root;
}

Json make_defaults() {
  Json d = Json::object();
  d["bind"] = "0.0.0.0";
  d["http_port"] = 8090;
  d["batch_ms"] = 100;
  d["log_level"] = "INFO";
  d["tags_file"] = "data/tags.json";
  d["projects_dir"] = "projects";
  d["users_file"] = "data/users.json";
  d["roles_file"] = "data/roles.json";
  d["auth_enabled"] = true;
  d["session_hours"] = 8;
  Json sc = Json::object();
  sc["Rapida"] = 250;
  sc["Normal"] = 1000;
  sc["Lenta"] = 10000;
  d["scan_classes"] = std::move(sc);
  d["devices_file"] = "data/devices.json";
  d["tag_history_collections_file"] = "data/tag_history_collections.json";
  d["history_dir"] = "data/history";
  d["alarms_state_file"] = "data/alarms_state.json";
  d["alarm_history_collections_file"] = "data/alarm_history_collections.json";
  d["alarm_status_collections_file"] = "data/alarm_status_collections.json";
  d["alarm_history_dir"] = "data/alarm_history";
  d["notes_db"] = "data/notes/notes.db";
  d["trend_scenarios_dir"] = "data/trend_scenarios";
  d["library_dir"] = "data/library";
  d["tag_collections_file"] = "data/tag_collections.json";
  d["opcua_server_file"] = "data/opcua_server.json";
  d["modbus_server_file"] = "data/modbus_server.json";
  d["modbus_slave_file"] = "data/modbus_slave.json";
  d["databases_file"] = "data/databases.json";
  d["vantbuffer_dir"] = "data/vantbuffer";
  d["scripts_dir"] = "data/scripts";
  d["vantlink_file"] = "data/vantlink.json";
  d["backup_dir"] = "backup";
  d["backup_settings_file"] = "data/backup.json";
  d["local_data_dir"] = "data";
  return d;
}

bool is_config_key(std::string_view key) {
  for (auto k : CONFIG_KEYS) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace

fs::path program_dir() {
  static const fs::path dir = fs::canonical("/proc/self/exe").parent_path();
  return dir;
}

fs::path ROOT_DIR() {
  {
    std::lock_guard lk(g_root_lock);
    if (!g_root_override.empty()) return g_root_override;
  }
  return root_from_executable();
}

void set_root_dir(fs::path root) {
  if (!root.empty()) root = fs::absolute(root);
  std::lock_guard lk(g_root_lock);
  g_root_override = std::move(root);
}

const Json& DEFAULTS() {
  static const Json defaults = make_defaults();
  return defaults;
}

std::string setting_text(const Json& cfg, std::string_view key, std::string_view fallback) {
  if (cfg.is_object()) {
    auto it = cfg.find(key);
    if (it != cfg.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return std::string(fallback);
}

fs::path config_file(const Json& cfg) {
  std::string p = setting_text(cfg, "_path", "");
  if (p.empty()) return ROOT_DIR() / "config" / "server.json";
  return p;
}

Json load_config(const fs::path& path) {
  fs::path file = path.empty() ? ROOT_DIR() / "config" / "server.json" : path;
  // The copy is independent of DEFAULTS (nested tables included).
  Json cfg = DEFAULTS();
  std::error_code ec;
  if (fs::exists(file, ec)) {
    Json loaded = json::parse(files::read_bytes(file));
    if (!loaded.is_object())
      throw Error("bad_value",
                  fmt::format("configuração {}: o conteúdo não é um objeto JSON", file.string()));
    for (auto& [key, value] : loaded.items()) cfg[key] = std::move(value);
  } else if (ec) {
    throw fs::filesystem_error("não foi possível ler a configuração", file, ec);
  }
  cfg.erase("modules");
  cfg["_path"] = file.string();
  return cfg;
}

fs::path resolve(const fs::path& path) {
  if (path.is_absolute()) return path;
  return ROOT_DIR() / path;
}

Json load_tag_defs(const Json& cfg) {
  fs::path file = resolve(setting_text(cfg, "tags_file", "data/tags.json"));
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (ec) throw fs::filesystem_error("não foi possível ler as tags", file, ec);
    return Json::array();
  }
  return json::parse(files::read_bytes(file));
}

void save_config(Json& cfg, const ScanClassList& scan_classes,
                 std::chrono::system_clock::time_point now) {
  Json classes = Json::object();
  for (const auto& [name, ms] : scan_classes) classes[name] = ms;
  cfg["scan_classes"] = std::move(classes);

  const fs::path target = config_file(cfg);
  files::backup(target, now);

  // Every key of the record is written back, the usual ones first: a save
  // from the settings page must never drop a moved folder or file setting.
  Json out = Json::object();
  for (auto key : CONFIG_KEYS) {
    auto it = cfg.find(key);
    if (it != cfg.end()) out[std::string(key)] = *it;
  }
  for (const auto& [key, value] : cfg.items()) {
    if (key == "_path" || is_config_key(key)) continue;
    out[key] = value;
  }
  files::atomic_write_json(target, out);
  log::get("orvantix.store").info("configuração salva em {}", target.string());
}

}  // namespace ox::config
