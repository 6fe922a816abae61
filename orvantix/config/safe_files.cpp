#include "orvantix/config/safe_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "orvantix/base/error.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/files/store.hpp"

namespace fs = std::filesystem;

namespace ox::config::safe_files {

namespace {

log::Logger& logger() { return log::get("orvantix.files"); }

// Serialises snapshot runs: the thread's run and the final run of stop()
// never write the same temporary file at once.
std::mutex g_snapshot_lock;

bool valid_content(std::string_view bytes, bool need_object) {
  json::ParseLimits limits;
  limits.max_bytes = std::max(limits.max_bytes, bytes.size());
  limits.max_depth = 512;
  try {
    Json v = json::parse(bytes, limits);
    return !need_object || v.is_object();
  } catch (const Error&) {
    return false;
  }
}

bool valid_file(const fs::path& path, bool need_object) {
  try {
    return valid_content(files::read_bytes(path), need_object);
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

fs::path real(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

std::timespec mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0)
    throw fs::filesystem_error("stat", p, std::error_code(errno, std::generic_category()));
  return st.st_mtim;
}

// Renames without ever replacing an earlier damaged file of the same name.
std::error_code rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return {errno, std::generic_category()};
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) return std::make_error_code(std::errc::file_exists);
  fs::rename(from, to, ec);
  return ec;
}

std::optional<Issue> repair(const fs::path& path, const fs::path& root, const fs::path& data_dir,
                            bool quiet, bool need_object, Clock::time_point now) {
  if (!is_regular(path) || valid_file(path, need_object)) return std::nullopt;

  Issue issue;
  auto r = rel(path, root);
  issue.file = r ? r->generic_string() : path.string();

  const std::string damaged =
      path.filename().string() + ".estragado-" + files::local_time_text(now, "%Y%m%d-%H%M%S");
  std::error_code ec = rename_noreplace(path, path.parent_path() / damaged);
  const bool renamed = !ec;
  if (renamed) {
    issue.moved_to = damaged;
  } else {
    logger().error("arquivo estragado {}: não foi possível renomear ({})", path.string(),
                   ec.message());
  }

  const fs::path good = good_copy(path, root, data_dir);
  if (renamed && is_regular(good)) {
    std::optional<std::string> bytes;
    try {
      bytes = files::read_bytes(good);
    } catch (const fs::filesystem_error&) {
      // An unreadable good copy is no good copy.
    }
    if (bytes && valid_content(*bytes, need_object)) {
      try {
        struct stat st {};
        if (::stat(good.c_str(), &st) != 0)
          throw fs::filesystem_error("stat", good, std::error_code(errno, std::generic_category()));
        files::WriteOptions opt;
        opt.mode = static_cast<fs::perms>(st.st_mode & 07777);
        opt.mtime = st.st_mtim;
        files::atomic_write_bytes(path, *bytes, opt);
        issue.restored = true;
        issue.good_time = files::local_time_text(mtime_of(good), "%Y-%m-%dT%H:%M:%S");
      } catch (const fs::filesystem_error& e) {
        logger().error("arquivo estragado {}: não foi possível pôr a cópia boa ({})",
                       path.string(), e.code().message());
      }
    }
  }
  issue.when = files::local_time_text(now, "%Y-%m-%dT%H:%M:%S");

  if (!quiet) {
    if (issue.restored) {
      logger().error("ARQUIVO ESTRAGADO: {} – guardado como {}; voltou a última cópia boa (de {})",
                     issue.file, issue.moved_to, issue.good_time);
    } else {
      logger().error(
          "ARQUIVO ESTRAGADO: {} – guardado como {}; sem cópia boa: o Server sobe com o padrão "
          "deste arquivo (o que estava nele não foi carregado)",
          issue.file, issue.moved_to.empty() ? std::string("(não renomeado)") : issue.moved_to);
    }
  }
  issues().append(issue);
  return issue;
}

// The good-copy folder holds copies of password hashes and secrets: only the
// server's user may enter it.
void ensure_private_dir(const fs::path& dir) {
  fs::create_directories(dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    throw fs::filesystem_error("stat", dir, std::error_code(errno, std::generic_category()));
  if ((st.st_mode & 07777) != 0700) fs::permissions(dir, fs::perms::owner_all);
}

// Writes `bytes` as the good copy `good` (unless it already holds them) with
// the source's permission bits. Answers whether it wrote.
bool write_good_copy(const fs::path& good, const fs::path& good_root, std::string_view bytes,
                     mode_t mode) {
  if (is_regular(good)) {
    try {
      if (files::read_bytes(good) == bytes) return false;
    } catch (const fs::filesystem_error&) {
      // Unreadable: replaced below.
    }
  }
  ensure_private_dir(good_root);
  files::WriteOptions opt;
  opt.mode = static_cast<fs::perms>(mode & 07777);
  files::atomic_write_bytes(good, bytes, opt);
  return true;
}

void walk(const fs::path& dir, const std::string& rel_dir, const fs::path& backup_dir,
          std::vector<fs::path>& out) {
  std::vector<std::pair<fs::path, std::string>> dirs;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;  // a folder that cannot be read is passed over
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    const std::string name = entry.path().filename().string();
    const std::string r = rel_dir.empty() ? name : rel_dir + "/" + name;
    std::error_code dec;
    if (entry.is_directory(dec)) {
      dirs.emplace_back(entry.path(), r);
    } else if (ends_with(name, ".json") && !skipped(r)) {
      out.push_back(entry.path());
    }
  }
  for (const auto& [sub, r] : dirs) {
    std::error_code lec;
    if (skipped(r) || fs::is_symlink(fs::symlink_status(sub, lec))) continue;
    std::error_code cec;
    fs::path canon = fs::weakly_canonical(sub, cec);
    if (!cec && canon == backup_dir) continue;
    walk(sub, r, backup_dir, out);
  }
}

}  // namespace

