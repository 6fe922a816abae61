#include "orvantix/system_tags/system_tags.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "drivers/manager.hpp"
#include "orvantix/async/blocking.hpp"
#include "orvantix/async/errors.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/system_tags/metrics.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"

namespace ox::system_tags {

namespace {

log::Logger& sys_log() { return log::get("orvantix.system"); }

Json initial_value(const std::string& datatype) {
  if (datatype == "String") return "";
  if (datatype == "Bool") return false;
  return 0;
}

// The text an error is logged with and compared by.
std::string error_text(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return describe(ep);
  }
}

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

SystemTags::SystemTags(tags::TagEngine& engine, Sources sources, double interval_s)
    : Service("tags de sistema"),
      engine_(engine),
      src_(std::move(sources)),
      interval_s_(interval_s) {
  if (!src_.monotonic) src_.monotonic = steady_seconds;
  if (!src_.disk) src_.disk = [] { return perf::disk_watch::Check{}; };
  // The first CPU reading then covers the time since the service was built.
  if (src_.metrics) src_.metrics->process_cpu();
  ensure(SERVER, SERVER_DEFS);
  ensure(PERF_ROOT, PERF_DEFS);
  if (src_.audit) ensure(AUDIT, AUDIT_DEFS);
  if (src_.logstore) ensure(DIAG, DIAG_DEFS);
  if (src_.auth) ensure(SECURITY, SECURITY_DEFS);
  if (src_.devices && !src_.devices->path().empty()) ensure(TRANSFER, TRANSFER_DEFS);
  install_refreshers();
}

SystemTags::~SystemTags() = default;

double SystemTags::now() const { return src_.monotonic(); }

// ----------------------------------------------------------------- bookkeeping

void SystemTags::ensure(const std::string& folder, const Defs& defs) {
  if (folder_index_.count(folder)) return;
  const bool current = tag_version_ == engine_.tags_by_id().version();
  Folder f{folder, {}, {}};
  for (const TagDef& d : defs) {
    const std::string path = folder + "/" + d.name;
    try {
      tags::TagPtr tag =
          engine_.add_system_tag(path, d.datatype, d.description, initial_value(d.datatype), true);
      f.tags.push_back(tag->path);
      f.named.emplace_back(d.name, std::move(tag));
    } catch (const std::exception& e) {
      sys_log().warning("tag de sistema {} não criada: {}", path, e.what());
    }
  }
  folder_index_.emplace(folder, folders_.size());
  folders_.push_back(std::move(f));
  if (current) tag_version_ = engine_.tags_by_id().version();
}

void SystemTags::retake_tags() {
  // Only this service removes system tags, but the tag map is the engine's:
  // after any change there each name is looked up again by its path.
  const auto& paths = engine_.tags_by_path();
  for (Folder& f : folders_) {
    for (auto& [name, tag] : f.named) {
      const tags::TagPtr* found = paths.find(f.path + "/" + name);
      tag = found != nullptr && (*found)->kind == tags::SYSTEM_KIND ? *found : nullptr;
    }
  }
  tag_version_ = engine_.tags_by_id().version();
}

void SystemTags::drop(const std::string& folder) {
  auto it = folder_index_.find(folder);
  if (it == folder_index_.end()) return;
  const bool current = tag_version_ == engine_.tags_by_id().version();
  std::vector<std::string> paths = std::move(folders_[it->second].tags);
  folders_.erase(folders_.begin() + static_cast<std::ptrdiff_t>(it->second));
  folder_index_.clear();
  for (std::size_t i = 0; i < folders_.size(); ++i) folder_index_.emplace(folders_[i].path, i);
  item_guards_.erase(folder);
  for (auto s = synced_.begin(); s != synced_.end();) {
    // A folder dropped by hand makes its base's next sync look again.
    bool mine = false;
    for (const auto& [name, path] : s->second.folders) mine = mine || path == folder;
    s = mine ? synced_.erase(s) : std::next(s);
  }
  for (const std::string& p : paths) engine_.remove_system_tag(p);
  if (current) tag_version_ = engine_.tags_by_id().version();
}

std::vector<std::pair<std::string, std::string>> SystemTags::sync(
    const std::string& base, const std::vector<std::string>& names, const Defs& defs) {
  // Folder names are unique without regard to letter case: a later name
  // that differs from an earlier one only in case gets "_" until it is free,
  // so that its figures never land in the other item's tags.
  // The same list as last time needs no work: only sync makes and drops the
  // folders under a base.
  auto last = synced_.find(base);
  if (last != synced_.end() && last->second.names == names) return last->second.folders;
  std::vector<std::pair<std::string, std::string>> out;
  std::unordered_map<std::string, std::string> by_name;
  std::unordered_set<std::string> taken;
  for (const std::string& name : names) {
    auto known = by_name.find(name);
    if (known != by_name.end()) {
      out.emplace_back(name, known->second);
      continue;
    }
    std::string word = name;
    while (!taken.insert(text::lower(word)).second) word += "_";
    std::string path = base + "/" + word;
    by_name.emplace(name, path);
    out.emplace_back(name, std::move(path));
  }
  std::set<std::string> wanted;
  for (const auto& [name, path] : out) wanted.insert(path);
  const std::string prefix = base + "/";
  std::vector<std::string> gone;
  for (const Folder& f : folders_)
    if (f.path.compare(0, prefix.size(), prefix) == 0 && !wanted.count(f.path))
      gone.push_back(f.path);
  for (const std::string& g : gone) drop(g);
  for (const std::string& w : wanted) ensure(w, defs);
  synced_[base] = Synced{names, out};
  return out;
}

void SystemTags::set(const std::string& folder, const Values& values) {
  auto at = folder_index_.find(folder);
  if (at == folder_index_.end()) return;
  if (tag_version_ != engine_.tags_by_id().version()) retake_tags();
  const auto& named = folders_[at->second].named;
  std::size_t cursor = 0;  // figures mostly come in table order
  for (const auto& [name, raw] : values) {
    const tags::TagPtr* found = nullptr;
    for (std::size_t n = 0; n < named.size(); ++n) {
      const auto& entry = named[(cursor + n) % named.size()];
      if (entry.first == name) {
        found = &entry.second;
        cursor = (cursor + n + 1) % named.size();
        break;
      }
    }
    if (found == nullptr || *found == nullptr) continue;
    const tags::TagPtr& tag = *found;
    Json absent;
    const Json* value = &raw;
    if (raw.is_null()) {
      absent = tag->datatype == "String" ? Json("") : Json(0);
      value = &absent;
    }
    if (tag->value == *value && tag->quality == tags::Quality::GOOD) continue;
    try {
      engine_.update(tag, *value, tags::Quality::GOOD);
    } catch (const std::invalid_argument&) {
      // A figure that does not fit the tag's datatype leaves the tag as it was.
    }
  }
}

std::vector<std::string> SystemTags::folders() const {
  std::vector<std::string> out;
  out.reserve(folders_.size());
  for (const Folder& f : folders_) out.push_back(f.path);
  return out;
}

const std::vector<std::string>* SystemTags::folder_tags(const std::string& folder) const {
  auto it = folder_index_.find(folder);
  return it == folder_index_.end() ? nullptr : &folders_[it->second].tags;
}

void SystemTags::add_refresher(Refresher r) {
  auto slot = std::make_unique<Slot>();
  slot->r = std::move(r);
  slots_.push_back(std::move(slot));
}

// ----------------------------------------------------------------- guards

std::vector<std::string> SystemTags::scope_of(const Refresher& r) const {
  std::vector<std::string> scope = r.folders;
  if (!r.items.empty()) {
    const std::string prefix = r.items + "/";
    for (const Folder& f : folders_)
      if (f.path.compare(0, prefix.size(), prefix) == 0) scope.push_back(f.path);
  }
  return scope;
}

void SystemTags::mark(const std::vector<std::string>& scope, bool bad) {
  const tags::Quality q = bad ? tags::Quality::BAD : tags::Quality::GOOD;
  const auto& paths = engine_.tags_by_path();
  for (const std::string& folder : scope) {
    const std::vector<std::string>* list = folder_tags(folder);
    if (list == nullptr) continue;
    for (const std::string& p : *list) {
      const tags::TagPtr* found = paths.find(p);
      if (found == nullptr || (*found)->kind != tags::SYSTEM_KIND || (*found)->quality == q)
        continue;
      engine_.update(*found, nullptr, q);
    }
  }
}

void SystemTags::log_failure(Guard& g, const Refresher& r, const std::exception_ptr& error) {
  const std::string text = error_text(error);
  // A source that keeps failing the same way is logged once, not every second.
  if (g.failing && g.logged == text) return;
  g.logged = text;
  const int level = r.log_level == 0 ? log::ERROR : r.log_level;
  if (r.log_text.empty()) {
    sys_log().log(level, "erro ao atualizar as tags de sistema", r.name + ": " + describe(error));
    return;
  }
  std::string message = r.log_text;
  if (auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, text);
  sys_log().log(level, std::move(message));
}

bool SystemTags::guarded(Guard& g, const Refresher& r, const Scope& scope,
                         const std::function<void()>& fn) {
  std::exception_ptr failure;
  try {
    fn();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log_failure(g, r, failure);
    g.failing = true;
    mark(scope(), true);
    return false;
  }
  if (g.failing) {
    g.failing = false;
    g.logged.clear();
    // The tags the source did not write this time come back too.
    mark(scope(), false);
  }
  return true;
}

// ----------------------------------------------------------------- the cycle

void SystemTags::refresh() {
  const bool off_loop = src_.workers != nullptr && has_tasks() &&
                        (state() == ServiceState::started || state() == ServiceState::starting);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = *slots_[i];
    if (s.r.period_s > 0) {
      const double t = now();
      if (s.stamp && t - *s.stamp < s.r.period_s) continue;
      s.stamp = t;
    }
    const Scope scope = [this, &s] { return scope_of(s.r); };
    if (s.r.run) {
      guarded(s.guard, s.r, scope, s.r.run);
      continue;
    }
    if (s.busy) continue;  // the previous reading is still on its way
    if (!off_loop) {
      guarded(s.guard, s.r, scope, [&s] { s.r.query()(); });
      continue;
    }
    s.busy = true;
    task_group().spawn("system-tags:" + s.r.name, run_query(i));
  }
}

asio::awaitable<void> SystemTags::run_query(std::size_t index) {
  Slot& s = *slots_[index];
  std::function<void()> apply;
  std::exception_ptr failure;
  try {
    std::function<std::function<void()>()> query = s.r.query;
    apply = co_await run_blocking(*src_.workers, std::move(query));
  } catch (...) {
    failure = std::current_exception();
  }
  s.busy = false;
  if (state() == ServiceState::stopping || state() == ServiceState::stopped) co_return;
  guarded(
      s.guard, s.r, [this, &s] { return scope_of(s.r); },
      [&] {
        if (failure) std::rethrow_exception(failure);
        apply();
      });
}

asio::awaitable<void> SystemTags::loop() {
  for (;;) {
    co_await sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(interval_s_)));
    refresh();
  }
}

asio::awaitable<void> SystemTags::on_start() {
  refresh();
  task_group().spawn("system-tags", loop());
  co_return;
}

asio::awaitable<void> SystemTags::on_stop() { co_return; }

}  // namespace ox::system_tags
