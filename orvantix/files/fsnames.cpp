#include "orvantix/files/fsnames.hpp"

#include <system_error>

#include "orvantix/base/text.hpp"

namespace fs = std::filesystem;

namespace ox::files {

namespace {

// "a/b/" and "a/b" name the same item.
fs::path trimmed(const fs::path& p) {
  if (p.has_filename() || !p.has_parent_path() || p == p.root_path()) return p;
  return p.parent_path();
}

fs::path parent_of(const fs::path& p) {
  if (p == p.root_path()) return p;
  fs::path parent = p.parent_path();
  if (parent.empty()) return ".";
  return parent;
}

bool item_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::optional<fs::path> find(const fs::path& raw, const std::optional<fs::path>& root, bool cs) {
  const fs::path path = trimmed(raw);
  if (item_exists(path)) return raw;
  if (!cs) return std::nullopt;
  fs::path parent = parent_of(path);
  if (parent == path) return std::nullopt;
  if (root && *root == path) return std::nullopt;
  const fs::path name = path.filename();
  if (!is_dir(parent)) {
    if (root && *root == parent) return std::nullopt;
    auto fixed = find(parent, root, cs);
    if (!fixed || !is_dir(*fixed)) return std::nullopt;
    parent = *fixed;
    fs::path exact = parent / name;
    if (item_exists(exact)) return exact;
  }
  const std::string wanted = text::lower(name.string());
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (text::lower(it->path().filename().string()) == wanted) return it->path();
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_ci(const fs::path& path, const std::optional<fs::path>& root,
                                bool case_sensitive) {
  std::optional<fs::path> r;
  if (root) r = trimmed(*root);
  return find(path, r, case_sensitive);
}

fs::path resolve_ci(const fs::path& path, const std::optional<fs::path>& root,
                    bool case_sensitive) {
  auto found = find_ci(path, root, case_sensitive);
  return found ? *found : path;
}

}  // namespace ox::files
