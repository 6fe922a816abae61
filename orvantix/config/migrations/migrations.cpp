#include "orvantix/config/migrations/migrations.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "orvantix/base/error.hpp"
#include "orvantix/config/migrations/internal.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/base/text.hpp"

namespace fs = std::filesystem;

namespace ox::config::migrations {

namespace detail {

std::string py_str(const Json& v) { return json::py_str(v); }

std::string text_or(const Json& v, std::string_view fallback) {
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  return std::string(fallback);
}

void copy_with_times(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0)
    throw fs::filesystem_error("não foi possível ler", from,
                               std::error_code(errno, std::system_category()));
  files::WriteOptions opt;
  opt.mode = static_cast<fs::perms>(st.st_mode & 07777);
  opt.mtime = st.st_mtim;
  files::atomic_write_bytes(to, files::read_bytes(from), opt);
}

bool something_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::vector<fs::path> json_files_below(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".json") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace detail

using detail::logger;

namespace {

// A configured path that the defaults always hold: no fallback, a missing
// entry is a broken configuration.
fs::path required_path(const Json& config, std::string_view key, const config::Resolve& resolve) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_string())
    throw Error("bad_value", fmt::format("configuração sem {}", key));
  return resolve(it->get<std::string>());
}

fs::path path_or(const Json& config, std::string_view key, std::string_view fallback,
                 const config::Resolve& resolve) {
  return resolve(config::setting_text(config, key, fallback));
}

const std::string* mapped(const Json& v, const Renames* map) {
  if (!map || !v.is_string()) return nullptr;
  const auto& name = v.get_ref<const std::string&>();
  if (name.empty()) return nullptr;
  for (const auto& [from, to] : *map)
    if (from == name) return &to;
  return nullptr;
}

// `old_key` gives way to `new_key` (kept when already there); a `new_key`
// naming a renamed profile takes the new name.
bool carry(Json& obj, const char* old_key, const char* new_key, const Renames* map) {
  auto it = obj.find(old_key);
  if (it != obj.end()) {
    Json value = std::move(*it);
    obj.erase(old_key);
    if (!obj.contains(new_key)) {
      const std::string* to = mapped(value, map);
      obj[new_key] = to ? Json(*to) : std::move(value);
    }
    return true;
  }
  auto cur = obj.find(new_key);
  if (cur != obj.end()) {
    if (const std::string* to = mapped(*cur, map)) {
      *cur = *to;
      return true;
    }
  }
  return false;
}

std::string renames_repr(const Renames& renames) {
  std::string out = "{";
  for (std::size_t i = 0; i < renames.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("'{}': '{}'", renames[i].first, renames[i].second);
  }
  return out + "}";
}

}  // namespace

// --- shared file routines ------------------------------------------------------

Json read(const fs::path& path) { return json::parse(files::read_bytes(path)); }

void write(const fs::path& path, const Json& data) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  files::atomic_write_json(path, data);
}

fs::path retire(const fs::path& old, Clock::time_point now) {
  const fs::path folder = old.parent_path() / "backup";
  fs::create_directory(folder);
  const std::string stem = old.stem().string();
  const std::string ext = old.extension().string();
  fs::path dest = folder / (stem + "_antes_0.16" + ext);
  if (detail::something_at(dest))
    dest = folder / (stem + "_antes_0.16_" + files::local_time_text(now, "%Y%m%d_%H%M%S") + ext);
  fs::rename(old, dest);
  return dest;
}

// --- profile registries (0.16) ---------------------------------------------------