Json Issue::to_json() const {
  Json j = Json::object();
  j["file"] = file;
  j["moved_to"] = moved_to;
  j["restored"] = restored;
  j["good_time"] = good_time;
  j["when"] = when;
  return j;
}

void IssueList::append(Issue issue) {
  std::lock_guard lk(lock_);
  items_.push_back(std::move(issue));
}

std::vector<Issue> IssueList::snapshot() const {
  std::lock_guard lk(lock_);
  return items_;
}

std::size_t IssueList::size() const {
  std::lock_guard lk(lock_);
  return items_.size();
}

IssueList& issues() {
  static IssueList list;
  return list;
}

bool valid(const fs::path& path) { return valid_file(path, false); }

std::optional<fs::path> rel(const fs::path& path, const fs::path& root) {
  const fs::path p = real(path);
  const fs::path r = real(root);
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // trailing separator of the root
    if (pi == p.end() || *pi != *ri) return std::nullopt;
  }
  fs::path out;
  for (; pi != p.end(); ++pi) out /= *pi;
  return out;
}

bool skipped(std::string_view r) {
  for (auto s : SKIP) {
    if (r == s) return true;
    if (r.size() > s.size() && r.substr(0, s.size()) == s && r[s.size()] == '/') return true;
  }
  return false;
}

fs::path good_copy(const fs::path& path, const fs::path& root, const fs::path& data_dir) {
  const fs::path base = data_dir / GOOD_DIR;
  if (auto r = rel(path, root)) return base / *r;
  std::string s = real(path).generic_string();
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != ':') clean.push_back(c);
  }
  std::size_t start = clean.find_first_not_of('/');
  return base / "_fora" / (start == std::string::npos ? std::string() : clean.substr(start));
}

std::optional<Issue> check_file(const fs::path& path, const fs::path& root,
                                const fs::path& data_dir, bool quiet, Clock::time_point now) {
  return repair(path, root, data_dir, quiet, false, now);
}

std::optional<Issue> check_config(const fs::path& cfg_path, const fs::path& root,
                                  Clock::time_point now) {
  // A configuration that is valid JSON but not an object cannot be laid over
  // the defaults: it is as damaged as one that does not parse.
  return repair(cfg_path, root, root / "data", true, true, now);
}

