// The rename map and the rewriting of tag definitions through it.
#include "orvantix/tags/rename_refs.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/tags/internal.hpp"

namespace ox::tags {

namespace {

bool is_tag_key(std::string_view key) {
  return std::find(TAG_KEYS.begin(), TAG_KEYS.end(), key) != TAG_KEYS.end();
}

bool starts_with_bracket(std::string_view s) {
  const std::string t = text::strip(s);
  return !t.empty() && t.front() == '[';
}

// The text of a member of a kind object: a missing, null or empty member is
// the empty text; a member that is not a text is a broken definition and
// throws (the caller reports it).
std::string member_text(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !text::truthy(*it)) return {};
  return it->get<std::string>();
}

}  // namespace

bool rewrite_udt_def(Json& def, RenameMap& m) {
  if (!def.is_object()) return false;
  const std::string_view dflt = DEFAULT_COLLECTION;
  bool changed = false;
  auto set = [&changed](Json& slot, std::string value) {
    if (slot.is_string() && slot.get_ref<const std::string&>() == value) return;
    slot = std::move(value);
    changed = true;
  };
  auto code_slot = [](Json& holder, const char* key) -> Json* {
    if (holder.is_string()) return &holder;
    if (holder.is_object()) {
      auto it = holder.find(key);
      if (it != holder.end() && it->is_string()) return &*it;
    }
    return nullptr;
  };
  if (auto e = def.find("expression"); e != def.end())
    if (Json* slot = code_slot(*e, "code")) set(*slot, m.text(slot->get_ref<const std::string&>(), dflt));
  if (auto q = def.find("query"); q != def.end() && q->is_object())
    if (Json* slot = code_slot(*q, "sql")) set(*slot, m.text(slot->get_ref<const std::string&>(), dflt));
  if (auto r = def.find("reference"); r != def.end())
    if (Json* slot = code_slot(*r, "path"))
      if (auto np = m.swap_path(slot->get_ref<const std::string&>(), dflt)) {
        ++m.n;
        set(*slot, *np);
      }
  if (auto a = def.find("alarms"); a != def.end() && a->is_structured()) {
    Json alarms = *a;
    m.walk(alarms, dflt);
    if (alarms != *a) {
      *a = std::move(alarms);
      changed = true;
    }
  }
  return changed;
}

std::string RenameMap::q(std::string_view p, std::string_view def) {
  const std::string t = text::strip(p);
  if (t.empty()) return {};
  std::string coll;
  std::string rel;
  if (t.front() == '[') {
    std::tie(coll, rel) = split_path(t);
  } else {
    coll = std::string(def);
    rel = split_path(t).second;
  }
  if (rel.empty()) return {};
  return text::lower("[" + coll + "]" + rel);
}

RenameMap::RenameMap(const std::vector<RenamePair>& pairs) {
  // All pairs hold at once: each old path maps to its new one and replaced
  // text is never looked at again, so {a} -> {b} and {b} -> {c} in one pass
  // and two tags can swap places. A caller with several moves of one tag
  // gives its first and last path.
  for (const auto& [old_path, new_path] : pairs) {
    if (old_path.empty() || new_path.empty() || old_path == new_path) continue;
    std::string ko = q(old_path, DEFAULT_COLLECTION);
    // A key without a name part would match every blank value under a tag key.
    if (ko.empty()) continue;
    map_.insert_or_assign(std::move(ko), new_path);
  }
}

std::optional<std::string> RenameMap::new_for(std::string_view s, std::string_view def) const {
  if (map_.empty()) return std::nullopt;
  const std::string k = q(s, def);
  if (k.empty()) return std::nullopt;
  auto it = map_.find(k);
  if (it == map_.end()) return std::nullopt;
  const std::string& full = it->second;
  auto [coll, rel] = split_path(full);
  if (!starts_with_bracket(s) && text::lower(coll) == text::lower(def)) return rel;
  return full;
}

std::optional<std::string> RenameMap::swap_path(std::string_view s, std::string_view def) const {
  if (auto r = new_for(s, def)) return r;
  const auto dot = s.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view base = s.substr(0, dot);
  const std::string_view prop = s.substr(dot + 1);
  if (prop.find('/') != std::string_view::npos || prop.empty()) return std::nullopt;
  if (auto r = new_for(base, def)) return *r + "." + std::string(prop);
  return std::nullopt;
}

