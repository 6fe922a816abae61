#include "orvantix/config/factory_reset.hpp"

#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvantix/base/error.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/files/store.hpp"

namespace fs = std::filesystem;

namespace ox::config::factory_reset {

namespace {

log::Logger& logger() { return log::get("orvantix"); }

fs::path real(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

// Both already real: is `p` `root` or beneath it?
bool lexically_inside(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool is_path_key(std::string_view key) {
  return ends_with(key, "_file") || ends_with(key, "_dir") || ends_with(key, "_db");
}

// The files this process holds open (the log file among them): on Linux an
// open file that is unlinked keeps taking writes that nobody can read again.
std::vector<fs::path> open_files() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    fs::path target = fs::read_symlink(it->path(), lec);
    if (lec || !target.is_absolute()) continue;
    std::error_code sec;
    if (fs::is_regular_file(target, sec)) out.push_back(real(target));
  }
  return out;
}

bool holds_open_file(const fs::path& entry, const std::vector<fs::path>& open) {
  if (open.empty()) return false;
  // The entry's own place (a link is not followed).
  const fs::path place = real(entry.parent_path()) / entry.filename();
  for (const auto& f : open) {
    if (lexically_inside(f, place)) return true;
  }
  return false;
}

}  // namespace

fs::path mark_path(const Json& cfg) { return config::config_file(cfg).parent_path() / MARK; }

void request(const Json& cfg, std::string_view who, Clock::time_point now) {
  Json marker = Json::object();
  marker["by"] = std::string(who);
  marker["at"] = std::chrono::duration<double>(now.time_since_epoch()).count();
  // One line, ", " and ": " between items, no final line break.
  json::DumpOptions layout;
  layout.indent = -1;
  layout.item_separator = ", ";
  layout.key_separator = ": ";
  layout.final_newline = false;
  files::atomic_write_json(mark_path(cfg), marker, layout);
}

Protected Protected::current() {
  Protected p;
  p.program_dir = config::program_dir();
  if (const char* home = std::getenv("HOME"); home && *home) p.home = home;
  return p;
}

bool inside(const fs::path& p, const fs::path& root) {
  return lexically_inside(real(p), real(root));
}

void remove_item(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (fs::is_directory(st)) {
    std::error_code ignored;
    fs::remove_all(p, ignored);
    return;
  }
  if (!fs::exists(st) && !fs::is_symlink(st)) return;
  if (!fs::remove(p, ec) && ec) {
    logger().error("instalação de fábrica: não foi possível apagar {}: {}", p.string(),
                   ec.message());
  }
}

std::optional<Json> apply_pending(const Json& cfg, const config::Resolve& resolve,
                                  const Protected& guard) {
  const fs::path mark = mark_path(cfg);
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(mark, ec))) return std::nullopt;

  std::string by;
  try {
    json::ParseLimits limits;
    limits.max_bytes = 64 * 1024;
    Json req = json::parse(files::read_bytes(mark), limits);
    if (req.is_object()) {
      auto it = req.find("by");
      if (it != req.end() && it->is_string()) by = it->get<std::string>();
    }
  } catch (const fs::filesystem_error&) {
    // An unreadable request still resets, with no requester.
  } catch (const json::ParseError&) {
    // So does one that is not JSON: the marker's presence is the request,
    // its content only names who asked (an empty marker is a request too).
  }

  const fs::path root = config::ROOT_DIR();
  const fs::path data = resolve(config::setting_text(cfg, "local_data_dir", "data"));
  const fs::path backup = resolve(config::setting_text(cfg, "backup_dir", "backup"));
  const fs::path projects = resolve(config::setting_text(cfg, "projects_dir", "projects"));
  const fs::path logs = root / "logs";
  const std::vector<fs::path> kept = {backup, mark};
  auto overlaps_kept = [&](const fs::path& p) {
    for (const auto& k : kept) {
      if (inside(p, k) || inside(k, p)) return true;
    }
    return false;
  };
  auto holds_kept = [&](const fs::path& folder) {
    for (const auto& k : kept) {
      if (inside(k, folder)) return true;
    }
    return false;
  };

  // What the reset will empty or remove, decided before anything is touched.
  std::vector<fs::path> emptied;
  if (fs::is_directory(data, ec)) emptied.push_back(data);
  for (const auto& folder : {projects, logs}) {
    if (fs::is_directory(folder, ec) && !holds_kept(folder)) emptied.push_back(folder);
  }
  const fs::path real_root = real(root);
  auto removable = [&](const fs::path& p) {
    std::error_code e;
    return fs::exists(p, e) && !inside(p, data) && !overlaps_kept(p) && inside(p, root) &&
           real(p) != real_root;
  };
  std::vector<fs::path> others;
  if (cfg.is_object()) {
    for (const auto& [key, value] : cfg.items()) {
      if (!value.is_string() || !is_path_key(key)) continue;
      if (key == "backup_dir" || key == "projects_dir" || key == "local_data_dir") continue;
      fs::path p = resolve(value.get<std::string>());
      if (removable(p)) others.push_back(std::move(p));
    }
  }

  // A misconfigured folder (".", "/", the home folder, one that holds the
  // program or the configuration) must never be wiped: refuse the whole reset
  // and keep the request for after the setting is fixed.
  const fs::path config_dir = mark.parent_path();
  auto is_protected = [&](const fs::path& folder) {
    const fs::path f = real(folder);
    if (f == f.root_path() || lexically_inside(real_root, f)) return true;
    if (!guard.home.empty() && f == real(guard.home)) return true;
    if (!guard.program_dir.empty() && inside(guard.program_dir, f)) return true;
    return inside(config_dir, f);
  };
  bool refused = false;
  for (const auto* list : {&emptied, &others}) {
    for (const auto& p : *list) {
      if (is_protected(p)) {
        logger().error(
            "instalação de fábrica recusada: {} é uma pasta protegida (a raiz, a pasta do "
            "usuário, a instalação ou uma pasta que contém o programa ou a configuração); nada "
            "foi apagado e o pedido continua pendente",
            p.string());
        refused = true;
      }
    }
  }
  if (refused) return std::nullopt;

  const std::vector<fs::path> open = open_files();
  std::int64_t count = 0;
  for (const auto& folder : emptied) {
    const bool is_data = folder == data;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (is_data && overlaps_kept(entry.path())) continue;
      if (holds_open_file(entry.path(), open)) continue;
      remove_item(entry.path());
      ++count;
    }
  }
  for (const auto& p : others) {
    // Emptying the folders above may already have taken it.
    if (!removable(p)) continue;
    remove_item(p);
    ++count;
  }

  Json fresh = Json::object();
  for (auto key : KEEP_KEYS) {
    auto it = cfg.find(key);
    if (it != cfg.end()) fresh[std::string(key)] = *it;
  }
  const Json& defaults = config::DEFAULTS();
  if (cfg.is_object()) {
    for (const auto& [key, value] : cfg.items()) {
      if (!is_path_key(key)) continue;
      auto d = defaults.find(key);
      if (d != defaults.end() && *d != value) fresh[key] = value;
    }
  }
  const fs::path cfg_file = config::config_file(cfg);
  try {
    files::atomic_write_json(cfg_file, fresh);
  } catch (const std::system_error& e) {
    logger().error("instalação de fábrica: não foi possível gravar {}: {}", cfg_file.string(),
                   e.code().message());
  }

  remove_item(mark);
  logger().warning("Orvantix voltou à instalação de fábrica (pedido de {}): {} item(ns) apagado(s)",
                   by.empty() ? std::string("?") : by, count);
  Json result = Json::object();
  result["by"] = by;
  result["removed"] = count;
  return result;
}

}  // namespace ox::config::factory_reset
