// Data from before tag collections: the old tag definitions are set aside and
// the list starts empty; system-tag references of the projects move from the
// old roots ("System Tags/", "Sistema/") into "[System]".
//
// A missing tag-collections file alone does not mean old data: the file also
// goes missing when it was damaged and set aside, deleted, or left out of a
// restore. Emptying a current installation's tags on that ground would lose
// them, so the step runs only when the data show they come from before tag
// collections, and never when they show signs of a newer installation.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "orvantix/base/error.hpp"
#include "orvantix/config/migrations/migrations.hpp"
#include "orvantix/config/migrations/internal.hpp"
#include "orvantix/config/safe_files.hpp"
#include "orvantix/files/store.hpp"

namespace fs = std::filesystem;

namespace ox::config::migrations {

using detail::logger;

namespace {

constexpr std::string_view NEW_ROOT = "[System]";
constexpr std::array<char, 3> OPENERS = {'{', '\'', '"'};

std::string rewrite_text(std::string s) {
  for (auto root : SYSTEM_PREFIXES) {
    if (s.starts_with(root)) s = std::string(NEW_ROOT) + s.substr(root.size());
    for (char c : OPENERS) {
      std::string from(1, c);
      from += root;
      std::string to(1, c);
      to += NEW_ROOT;
      s = detail::replace_all(std::move(s), from, to);
    }
  }
  return s;
}

struct Rewrite {
  fs::path file;
  fs::path rel;  // below the projects folder
  Json doc;
};

// Files matching "*/<sub>/**/*.json" below the projects folder.
std::vector<fs::path> project_files(const fs::path& projects, const char* sub) {
  std::vector<fs::path> out;
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(projects))
    if (e.is_directory()) dirs.push_back(e.path());
  std::sort(dirs.begin(), dirs.end());
  for (const auto& d : dirs) {
    if (!fs::is_directory(d / sub)) continue;
    auto files = detail::json_files_below(d / sub);
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

// The project documents that name system tags under an old root, with their
// rewritten form; screens first, then frame sets. Unreadable files are
// skipped: they stay as they are.
std::vector<Rewrite> pending_rewrites(const fs::path& projects) {
  std::vector<Rewrite> out;
  if (!fs::is_directory(projects)) return out;
  std::vector<fs::path> files = project_files(projects, "screens");
  auto framesets = project_files(projects, "framesets");
  files.insert(files.end(), framesets.begin(), framesets.end());
  for (const auto& file : files) {
    Json doc;
    try {
      doc = read(file);
    } catch (const std::exception&) {
      continue;  // not a document this step can read; left untouched
    }
    Json rewritten = rewrite_system(doc);
    if (rewritten == doc) continue;
    out.push_back({file, file.lexically_relative(projects), std::move(rewritten)});
  }
  return out;
}

bool same_file_content(const fs::path& file, const Json& defs) {
  try {
    return read(file) == defs;
  } catch (const std::exception&) {
    return false;
  }
}

enum class Earlier { none, same, different };

// Tags set aside by an earlier run: the same tags are a repeat of a start
// that failed before the emptied list was saved; different tags were made
// after that migration.
Earlier earlier_set_aside(const fs::path& backup, const Json& tag_defs) {
  if (tag_defs.empty() || !fs::is_directory(backup)) return Earlier::none;
  Earlier found = Earlier::none;
  for (const auto& e : fs::directory_iterator(backup)) {
    const std::string n = e.path().filename().string();
    if (!n.starts_with("tags_antes_0.19") || !n.ends_with(".json")) continue;
    if (same_file_content(e.path(), tag_defs)) return Earlier::same;
    found = Earlier::different;
  }
  return found;
}

// Why the data look newer than tag collections, or none.
std::optional<std::string> newer_data_sign(const fs::path& coll_file, const Json& tag_defs,
                                           const Json& config, const config::Resolve& resolve) {
  const fs::path folder = coll_file.parent_path();
  const std::string name = coll_file.filename().string();
  const std::string stem = coll_file.stem().string();
  const std::string ext = coll_file.extension().string();

  if (fs::is_directory(folder)) {
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(name + ".estragado-"))
        return fmt::format("ele foi posto de lado como estragado ({})", n);
    }
    if (fs::exists(files::temp_name(coll_file)))
      return fmt::format("há uma gravação dele interrompida ({})",
                         files::temp_name(coll_file).string());
  }
  if (fs::is_directory(folder / "backup")) {
    for (const auto& e : fs::directory_iterator(folder / "backup")) {
      const std::string n = e.path().filename().string();
      if (files::is_backup_copy(n, stem, ext))
        return fmt::format("há cópias dele em {}", (folder / "backup").string());
    }
  }
  const fs::path data_dir = resolve(config::setting_text(config, "local_data_dir", "data"));
  const fs::path good = config::safe_files::good_copy(coll_file, config::ROOT_DIR(), data_dir);
  if (fs::exists(good)) return fmt::format("há uma cópia boa dele em {}", good.string());