std::vector<Issue> check_data(const Json& cfg, const config::Resolve& resolve, const fs::path& root,
                              Clock::time_point now) {
  const fs::path data = resolve(config::setting_text(cfg, "local_data_dir", "data"));
  std::vector<Issue> out;
  for (const auto& p : files_of(cfg, resolve)) {
    if (auto issue = check_file(p, root, data, false, now)) out.push_back(std::move(*issue));
  }
  return out;
}

std::vector<fs::path> files_of(const Json& cfg, const config::Resolve& resolve) {
  const fs::path data = resolve(config::setting_text(cfg, "local_data_dir", "data"));
  std::vector<fs::path> found;
  if (cfg.is_object()) {
    for (const auto& [key, value] : cfg.items()) {
      if (!ends_with(key, "_file") || !value.is_string()) continue;
      const auto& v = value.get_ref<const std::string&>();
      if (ends_with(v, ".json")) found.push_back(resolve(v));
    }
  }
  std::error_code ec;
  if (fs::is_directory(data, ec)) {
    const fs::path backup_dir = real(resolve(config::setting_text(cfg, "backup_dir", "backup")));
    walk(data, "", backup_dir, found);
  }
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  for (const auto& p : found) {
    fs::path canon = real(p);
    if (seen.insert(canon).second) out.push_back(std::move(canon));
  }
  return out;
}

int snapshot(const Json& cfg, const config::Resolve& resolve, const fs::path& root) {
  std::lock_guard run(g_snapshot_lock);
  const fs::path data = resolve(config::setting_text(cfg, "local_data_dir", "data"));
  std::vector<fs::path> paths = files_of(cfg, resolve);
  const std::string cfg_path = config::setting_text(cfg, "_path", "");
  if (!cfg_path.empty()) paths.emplace_back(cfg_path);

  // The configuration check at start has no configuration yet and looks for
  // the configuration's good copy under root/data: when the data folder was
  // moved, the configuration's copy is kept there too.
  const fs::path start_data = root / "data";
  const bool data_moved = real(start_data) != real(data);

  int count = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const fs::path& p = paths[i];
    try {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::string bytes = files::read_bytes(p);
      if (!valid_content(bytes, false)) continue;
      if (write_good_copy(good_copy(p, root, data), data / GOOD_DIR, bytes, st.st_mode)) ++count;
      const bool is_config = !cfg_path.empty() && i + 1 == paths.size();
      if (is_config && data_moved &&
          write_good_copy(good_copy(p, root, start_data), start_data / GOOD_DIR, bytes,
                          st.st_mode))
        ++count;
    } catch (const std::system_error&) {
      // File-system trouble with one file: its good copy stays as it was.
    }
  }
  return count;
}

SnapshotThread::SnapshotThread(Json cfg, config::Resolve resolve, fs::path root,
                               std::chrono::milliseconds period)
    : cfg_(std::make_unique<Json>(std::move(cfg))),
      resolve_(std::move(resolve)),
      root_(std::move(root)),
      period_(period) {}

SnapshotThread::~SnapshotThread() = default;

void SnapshotThread::set_config(Json cfg) {
  std::lock_guard lk(cfg_lock_);
  *cfg_ = std::move(cfg);
}

void SnapshotThread::run_once() {
  Json cfg;
  {
    std::lock_guard lk(cfg_lock_);
    cfg = *cfg_;
  }
  try {
    snapshot(cfg, resolve_, root_);
  } catch (const std::exception& e) {
    logger().exception(e, "cópia boa dos arquivos de configuração");
  }
}

void SnapshotThread::start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token st) {
    log::set_thread_name("copia-boa");
    run_once();
    while (!st.stop_requested()) {
      {
        std::unique_lock lk(wait_lock_);
        wake_.wait_for(lk, st, period_, [] { return false; });
      }
      if (st.stop_requested()) break;
      run_once();
    }
  });
}

void SnapshotThread::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  run_once();
  thread_.join();
}

}  // namespace ox::config::safe_files