std::string RenameMap::text(std::string_view s, std::string_view def) {
  std::size_t open = s.find('{');
  if (open == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  // A reference is "{", one or more characters that are not braces, "}".
  // Scanning resumes after a replaced or kept reference, or at the brace
  // that broke an attempt, so nothing is matched twice or across braces.
  while (open != std::string_view::npos) {
    const std::size_t stop = s.find_first_of("{}", open + 1);
    if (stop == std::string_view::npos) break;
    if (s[stop] == '{' || stop == open + 1) {
      open = s[stop] == '{' ? stop : s.find('{', stop);
      continue;
    }
    const std::string_view inner = s.substr(open + 1, stop - open - 1);
    if (auto r = swap_path(text::strip(inner), def)) {
      ++n;
      out.append(s.substr(copied, open - copied));
      out += '{';
      out += *r;
      out += '}';
      copied = stop + 1;
    }
    open = s.find('{', stop + 1);
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

std::string RenameMap::str(std::string_view v, std::string_view def, std::string_view key) {
  if (is_tag_key(key)) {
    if (auto r = swap_path(v, def)) {
      ++n;
      return *r;
    }
  }
  return text(v, def);
}

Json& RenameMap::walk(Json& obj, std::string_view def, std::string_view key) {
  auto visit = [&](Json& v, std::string_view k) {
    if (v.is_string()) {
      const auto& cur = v.get_ref<const std::string&>();
      std::string nv = str(cur, def, k);
      if (nv != cur) v = std::move(nv);
    } else if (v.is_structured()) {
      walk(v, def, k);
    }
  };
  if (obj.is_object()) {
    for (auto it = obj.begin(); it != obj.end(); ++it) visit(it.value(), it.key());
  } else if (obj.is_array()) {
    for (auto& v : obj) visit(v, key);
  }
  return obj;
}

std::vector<std::string> apply_tags(TagEngine& engine, RenameMap& m, std::vector<std::string>* updated,
                                    bool* udt_changed) {
  std::vector<std::string> result;
  const std::string_view def = DEFAULT_COLLECTION;
  for (const TagPtr& tag : engine.all_tags()) {
    if (tag->kind == "system" || tag->kind == "remote") continue;
    if (tag->instance && !tag->instance->empty()) continue;
    const std::int64_t before = m.n;
    Json changes = Json::object();
    if (tag->kind == "expression" && text::truthy(tag->expression)) {
      const std::string code = m.text(member_text(tag->expression, "code"), def);
      auto it = tag->expression.find("code");
      if (it == tag->expression.end() || *it != Json(code)) {
        Json e = tag->expression;
        e["code"] = code;
        changes["expression"] = std::move(e);
      }
    }
    if (tag->kind == "reference" && text::truthy(tag->reference)) {
      // Set whenever the path matched, even to the same text: the map's
      // counter says a reference to a moved tag was found.
      if (auto r = m.swap_path(member_text(tag->reference, "path"), def)) {
        ++m.n;
        Json ref = tag->reference;
        ref["path"] = *r;
        changes["reference"] = std::move(ref);
      }
    }
    if (tag->kind == "query" && text::truthy(tag->query)) {
      const std::string sql = m.text(member_text(tag->query, "sql"), def);
      auto it = tag->query.find("sql");
      if (it == tag->query.end() || *it != Json(sql)) {
        Json qy = tag->query;
        qy["sql"] = sql;
        changes["query"] = std::move(qy);
      }
    }
    if (text::truthy(tag->alarms)) {
      Json alarms = tag->alarms;  // a deep, independent copy
      m.walk(alarms, def);
      if (alarms != tag->alarms) changes["alarms"] = std::move(alarms);
    }
    if (changes.empty() || m.n == before) continue;
    try {
      engine.update_tag(Json(tag->path), changes);
    } catch (const std::exception& e) {
      logger().warning("renomear tag: não foi possível atualizar {}: {}", tag->path, e.what());
      continue;
    }
    result.push_back(tag->path);
    if (updated) updated->push_back(tag->path);
  }
  // Members of UDT instances are built from their UDT's member definitions
  // and the instance overrides: those follow the rename where they are
  // kept, so rebuilt members name the new paths.
  const bool any = engine.udt_walk([&m](Json& def) { return rewrite_udt_def(def, m); });
  if (udt_changed && any) *udt_changed = true;
  return result;
}

}  // namespace ox::tags