  if (tag_defs.is_array()) {
    for (const auto& t : tag_defs) {
      if (!t.is_object()) continue;
      auto p = t.find("path");
      if (p != t.end() && p->is_string() && p->get_ref<const std::string&>().starts_with("["))
        return fmt::format("as tags já têm o prefixo de Tag Collection ({})",
                           p->get<std::string>());
    }
  }
  return std::nullopt;
}

}  // namespace

Json rewrite_system(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = rewrite_system(it.value());
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(rewrite_system(e));
      return out;
    }
    case Json::value_t::string:
      return rewrite_text(v.get<std::string>());
    default:
      return v;
  }
}

bool migrate_tag_collections(Json& tag_defs, const Json& config, const config::Resolve& resolve,
                             Clock::time_point now, bool older_data_seen) {
  const fs::path coll_file =
      resolve(config::setting_text(config, "tag_collections_file", "data/tag_collections.json"));
  if (fs::exists(coll_file)) return false;

  auto tags_it = config.find("tags_file");
  if (tags_it == config.end() || !tags_it->is_string())
    throw Error("bad_value", "configuração sem tags_file");
  const fs::path backup = resolve(tags_it->get<std::string>()).parent_path() / "backup";
  const fs::path projects = resolve(config::setting_text(config, "projects_dir", "projects"));
  const bool has_tags = tag_defs.is_array() && !tag_defs.empty();

  // Both lists are complete before the first file is touched.
  std::vector<Rewrite> rewrites = pending_rewrites(projects);
  if (!has_tags && rewrites.empty()) return false;

  const Earlier earlier = has_tags ? earlier_set_aside(backup, tag_defs) : Earlier::none;
  std::optional<std::string> sign = newer_data_sign(coll_file, tag_defs, config, resolve);
  if (!sign && earlier == Earlier::different)
    sign = fmt::format("outras tags de antes dos Tag Collections já foram guardadas em {}",
                       backup.string());
  if (sign) {
    logger().warning("migração 0.19: {} não existe, mas {}; tags e projetos ficam como estão",
                     coll_file.string(), *sign);
    return false;
  }
  // Old roots in the projects are what a data folder from before tag
  // collections looks like; so is data that an earlier step had to convert.
  const bool older = older_data_seen || !rewrites.empty() || earlier == Earlier::same;
  if (has_tags && !older) {
    logger().warning(
        "migração 0.19: {} não existe, mas nada indica dados de antes dos Tag Collections; as {} "
        "tag(s) ficam como estão",
        coll_file.string(), tag_defs.size());
    return false;
  }

  bool result = false;
  if (has_tags) {
    fs::create_directories(backup);
    fs::path dest = backup / "tags_antes_0.19.json";
    if (detail::something_at(dest))
      dest = backup / ("tags_antes_0.19_" + files::local_time_text(now, "%Y%m%d_%H%M%S") + ".json");
    write(dest, tag_defs);
    logger().info(
        "migração 0.19: {} tag(s) antiga(s) guardada(s) em {}; as tags começam do zero nos Tag "
        "Collections",
        tag_defs.size(), dest.string());
    // Emptied only once its copy is on disk.
    tag_defs.clear();
    result = true;
  }

  for (auto& rw : rewrites) {
    const fs::path copy = backup / "projetos_antes_0.19" / rw.rel;
    fs::create_directories(copy.parent_path());
    if (!detail::something_at(copy)) detail::copy_with_times(rw.file, copy);
    write(rw.file, rw.doc);
    logger().info("migração 0.19: tags de sistema -> [System] em {}", rw.rel.generic_string());
  }
  return result;
}

}  // namespace ox::config::migrations