Renames migrate_registry(const fs::path& new_file, std::string_view old_name,
                         std::string_view new_default, const fs::path& data_dir,
                         Clock::time_point now, bool* migrated) {
  if (migrated) *migrated = false;
  Renames renames;
  const fs::path old = new_file.parent_path() / old_name;
  // The configured file is the only mark of a finished migration.
  if (fs::exists(new_file) || !fs::exists(old)) return renames;

  Json content;
  try {
    content = read(old);
  } catch (const std::exception& e) {
    logger().error("migração: não foi possível ler {}: {}", old.string(), e.what());
    return renames;
  }

  std::vector<std::string> names;
  if (content.is_array()) {
    for (const auto& entry : content) {
      if (!entry.is_object()) continue;
      auto it = entry.find("name");
      names.push_back(text::lower(it == entry.end() ? std::string() : detail::py_str(*it)));
    }
  }
  auto in_use = [&](const std::string& lowered) {
    return std::find(names.begin(), names.end(), lowered) != names.end();
  };

  if (content.is_array() && !new_default.empty()) {
    const std::string new_lower = text::lower(new_default);
    for (auto& entry : content) {
      if (!entry.is_object()) continue;
      auto it = entry.find("name");
      if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>() != OLD_DEFAULT)
        continue;
      // A registry that already has a profile of the new name (in any case)
      // keeps its old default under the old name; so does a second profile
      // "Orvantix", which would otherwise share the name with the first.
      if (in_use(new_lower)) continue;
      entry["name"] = std::string(new_default);
      names.push_back(new_lower);
      auto desc = entry.find("description");
      if (desc != entry.end() && desc->is_string()) {
        std::string d = desc->get<std::string>();
        d = detail::replace_all(std::move(d), "History Store padrão", "Tag History Profile padrão");
        d = detail::replace_all(std::move(d), "Alarm Store padrão", "Alarm History Profile padrão");
        *desc = std::move(d);
      }
      renames.emplace_back(std::string(OLD_DEFAULT), std::string(new_default));
      if (!data_dir.empty() && fs::is_directory(data_dir / OLD_DEFAULT)) {
        const fs::path from = data_dir / OLD_DEFAULT;
        const fs::path to = data_dir / new_default;
        if (!detail::something_at(to)) {
          fs::rename(from, to);
          logger().info("migração: pasta {} renomeada para {}", from.string(), new_default);
        } else {
          // The profile now reads the folder of its new name; what stays in
          // the old one is no longer shown anywhere, so say where it is.
          logger().warning(
              "migração: pasta {} não foi renomeada para {} porque {} já existe; os dados que "
              "ficaram nela não aparecem no perfil {}",
              from.string(), new_default, to.string(), new_default);
        }
      }
    }
  }

  write(new_file, content);
  retire(old, now);
  logger().info("migração: {} -> {}{}", old.filename().string(), new_file.filename().string(),
                renames.empty() ? std::string() : " (renomeadas: " + renames_repr(renames) + ")");
  if (migrated) *migrated = true;
  return renames;
}

// --- tag definitions (0.16) ------------------------------------------------------

bool migrate_tag_defs(Json& defs, const Renames* th, const Renames* ah) {
  if (!defs.is_array()) return false;
  bool changed = false;
  for (auto& tag : defs) {
    if (!tag.is_object()) continue;
    auto hist = tag.find("history");
    if (hist != tag.end() && hist->is_object())
      changed = carry(*hist, "store", "collection", th) || changed;
    auto alarms = tag.find("alarms");
    if (alarms != tag.end() && alarms->is_array()) {
      for (auto& alarm : *alarms) {
        if (!alarm.is_object()) continue;
        changed = carry(alarm, "store", "history_collection", ah) || changed;
        changed = carry(alarm, "status_store", "status_collection", nullptr) || changed;
      }
    }
  }
  return changed;
}

// --- scan class (0.20) -----------------------------------------------------------

