// The rename propagation entry: tag definitions, project files, and the
// report of the scripts that still name an old path.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "orvantix/logging/logging.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/tags/rename_refs.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/tags/internal.hpp"

namespace ox::tags {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SEP = " \u203a ";
constexpr std::array<std::string_view, 2> SKIP_DIRS{"backup", "files"};

bool ends_with_ci(const std::string& name, std::string_view ending) {
  if (name.size() < ending.size()) return false;
  return text::lower(std::string_view(name).substr(name.size() - ending.size())) == ending;
}

// A path relative to its folder, segments lower-cased for ordering.
struct Listed {
  fs::path full;
  std::string rel;  // "/" between segments, letter case kept
  std::vector<std::string> key;
};

// Files under `dir` whose name ends in `ending` (lower case, matched in any
// letter case), ordered segment by segment on lower-cased names, so the
// contents of a folder "a" come before a file "a.json" beside it. Top-level
// folders named in `skip` (exact letter case) are not entered. Links to
// folders are not followed; folders that cannot be read are passed over.
std::vector<Listed> list_files(const fs::path& dir, std::string_view ending,
                               const std::set<std::string, std::less<>>& skip = {}) {
  std::vector<Listed> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    std::error_code tec;
    if (it.depth() == 0 && e.is_directory(tec) && skip.contains(e.path().filename().string())) {
      it.disable_recursion_pending();
      continue;
    }
    if (!e.is_regular_file(tec)) continue;
    const std::string name = e.path().filename().string();
    if (!ends_with_ci(name, ending)) continue;
    Listed l;
    l.full = e.path();
    l.rel = e.path().lexically_relative(dir).generic_string();
    for (const auto& seg : e.path().lexically_relative(dir)) l.key.push_back(text::lower(seg.string()));
    out.push_back(std::move(l));
  }
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.rel < b.rel;
  });
  return out;
}

std::vector<Listed> project_listing(const fs::path& pdir) {
  static const std::set<std::string, std::less<>> skip(SKIP_DIRS.begin(), SKIP_DIRS.end());
  std::vector<Listed> files = list_files(pdir, ".json", skip);
  std::erase_if(files, [](const Listed& l) { return l.full.filename() == "project.json"; });
  return files;
}

// The project folders under the root, ordered by lower-cased name. Throws
// when the root exists but cannot be listed.
std::vector<fs::path> project_dirs(const fs::path& root) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return dirs;
  for (const auto& e : fs::directory_iterator(root)) dirs.push_back(e.path());
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    const std::string la = text::lower(a.filename().string());
    const std::string lb = text::lower(b.filename().string());
    if (la != lb) return la < lb;
    return a.filename() < b.filename();
  });
  return dirs;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The parsed JSON document of a file, or none when it cannot be read, is not
