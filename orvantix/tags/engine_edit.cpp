// Editing and deleting tags, their definition records, and the renames of
// the history and alarm profiles that tags name.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/engine_state.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/tags/internal.hpp"

namespace ox::tags {

namespace {

Json copy_or_empty(const Json& block) { return block.is_null() ? Json::object() : block; }

Json roles_json(const std::vector<std::string>& roles) {
  Json out = Json::array();
  for (const auto& r : roles) out.push_back(r);
  return out;
}

// The history setting without its null members; null when nothing is left.
Json compact_history(const Json& history) {
  if (!history.is_object() || history.empty()) return nullptr;
  Json out = Json::object();
  for (const auto& [k, v] : history.items())
    if (!v.is_null()) out[k] = v;
  return out.empty() ? Json() : out;
}

bool kind_is(const Json& kind, std::string_view want) {
  return kind.is_string() && kind.get_ref<const std::string&>() == want;
}

// The datatype a definition gets when it names none.
std::string effective_datatype(const Json& d) {
  auto it = d.find("datatype");
  if (it == d.end() || !text::truthy(*it)) return "Float";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

Json TagEngine::to_def(const Tag& tag) const {
  Json d = Json::object();
  d["path"] = tag.path;
  d["kind"] = tag.kind;
  d["datatype"] = tag.datatype;
  if (tag.kind == "device") {
    d["source"] = copy_or_empty(tag.source);
    if (!tag.writable) d["writable"] = false;
  } else if (tag.kind == "query") {
    d["query"] = copy_or_empty(tag.query);
  } else if (tag.kind == "expression") {
    d["expression"] = copy_or_empty(tag.expression);
  } else if (tag.kind == "reference") {
    d["reference"] = copy_or_empty(tag.reference);
    d["writable"] = tag.writable;
  } else {
    d["value"] = tag.default_value;
    if (!tag.persist) d["persist"] = false;
    if (!tag.writable) d["writable"] = false;
  }
  if (tag.deadband != 0.0) d["deadband"] = tag.deadband;
  if (!tag.eng_unit.empty()) d["eng_unit"] = tag.eng_unit;
  if (!tag.description.empty()) d["description"] = tag.description;
  if (!tag.enabled) d["enabled"] = false;
  if (!tag.format_string.empty()) d["format_string"] = tag.format_string;
  if (!tag.write_roles.empty()) d["write_roles"] = roles_json(tag.write_roles);
  if (!tag.read_roles.empty()) d["read_roles"] = roles_json(tag.read_roles);
  if (tag.custom.is_object() && !tag.custom.empty()) d["custom"] = tag.custom;
  if (Json h = compact_history(tag.history); !h.is_null()) d["history"] = std::move(h);
  // Alarm definitions are written whole: nothing of them is dropped.
  if (tag.alarms.is_array() && !tag.alarms.empty()) d["alarms"] = tag.alarms;
  return d;
}

// Only tags that have a stored record get a new one: system and remote tags
// never reach the definition file.
void TagEngine::refresh_def(const Tag& tag) {
  auto it = defs_.find(tag.id);
  if (it != defs_.end()) it->second = PackedDef::pack(to_def(tag));
}

TagPtr TagEngine::update_tag(const Json& path, const Json& patch_in) {
  const TagPtr old = get(path);
  const Json patch = patch_in.is_object() ? patch_in : Json::object();

  // A remote tag takes a new history setting and nothing else.
  if (old->kind == REMOTE_KIND && !patch.empty() && remote_port_) {
    bool only_history = true;
    for (const auto& [k, v] : patch.items())
      if (k != "path" && k != "history") only_history = false;
    const Json given = patch.value("path", Json());
    const std::string target = text::truthy(given) ? normalize_path(given) : old->path;
    if (only_history && target == old->path)
      return remote_port_->set_history(old->path, patch.value("history", Json()));
  }
  check_not_system(*old);
  if (old->instance) return update_member(old, patch);

  const Json patch_path = patch.value("path", Json());
  const std::string new_path = text::truthy(patch_path) ? normalize_path(patch_path) : old->path;

  Json copy = patch;
  bool keep_current = false;
  if (auto it = copy.find("default_value"); it != copy.end()) {
    Json dv = std::move(*it);
    copy.erase("default_value");
    if (!copy.contains("value")) {
      copy["value"] = std::move(dv);
      keep_current = true;
    }
  }
  if (auto it = copy.find("_keep_current"); it != copy.end()) {
    if (text::truthy(*it)) keep_current = true;
    copy.erase("_keep_current");
  }

  Json merged = to_def(*old);
  for (const auto& [k, v] : copy.items()) merged[k] = v;
  merged["path"] = new_path;

  const Json kind = merged.value("kind", Json());
  if (!kind_is(kind, "device")) merged.erase("source");
  if (!kind_is(kind, "query")) merged.erase("query");
  if (!kind_is(kind, "expression")) merged.erase("expression");
  if (!kind_is(kind, "reference")) merged.erase("reference");
  if (kind_is(kind, "reference") != (old->kind == "reference") && !copy.contains("writable"))
    merged.erase("writable");

  const bool patch_has_value = copy.contains("value");
  if (kind_is(kind, "memory") && !patch_has_value) {
    const std::string datatype = effective_datatype(merged);
    if (datatype != old->datatype) {
      Json converted;
      if (!old->value.is_null()) {
        try {
          converted = coerce_value(datatype, old->value);
        } catch (const std::invalid_argument&) {
          converted = nullptr;
        }
      }
      merged["value"] = std::move(converted);
    } else if (old->kind != "memory") {
      merged["value"] = old->value;
    }
  }

  TagPtr tag = build_tag(merged, old->id, true);

  if (old->kind == "memory" && tag->kind == "memory" && (!patch_has_value || keep_current) &&
      !old->value.is_null()) {
    try {
      tag->value = tag->coerce(old->value);
      if (tag->active()) {
        tag->quality = Quality::GOOD;
        tag->timestamp = old->timestamp != 0 ? old->timestamp : now_ms();
        tag->error.reset();
      }
    } catch (const std::invalid_argument&) {
      // The tag stays as its definition built it.
    }
  }
  const bool renamed = tag->path != old->path;
  if (renamed) {
    if (auto inst = inside_instance(tag->path))
      throw TagError("conflict", tag->path + " fica dentro da instância " + *inst);
  }
  if (old->kind == "query" && tag->kind == "query" && old->active() && tag->active() &&
      old->datatype == tag->datatype) {
    tag->value = old->value;
    tag->quality = old->quality;
    tag->timestamp = old->timestamp;
    tag->error = old->error;
  }
  if (renamed && paths_.contains(tag->path))
    throw TagError("conflict", "já existe uma tag em " + tag->path);
  if (derived_port_) derived_port_->check_cycle(tag);
  const bool derived = is_derived_kind(tag->kind);
  if (derived && old->kind == tag->kind && old->datatype == tag->datatype) {
    tag->value = old->value;
    tag->timestamp = old->timestamp;
  }

  paths_.erase(old->path);
  paths_.set(tag->path, tag);
  ids_.set(tag->id, tag);
  refresh_def(*tag);

  if (derived) {
    if (tag->active()) tag->quality = Quality::UNCERTAIN;
    if (derived_port_) derived_port_->recalc_quiet(tag);
  }
  notify_struct("updated", tag);
  notify_value(tag);
  if (renamed && !ids_.derived().empty() && derived_port_) {
    try {
      derived_port_->structure_changed("removed", old);
    } catch (const std::exception& e) {
      logger().exception(e, "erro ao recalcular as tags que dependem de {}", old->path);
    }
  }
  logger().info("tag alterada: {}{}", old->path, renamed ? " -> " + tag->path : std::string());
  return tag;
}

TagPtr TagEngine::delete_tag(const Json& path) {
  TagPtr tag = get(path);
  check_not_system(*tag);
  if (tag->instance)
    throw TagError("read_only",
                   fmt::format("{} é membro da instância {} (UDT {}): exclua a instância ou tire o "
                               "membro do UDT",
                               tag->path, *tag->instance, tag->udt.value_or("")));
  paths_.erase(tag->path);
  ids_.erase(tag->id);
  defs_.erase(tag->id);
  notify_struct("removed", tag);
  logger().info("tag excluída: {}", tag->path);
  return tag;
}

// --- history and alarm profiles ---------------------------------------------------

std::vector<std::string> TagEngine::history_usage(std::string_view store, bool enabled_only) const {
  std::vector<std::string> out;
  for (const auto& [id, t] : ids_) {
    if (!t->history.is_object() || t->history.empty()) continue;
    auto coll = t->history.find("collection");
    if (coll == t->history.end() || !coll->is_string() ||
        coll->get_ref<const std::string&>() != store)
      continue;
    if (enabled_only && !text::truthy(t->history.value("enabled", Json()))) continue;
    out.push_back(t->path);
  }
  // Byte order of UTF-8 texts is their code-point order.
  std::sort(out.begin(), out.end());
  return out;
}

int TagEngine::rename_history_store(const std::string& old_name, const Json& new_name) {
  int count = 0;
  for (const TagPtr& t : all_tags()) {
    if (!t->history.is_object() || t->history.empty()) continue;
    auto coll = t->history.find("collection");
    if (coll == t->history.end() || !coll->is_string() ||
        coll->get_ref<const std::string&>() != old_name)
      continue;
    *coll = new_name;
    ++count;
    refresh_def(*t);
    notify_struct("updated", t);
  }
  {
    udt_walk([&](Json& def) {
      auto h = def.find("history");
      if (h == def.end() || !h->is_object()) return false;
      auto coll = h->find("collection");
      if (coll == h->end() || !coll->is_string() || coll->get_ref<const std::string&>() != old_name)
        return false;
      *coll = new_name;
      return true;
    });
  }
  return count;
}

int TagEngine::rename_alarm_key(const char* key, const std::string& old_name,
                                const std::string& new_name) {
  auto fix_list = [&](Json& alarms) {
    int changed = 0;
    if (!alarms.is_array()) return 0;
    for (Json& a : alarms) {
      if (!a.is_object()) continue;
      auto it = a.find(key);
      if (it == a.end() || !it->is_string() || it->get_ref<const std::string&>() != old_name)
        continue;
      *it = new_name;
      ++changed;
    }
    return changed;
  };
  int count = 0;
  for (const TagPtr& t : all_tags()) {
    const int changed = fix_list(t->alarms);
    if (changed == 0) continue;
    count += changed;
    refresh_def(*t);
    notify_struct("updated", t);
  }
  {
    udt_walk([&](Json& def) {
      auto a = def.find("alarms");
      return a != def.end() && fix_list(*a) > 0;
    });
  }
  return count;
}

int TagEngine::rename_alarm_store(const std::string& old_name, const std::string& new_name) {
  return rename_alarm_key("history_collection", old_name, new_name);
}

int TagEngine::rename_alarm_status_store(const std::string& old_name, const std::string& new_name) {
  return rename_alarm_key("status_collection", old_name, new_name);
}

}  // namespace ox::tags