bool migrate_scan_class_normal(Json& config, const config::Resolve& resolve) {
  auto sc = config.find("scan_classes");
  if (sc == config.end() || !sc->is_object() || !sc->contains("Padrao") || sc->contains("Normal"))
    return false;

  Json classes = Json::object();
  for (auto it = sc->begin(); it != sc->end(); ++it)
    classes[it.key() == "Padrao" ? std::string("Normal") : it.key()] = it.value();

  const fs::path devices_file = path_or(config, "devices_file", "data/devices.json", resolve);
  Json content;
  if (fs::exists(devices_file)) content = read(devices_file);
  int moved = 0;
  if (content.is_array()) {
    for (auto& dev : content) {
      if (!dev.is_object()) continue;
      auto vars = dev.find("variables");
      if (vars == dev.end() || !vars->is_array()) continue;
      for (auto& var : *vars) {
        if (!var.is_object()) continue;
        auto s = var.find("scan_class");
        if (s != var.end() && s->is_string() && s->get_ref<const std::string&>() == "Padrao") {
          *s = "Normal";
          ++moved;
        }
      }
    }
  }
  if (moved > 0) {
    const fs::path folder = devices_file.parent_path() / "backup";
    fs::create_directories(folder);
    detail::copy_with_times(devices_file, folder / "devices_antes_0.20.json");
    write(devices_file, content);
    logger().info("migração 0.20: {} variável(is) da scan class Padrao agora usam Normal", moved);
  }
  // The configuration changes only once the device file is done, so that a
  // failure there leaves both as they were.
  *sc = std::move(classes);
  logger().info("migração 0.20: scan class Padrao renomeada para Normal");
  return true;
}

// --- run order -------------------------------------------------------------------

bool migrate_all(const Json& config, Json& tag_defs, const config::Resolve& resolve,
                 Clock::time_point now) {
  bool registry_work = false, one = false;
  const Renames th = migrate_registry(
      required_path(config, "tag_history_collections_file", resolve), "history_stores.json",
      DEFAULT_TAG_HISTORY, path_or(config, "history_dir", "data/history", resolve), now, &one);
  registry_work = registry_work || one;
  const Renames ah = migrate_registry(
      required_path(config, "alarm_history_collections_file", resolve), "alarm_stores.json",
      DEFAULT_ALARM_STORE, path_or(config, "alarm_history_dir", "data/alarm_history", resolve), now,
      &one);
  registry_work = registry_work || one;
  migrate_registry(required_path(config, "alarm_status_collections_file", resolve),
                   "alarm_status_stores.json", {}, {}, now, &one);
  registry_work = registry_work || one;

  const fs::path tags_backup =
      path_or(config, "tags_file", "data/tags.json", resolve).parent_path() / "backup";
  migrate_projects(path_or(config, "projects_dir", "projects", resolve), &ah, tags_backup, now);

  bool changed = migrate_tag_defs(tag_defs, &th, &ah);
  auto classes = config.find("scan_classes");
  if (migrate_device_tags(tag_defs, path_or(config, "devices_file", "data/devices.json", resolve),
                          classes == config.end() ? nullptr : &*classes))
    changed = true;
  // Data that needed the older steps come from before tag collections too.
  if (migrate_tag_collections(tag_defs, config, resolve, now, registry_work || changed))
    changed = true;
  return changed;
}

MigrationResult run_migrations(Json& config, Json& tag_defs, const config::Resolve& resolve,
                               Clock::time_point now) {
  MigrationResult result;
  result.scan_renamed = migrate_scan_class_normal(config, resolve);
  result.tags_changed = migrate_all(config, tag_defs, resolve, now);
  if (result.tags_changed) {
    const fs::path tags_file = required_path(config, "tags_file", resolve);
    files::backup(tags_file, now);
    files::atomic_write_json(tags_file, tag_defs);
  }
  return result;
}

void finish_migrations(const MigrationResult& result, Json& config, const config::ScanClassList& scan_classes,
                       Clock::time_point now) {
  if (!result.scan_renamed || config::setting_text(config, "_path", "").empty()) return;
  try {
    config::save_config(config, scan_classes, now);
  } catch (const std::system_error& e) {
    log::get("orvantix").warning("não foi possível gravar a configuração: {}", e.what());
  }
}

}  // namespace ox::config::migrations