// UTF-8 or is not JSON (a byte-order mark counts as not JSON).
std::optional<Json> read_json(const fs::path& p) {
  try {
    return json::parse(files::read_bytes(p));
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_text(const fs::path& p) {
  try {
    return files::read_bytes(p);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

// The relative name of a searched file: its relative path without the last
// extension of its name.
std::string label_name(const std::string& rel) {
  const auto slash = rel.rfind('/');
  const auto dot = rel.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return rel;
  return rel.substr(0, dot);
}

// One search over every old form at once: the forms as literals, longest
// first, letter case significant, matched anywhere (also inside longer
// words). Matching is on bytes, which for UTF-8 literals finds exactly what
// a search of the decoded text finds.
class OldPathPattern {
 public:
  explicit OldPathPattern(std::vector<std::string> forms) {
    std::sort(forms.begin(), forms.end());
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    std::stable_sort(forms.begin(), forms.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // A compiled pattern has a size limit, so a long list of forms is split
    // over several patterns; a text mentions an old path when any matches.
    std::string pattern;
    for (const auto& f : forms) {
      if (!pattern.empty()) pattern += '|';
      for (unsigned char c : f) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
        if (!plain) pattern += '\\';
        pattern += static_cast<char>(c);
      }
      if (pattern.size() >= kChunk) {
        add(pattern);
        pattern.clear();
      }
    }
    if (!pattern.empty()) add(pattern);
  }
  ~OldPathPattern() {
    for (auto& p : parts_) {
      pcre2_match_data_free(p.md);
      pcre2_code_free(p.code);
    }
  }
  OldPathPattern(const OldPathPattern&) = delete;
  OldPathPattern& operator=(const OldPathPattern&) = delete;

  bool found_in(std::string_view s) const {
    for (const auto& p : parts_)
      if (pcre2_match(p.code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, p.md, nullptr) >= 0)
        return true;
    return false;
  }

 private:
  static constexpr std::size_t kChunk = 8 * 1024;
  struct Part {
    pcre2_code* code;
    pcre2_match_data* md;
  };
  void add(const std::string& pattern) {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &err, &off, nullptr);
    if (!code) {
      std::array<PCRE2_UCHAR, 256> buf{};
      pcre2_get_error_message(err, buf.data(), buf.size());
      throw Error("bad_value", std::string("renomear tag: busca nos scripts falhou: ") +
                                   reinterpret_cast<const char*>(buf.data()));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    parts_.push_back(Part{code, pcre2_match_data_create_from_pattern(code, nullptr)});
  }
  std::vector<Part> parts_;
};

// Whether any code text of a project document (every text held, at any
// depth, under a member named "scripts" or "code") mentions an old path.
bool code_mentions(const Json& v, const OldPathPattern& pat, bool code) {
  if (v.is_string()) return code && pat.found_in(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (code_mentions(it.value(), pat, code || it.key() == "scripts" || it.key() == "code")) return true;
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (code_mentions(e, pat, code)) return true;
  }
  return false;
}

void search_scripts(const fs::path& dir, const std::string& prefix, const OldPathPattern& pat, Json& labels) {
  for (const auto& f : list_files(dir, ".py")) {
    auto txt = read_text(f.full);
    if (txt && pat.found_in(*txt)) labels.push_back(prefix + label_name(f.rel));
  }
}

Json empty_result() {
  return Json{{"tags", Json::array()}, {"projects", Json::object()}, {"scripts", Json::array()}, {"count", 0}};
}

}  // namespace

std::vector<fs::path> project_files(const fs::path& pdir) {
  std::vector<fs::path> out;
  for (auto& l : project_listing(pdir)) out.push_back(std::move(l.full));
  return out;
}

std::string project_collection(const Json& project) {
  if (!project.is_object()) return std::string(DEFAULT_COLLECTION);
  auto it = project.find("tag_collection");
  if (it == project.end() || !text::truthy(*it)) return std::string(DEFAULT_COLLECTION);
  return json::py_str(*it);
}

Json apply_projects(const fs::path& projects_root, RenameMap& m, Json* out) {
  Json local = Json::object();
  Json& result = out ? *out : local;
  for (const fs::path& pdir : project_dirs(projects_root)) {
    const fs::path pj = pdir / "project.json";
    if (!is_file(pj)) continue;
    auto project = read_json(pj);
    // A project.json that is not an object describes no project to rewrite.
    if (!project || !project->is_object()) continue;
    const std::string def = project_collection(*project);
    const std::string name = pdir.filename().string();
    for (const Listed& f : project_listing(pdir)) {
      auto doc = read_json(f.full);
      if (!doc) continue;
      const std::int64_t before = m.n;
      m.walk(*doc, def);
      if (m.n == before) continue;
      json::DumpOptions layout;
      layout.final_newline = false;
      files::atomic_write_bytes(f.full, json::dump_file_text(*doc, layout));
      if (!result.contains(name)) result[name] = Json::array();
      result[name].push_back(f.rel);
    }
  }
  return out ? result : local;
}

Json script_usage(const std::vector<RenamePair>& pairs, const fs::path& projects_root,
                  const std::optional<fs::path>& scripts_dir) {
  Json labels = Json::array();
  std::vector<std::string> forms;
  for (const auto& [old_path, new_path] : pairs) {
    // An empty form would match every text.
    if (!old_path.empty()) forms.push_back(old_path);
    auto [coll, rel] = split_path(old_path);
    if (coll == DEFAULT_COLLECTION && !rel.empty()) forms.push_back(rel);
  }
  if (forms.empty()) return labels;
  const OldPathPattern pat(std::move(forms));

  std::error_code ec;
  if (scripts_dir && fs::is_directory(*scripts_dir, ec))
    search_scripts(*scripts_dir, "Scripts do Server" + std::string(SEP), pat, labels);

  for (const fs::path& pdir : project_dirs(projects_root)) {
    const std::string name = pdir.filename().string();
    const std::pair<const char*, const char*> folders[] = {{"scripts", "Library"}, {"events", "Project Events"}};
    for (const auto& [folder, word] : folders) {
      if (fs::is_directory(pdir / folder, ec))
        search_scripts(pdir / folder, name + std::string(SEP) + word + std::string(SEP), pat, labels);
    }
    if (!is_file(pdir / "project.json")) continue;
    for (const Listed& f : project_listing(pdir)) {
      auto txt = read_text(f.full);
      if (!txt || !text::is_valid_utf8(*txt)) continue;
      if (txt->find("\"scripts\"") == std::string::npos &&
          f.full.filename().string().find("session_events") == std::string::npos)
        continue;
      Json doc;
      try {
        doc = json::parse(*txt);
      } catch (const json::ParseError&) {
        continue;
      }
      if (code_mentions(doc, pat, false)) labels.push_back(name + std::string(SEP) + label_name(f.rel));
    }
  }
  return labels;
}

Propagation apply(TagEngine& engine, const fs::path& projects_root, const std::vector<RenamePair>& pairs,
                  const std::optional<fs::path>& scripts_dir) {
  std::vector<RenamePair> kept;
  for (const auto& p : pairs)
    if (!p.first.empty() && !p.second.empty() && p.first != p.second) kept.push_back(p);
  Propagation out{empty_result(), std::nullopt, nullptr, false};
  if (kept.empty()) return out;

  RenameMap m(kept);
  std::vector<std::string> tags;
  Json projects = Json::object();
  Json scripts = Json::array();
  try {
    apply_tags(engine, m, &tags, &out.udt_changed);
    apply_projects(projects_root, m, &projects);
    scripts = script_usage(kept, projects_root, scripts_dir);
  } catch (const std::exception& e) {
    // What was rewritten before the failure stays rewritten; the caller
    // still needs to know it to save and announce it.
    out.error = e.what();
    out.failure = std::current_exception();
  }
  std::size_t files = 0;
  for (const auto& [name, list] : projects.items()) files += list.size();
  if (!tags.empty() || !projects.empty() || out.udt_changed)
    logger().info("renomear tag: {} referência(s) atualizada(s) ({} tag(s), {} arquivo(s) de projeto)", m.n,
                  tags.size(), files);
  if (!scripts.empty()) {
    std::string joined;
    for (const auto& l : scripts) {
      if (!joined.empty()) joined += "; ";
      joined += l.get<std::string>();
    }
    logger().warning("renomear tag: o caminho antigo aparece em scripts (não alterados): {}", joined);
  }
  out.result = Json{{"tags", tags}, {"projects", std::move(projects)}, {"scripts", std::move(scripts)}, {"count", m.n}};
  return out;
}

}  // namespace ox::tags
