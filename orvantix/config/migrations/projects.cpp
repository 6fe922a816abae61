// Projects saved with "views" are brought to the layout with screens: the
// `views` folder becomes `screens`, the properties, frame sets and screen
// documents take their current keys, and renamed Alarm History Profiles are
// carried into the alarm-history components.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "orvantix/base/error.hpp"
#include "orvantix/config/migrations/migrations.hpp"
#include "orvantix/config/migrations/internal.hpp"
#include "orvantix/files/store.hpp"

namespace fs = std::filesystem;

namespace ox::config::migrations {

using detail::logger;

namespace {

// Key order does not make two documents differ.
bool same_content(const Json& a, const Json& b) { return nlohmann::json(a) == nlohmann::json(b); }
std::string canonical_text(const Json& doc) { return nlohmann::json(doc).dump(); }

// Renames `from` to `to`, keeping the value, unless `to` is already there.
bool rename_key(Json& obj, const char* from, const char* to) {
  auto it = obj.find(from);
  if (it == obj.end() || obj.contains(to)) return false;
  Json v = std::move(*it);
  obj.erase(from);
  obj[to] = std::move(v);
  return true;
}

bool holds_files(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) return true;
  return false;
}

void move_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link)
    throw fs::filesystem_error("não foi possível mover", from, to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(from);
}

// What is still in an old `views` folder after its screens moved (screens
// that `screens` already had, files that are not screens) is the user's:
// it goes below the backup folder instead of being deleted.
void clear_views(const fs::path& views, const std::string& project, const fs::path& backup_dir,
                 Clock::time_point now) {
  if (!holds_files(views)) {
    std::error_code ec;
    fs::remove_all(views, ec);
    return;
  }
  if (backup_dir.empty())
    throw Error("bad_value", "sem pasta de backup para as sobras da pasta views");
  const fs::path base = backup_dir / "views_antes_screens";
  fs::path dest = base / project;
  if (detail::something_at(dest))
    dest = base / (project + "_" + files::local_time_text(now, "%Y%m%d_%H%M%S"));
  fs::create_directories(base);
  move_tree(views, dest);
  logger().info("migração: sobras da pasta views do projeto {} guardadas em {}", project,
                dest.string());
}

bool migrate_layout(const fs::path& dir, const std::string& project, const fs::path& backup_dir,
                    Clock::time_point now) {
  const fs::path views = dir / "views";
  const fs::path screens = dir / "screens";
  if (!fs::is_directory(views)) return false;
  if (!fs::exists(screens)) {
    fs::rename(views, screens);
    return true;
  }
  if (!fs::is_directory(screens)) return false;
  for (const auto& file : detail::json_files_below(views)) {
    const fs::path dest = screens / file.lexically_relative(views);
    if (detail::something_at(dest)) continue;  // the copy under screens wins
    fs::create_directories(dest.parent_path());
    fs::rename(file, dest);
  }
  clear_views(views, project, backup_dir, now);
  return true;
}

bool migrate_framesets(const fs::path& dir) {
  const fs::path folder = dir / "framesets";
  if (!fs::is_directory(folder)) return false;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  bool changed = false;
  for (const auto& file : files) {
    Json doc = read(file);
    if (!doc.is_object())
      throw Error("bad_value",
                  fmt::format("o frameset {} não é um objeto JSON", file.filename().string()));
    auto frames = doc.find("frames");
    if (frames == doc.end() || !frames->is_array()) continue;
    bool doc_changed = false;
    for (auto& frame : *frames) {
      if (!frame.is_object() || !frame.contains("view")) continue;
      Json v = std::move(frame["view"]);
      frame.erase("view");
      if (!frame.contains("screen")) frame["screen"] = std::move(v);
      doc_changed = true;
    }
    if (doc_changed) {
      write(file, doc);
      changed = true;
    }
  }
  return changed;
}

bool migrate_screens(const fs::path& dir, const std::string& project, const Renames* ah) {
  const fs::path folder = dir / "screens";
  if (!fs::is_directory(folder)) return false;
  bool changed = false;
  for (const auto& file : detail::json_files_below(folder)) {
    try {
      Json doc = read(file);
      const Json before = doc;
      migrate_screen(doc);
      auto comps = doc.is_object() ? doc.find("components") : doc.end();
      if (doc.is_object() && comps != doc.end() && comps->is_array() && ah) {
        for (auto& comp : *comps) {
          if (!comp.is_object() || comp.value("type", Json()) != "alarm_history") continue;
          auto props = comp.find("props");
          if (props == comp.end() || !props->is_object()) continue;
          auto coll = props->find("collection");
          if (coll == props->end() || !coll->is_string()) continue;
          for (const auto& [from, to] : *ah)
            if (coll->get_ref<const std::string&>() == from) {
              *coll = to;
              break;
            }
        }
      }
      // Equal in order means unchanged; otherwise only a change of content
      // (not of key order) is written.
      if (doc != before && canonical_text(doc) != canonical_text(before)) {
        write(file, doc);
        changed = true;
      }
    } catch (const std::exception& e) {
      logger().error("migração da Screen {} do projeto {} falhou: {}",
                     file.lexically_relative(folder).generic_string(), project, e.what());
    }
  }
  return changed;
}

}  // namespace

Json migrate_meta(const Json& meta) {
  if (!meta.is_object())
    throw Error("bad_value", "as propriedades do projeto não são um objeto JSON");
  Json out = meta;
  auto dv = out.find("default_view");
  if (dv != out.end()) {
    Json v = dv->is_null() || *dv == "" ? Json("") : *dv;
    out.erase("default_view");
    if (!out.contains("default_screen")) out["default_screen"] = std::move(v);
  }
  auto kind = out.find("start_kind");
  if (kind != out.end() && *kind == "view") *kind = "screen";
  return out;
}

Json& migrate_screen(Json& doc) {
  if (!doc.is_object()) return doc;
  auto comps = doc.find("components");
  if (comps == doc.end() || !comps->is_array()) return doc;
  for (auto& comp : *comps) {
    if (!comp.is_object()) continue;
    auto props = comp.find("props");
    if (props == comp.end() || !props->is_object()) continue;
    rename_key(*props, "view", "screen");
    if (comp.value("type", Json()) == "alarm_history") rename_key(*props, "store", "collection");
  }
  return doc;
}

int migrate_projects(const fs::path& root, const Renames* ah, const fs::path& backup_dir,
                     Clock::time_point now) {
  if (!fs::is_directory(root)) return 0;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(root)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());

  int count = 0;
  for (const auto& dir : entries) {
    if (!fs::is_directory(dir) || !fs::exists(dir / "project.json")) continue;
    const std::string project = dir.filename().string();
    bool changed = false;
    try {
      changed = migrate_layout(dir, project, backup_dir, now) || changed;
      const Json meta = read(dir / "project.json");
      Json current = migrate_meta(meta);
      if (!same_content(meta, current)) {
        write(dir / "project.json", current);
        changed = true;
      }
      changed = migrate_framesets(dir) || changed;
      changed = migrate_screens(dir, project, ah) || changed;
    } catch (const std::exception& e) {
      logger().error("migração do projeto {} falhou: {}", project, e.what());
      continue;
    }
    if (changed) {
      ++count;
      logger().info("migração: projeto {} convertido (views -> screens)", project);
    }
  }
  return count;
}

}  // namespace ox::config::migrations
