// The UDT half of the tag engine: the UDTs stored in tag collections, the
// instances placed in the tag tree, the member tags built from them, member
// edits kept as overrides, and the walk over every member definition.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/collections.hpp"
#include "orvantix/tags/definitions.hpp"
#include "orvantix/tags/derived.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/engine_state.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/tags/udt.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/tags/internal.hpp"

namespace ox::tags {

namespace {

using json::field;

std::string as_arg(const Json& v) { return v.is_string() ? v.get<std::string>() : json::py_str(v); }

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

const TagPtr* member_in(const TagEngine::MemberMap& map, const std::string& member) {
  for (const auto& [m, t] : map)
    if (m == member) return &t;
  return nullptr;
}

Json& overrides_of(Json& inst) {
  Json& ov = inst["overrides"];
  if (!ov.is_object()) ov = Json::object();
  return ov;
}

const Json kNoUdts = Json::object();

}  // namespace

UdtInUse::UdtInUse(std::string message, std::vector<std::string> paths)
    : TagError("conflict", std::move(message)), instances(std::move(paths)) {}

// --- UDT tables and the UDT store -------------------------------------------------

const Json& TagEngine::udts(std::string_view coll) {
  TagCollections* store = coll_store();
  auto n = collections->find(coll);
  if (!store || !n || *n == SYSTEM_COLLECTION || !store->items().contains(*n)) return kNoUdts;
  if (auto it = udt_cache_.find(*n); it != udt_cache_.end()) return it->second;
  Json table = Json::object();
  const Json& rec = std::as_const(*store).items().at(*n);
  if (const Json* list = field(rec, "udts"); list && list->is_array()) {
    for (const Json& raw : *list) {
      try {
        Json d = clean_udt(raw);
        const std::string name = d["name"].get<std::string>();
        table[name] = std::move(d);
      } catch (const UdtError& e) {
        logger().error("UDT ignorado em {}: {}", *n, e.what());
      }
    }
  }
  return udt_cache_.emplace(*n, std::move(table)).first->second;
}

std::string TagEngine::udt_coll(std::string_view coll) const {
  auto n = collections->find(coll);
  if (!n || !coll_store())
    throw TagError("not_found", "collection não encontrado: " + std::string(coll));
  if (*n == SYSTEM_COLLECTION || text::truthy(collections->remote(*n)))
    throw TagError("read_only", "o collection " + *n + " não tem UDTs");
  return *n;
}

std::vector<TagEngine::InstancePtr> TagEngine::udt_instances(std::string_view coll,
                                                             const std::optional<std::string>& name,
                                                             bool nested) {
  std::vector<InstancePtr> out;
  auto n = collections->find(coll);
  if (!n) return out;
  const Json table = udts(*n);
  std::set<std::string> users;
  if (nested && name)
    for (const auto& [u, d] : table.items())
      if (uses_udt(table, u, *name)) users.insert(u);
  const std::string prefix = "[" + *n + "]";
  for (const auto& [key, rec] : insts_) {
    if (!starts_with(key, prefix)) continue;
    const std::string udt = rec->value("udt", "");
    if (!name || udt == *name || users.count(udt)) out.push_back(rec);
  }
  std::stable_sort(out.begin(), out.end(), [](const InstancePtr& a, const InstancePtr& b) {
    return text::lower((*a)["path"].get<std::string>()) <
           text::lower((*b)["path"].get<std::string>());
  });
  return out;
}

// A stored definition that the table leaves out because it fails validation
// (written by hand, or by an older version) is written back as it is: saving
// a sibling must not lose it. It goes only when a saved definition takes its
// name. A failed write puts the collection's record back as it was, so that
// memory and file keep agreeing.
void TagEngine::store_udts(const std::string& coll, const Json& defs,
                           const std::set<std::string>* changed) {
  TagCollections& store = *coll_store();
  Json& entry = store.items()[coll];
  const Json entry_before = entry;
  std::map<std::string, Json> previous;
  std::set<std::string> taken;
  for (const auto& [name, d] : defs.items()) taken.insert(text::lower(name));
  // (sort key, definition) of every definition to write.
  std::vector<std::pair<std::string, const Json*>> order;
  if (const Json* list = field(entry_before, "udts"); list && list->is_array()) {
    for (const Json& d : *list) {
      const Json* name = d.is_object() ? field(d, "name") : nullptr;
      if (name && name->is_string()) previous[name->get<std::string>()] = d;
      bool refused = false;
      try {
        clean_udt(d);
      } catch (const UdtError&) {
        refused = true;
      }
      if (!refused) continue;
      const std::string key = name && name->is_string() ? text::lower(name->get<std::string>()) : std::string();
      if (!taken.count(key)) order.emplace_back(key, &d);
    }
  }
  for (const auto& [name, d] : defs.items()) {
    auto prev = previous.find(name);
    const bool keep_stored = changed && !changed->count(name) && prev != previous.end();
    order.emplace_back(text::lower(name), keep_stored ? &prev->second : &d);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!order.empty()) {
    Json list = Json::array();
    for (const auto& [key, d] : order) list.push_back(*d);
    entry["udts"] = std::move(list);
  } else {
    entry.erase("udts");
  }
  if (udt_hold_ != 0) {
    udt_dirty_ = true;
  } else {
    try {
      store.save();
    } catch (...) {
      entry = entry_before;
      throw;
    }
  }
  auto cached = udt_cache_.find(coll);
  if (changed && cached != udt_cache_.end())
    cached->second = defs;
  else if (cached != udt_cache_.end())
    udt_cache_.erase(cached);
}

TagEngine::UdtSaveHold::UdtSaveHold(TagEngine& e) : e_(&e) { ++e.udt_hold_; }

void TagEngine::UdtSaveHold::release() {
  if (!e_) return;
  TagEngine& e = *std::exchange(e_, nullptr);
  if (--e.udt_hold_ == 0 && e.udt_dirty_) {
    e.udt_dirty_ = false;
    if (TagCollections* store = e.coll_store()) store->save();
  }
}

TagEngine::UdtSaveHold::~UdtSaveHold() {
  try {
    release();
  } catch (const std::exception& err) {
    logger().exception(err, "falha ao gravar os UDTs");
  }
}

Json TagEngine::save_udt(std::string_view coll_in, const Json& raw,
                         const std::optional<std::string>& old_name, bool rebuild) {
  const std::string coll = udt_coll(coll_in);
  Json d;
  try {
    d = clean_udt(raw);
  } catch (const UdtError& e) {
    throw TagError("bad_value", e.what());
  }
  const std::string name = d["name"].get<std::string>();
  Json work = udts(coll);
  const bool given = old_name && !old_name->empty();
  const std::string old = given ? *old_name : name;
  if (given && !work.contains(*old_name))
    throw TagError("not_found", "UDT não encontrado: " + *old_name);
  bool exists = false;
  for (const auto& [k, v] : work.items()) exists = exists || text::lower(k) == text::lower(name);
  if (exists && (text::lower(name) != text::lower(old) || !given))
    throw TagError("conflict", "já existe um UDT chamado " + name);
  for (const Json& m : d["members"]) {
    if (m.value("kind", "") != "udt") continue;
    const std::string inner = m.value("udt", "");
    if (!work.contains(inner) && inner != name)
      throw TagError("bad_value", m.value("name", "") + ": UDT não existe: " + inner);
  }
  work.erase(old);
  const bool rename = old != name;
  if (rename) {
    auto retarget = [&](Json& def) {
      bool any = false;
      for (Json& m : def["members"])
        if (m.value("kind", "") == "udt" && m.value("udt", "") == old) {
          m["udt"] = name;
          any = true;
        }
      return any;
    };
    for (auto& [k, v] : work.items()) {
      Json copy = v;
      if (retarget(copy)) v = std::move(copy);
    }
    retarget(d);
  }
  work[name] = d;
  if (uses_udt(work, name, name))
    throw TagError("bad_value", "o UDT " + name + " não pode estar dentro dele mesmo");

  TagCollections& store = *coll_store();
  const Json* stored = field(std::as_const(store).items().at(coll), "udts");
  const Json previous_list = stored && stored->is_array() ? *stored : Json::array();
  const std::set<std::string> only{name};
  store_udts(coll, work, rename ? nullptr : &only);
  if (rename)
    for (const InstancePtr& rec : udt_instances(coll, old)) (*rec)["udt"] = name;
  const std::vector<InstancePtr> affected = udt_instances(coll, name, true);

  Json result = Json::object();
  result["udt"] = d;
  result["instances"] = affected.size();
  result["errors"] = Json::array();
  if (!rebuild) {
    Json list = Json::array();
    for (const InstancePtr& rec : affected) list.push_back(*rec);
    result["affected"] = std::move(list);
    return result;
  }
  Json& errors = result["errors"];
  {
    auto scope = derived->bulk_changes();
    for (const InstancePtr& rec : affected) {
      try {
        apply_instance(*rec);
      } catch (const TagError& e) {
        errors.push_back({{"path", (*rec)["path"]}, {"message", e.message()}});
      } catch (const InvalidValue& e) {
        errors.push_back({{"path", (*rec)["path"]}, {"message", e.what()}});
      }
    }
  }
  if (!errors.empty() && errors.size() == affected.size()) {
    Json previous = Json::object();
    for (const Json& entry : previous_list)
      if (entry.is_object() && entry.contains("name") && entry["name"].is_string())
        previous[entry["name"].get<std::string>()] = entry;
    store_udts(coll, previous);
    for (const InstancePtr& rec : affected) {
      if (rename && rec->value("udt", "") == name) (*rec)["udt"] = old;
      try {
        apply_instance(*rec);
      } catch (const TagError&) {
        // The instance keeps what its failed rebuild left; its record says why.
      } catch (const InvalidValue&) {
        // As above.
      }
    }
    throw TagError("bad_value", "o UDT alterado não serve nas instâncias: " +
                                    errors[0]["message"].get<std::string>());
  }
  logger().info("UDT {} salvo em {} ({} instância(s))", name, coll, affected.size());
  return result;
}

void TagEngine::delete_udt(std::string_view coll_in, const std::string& name) {
  const std::string coll = udt_coll(coll_in);
  Json work = udts(coll);
  if (!work.contains(name)) throw TagError("not_found", "UDT não encontrado: " + name);
  std::vector<std::string> users;
  for (const auto& [u, d] : work.items()) {
    if (u == name) continue;
    for (const Json& m : d["members"])
      if (m.value("kind", "") == "udt" && m.value("udt", "") == name) {
        users.push_back(u);
        break;
      }
  }
  std::vector<std::string> paths;
  for (const InstancePtr& rec : udt_instances(coll, name))
    paths.push_back((*rec)["path"].get<std::string>());
  if (!paths.empty() || !users.empty()) {
    std::vector<std::string> parts;
    if (!paths.empty()) {
      std::string shown;
      for (std::size_t i = 0; i < paths.size() && i < 5; ++i) shown += (i ? ", " : "") + paths[i];
      parts.push_back(
          fmt::format("{} instância(s): {}{}", paths.size(), shown, paths.size() > 5 ? " …" : ""));
    }
    if (!users.empty())
      parts.push_back("usado nos UDTs " + fmt::format("{}", fmt::join(users, ", ")));
    throw UdtInUse("o UDT " + name + " está em uso – " + fmt::format("{}", fmt::join(parts, "; ")),
                   paths);
  }
  work.erase(name);
  store_udts(coll, work);
  logger().info("UDT excluído: {}/{}", coll, name);
}

// --- instance records ----------------------------------------------------------------

Json TagEngine::clean_instance(const Json& d) const {
  const Json* path = field(d, "path");
  auto [coll_raw, rel_raw] = split_path(path ? *path : Json());
  const std::string coll = user_collection(coll_raw);
  const std::string rel = normalize_rel(rel_raw);
  if (rel.empty() || !path_re_match(rel))
    throw InvalidValue("caminho de instância inválido: " + quoted(Json(rel)));
  const std::string udt = text::strip(text_or_empty(field(d, "udt")));
  if (udt.empty()) throw InvalidValue(rel + ": escolha o UDT da instância");
  Json maps[3];
  const char* keys[3] = {"params", "overrides", "values"};
  for (int i = 0; i < 3; ++i) {
    const Json* v = field(d, keys[i]);
    maps[i] = v && text::truthy(*v) ? *v : Json::object();
    if (!maps[i].is_object())
      throw InvalidValue(rel + ": params, overrides e values devem ser objetos");
  }
  Json rec = Json::object();
  rec["path"] = full_path(coll, rel);
  rec["udt"] = udt;
  rec["params"] = maps[0];
  Json ov = Json::object();
  for (const auto& [k, v] : maps[1].items())
    if (v.is_object() && !v.empty()) ov[k] = v;
  rec["overrides"] = std::move(ov);
  rec["values"] = maps[2];
  const std::string description = text::strip(text_or_empty(field(d, "description")));
  if (!description.empty()) rec["description"] = description;
  return rec;
}

void TagEngine::inst_put(const std::string& path, InstancePtr rec) {
  insts_.set(path, std::move(rec));
  inst_lower_[text::lower(path)] = path;
}

void TagEngine::inst_drop(const std::string& path) {
  insts_.erase(path);
  auto it = inst_lower_.find(text::lower(path));
  if (it != inst_lower_.end() && it->second == path) inst_lower_.erase(it);
}

// Instance paths are unique without regard to letter case and never nested,
// so the lower-cased index answers with one lookup per path segment and one
// ordered range for the instances below the path.
void TagEngine::check_free(const std::string& path,
                           const std::optional<std::string>& inst_path) const {
  // Only the members of the instance being moved may stand there.
  if (const TagPtr* t = paths_.find(path); t && (!inst_path || (*t)->instance != inst_path))
    throw TagError("conflict", "já existe uma tag em " + path);
  const std::string low = text::lower(path);
  auto other = [&](const std::string& key) { return !inst_path || key != *inst_path; };
  if (auto it = inst_lower_.find(low); it != inst_lower_.end() && other(it->second))
    throw TagError("conflict", "já existe a instância " + it->second);
  for (std::size_t slash = low.find('/'); slash != std::string::npos;
       slash = low.find('/', slash + 1)) {
    auto it = inst_lower_.find(low.substr(0, slash));
    if (it != inst_lower_.end() && other(it->second))
      throw TagError("conflict", path + " fica dentro de outra instância (" + it->second + ")");
  }
  const std::string below = low + "/";
  for (auto it = inst_lower_.lower_bound(below);
       it != inst_lower_.end() && it->first.compare(0, below.size(), below) == 0; ++it)
    if (other(it->second))
      throw TagError("conflict", path + " fica dentro de outra instância (" + it->second + ")");
}

// Instance paths are unique without regard to letter case, so a path in
// another case names one instance at most: the lower-cased index finds it.
std::optional<std::string> TagEngine::stored_instance_path(const Json& path) const {
  if (const InstancePtr* rec = insts_.find(path)) return (**rec)["path"].get<std::string>();
  auto it = inst_lower_.find(text::lower(normalize_path(path)));
  if (it == inst_lower_.end()) return std::nullopt;
  return it->second;
}

TagEngine::InstancePtr TagEngine::get_instance(const Json& path) const {
  if (auto stored = stored_instance_path(path))
    if (InstancePtr* rec = insts_.find(*stored)) return *rec;
  throw TagError("not_found", "instância não encontrada: " + as_arg(path));
}

TagEngine::MemberMap TagEngine::instance_tags(const Json& path) const {
  if (auto stored = stored_instance_path(path))
    if (MemberMap* m = inst_tags_.find(*stored)) return *m;
  return {};
}

Json TagEngine::instance_def(const Json& inst) const {
  Json out = Json::object();
  out["path"] = inst.value("path", "");
  out["kind"] = "instance";
  out["udt"] = inst.value("udt", "");
  out["params"] = inst.value("params", Json::object());
  if (const Json* d = field(inst, "description"); d && text::truthy(*d)) out["description"] = *d;
  if (const Json* ov = field(inst, "overrides"); ov && ov->is_object() && !ov->empty())
    out["overrides"] = *ov;
  Json values = inst.value("values", Json::object());
  if (!values.is_object()) values = Json::object();
  if (const MemberMap* members = inst_tags_.find(out["path"].get<std::string>()))
    for (const auto& [m, t] : *members)
      if (t->kind == "memory") values[m] = t->value;
  if (!values.empty()) out["values"] = std::move(values);
  return out;
}

std::vector<UdtEntry> TagEngine::expand_instance(const Json& inst) {
  const std::string path = inst.value("path", "");
  auto [coll, rel] = split_path(path);
  try {
    return expand(udts(coll), inst.value("udt", ""), inst.value("params", Json::object()),
                  last_segment(rel), path);
  } catch (const UdtError& e) {
    throw InvalidValue(path + ": " + e.what());
  }
}

// --- building member tags ----------------------------------------------------------

std::vector<TagPtr> TagEngine::apply_instance(Json& inst, bool notify, const MemberMap* old) {
  const std::string path = inst.value("path", "");
  auto [coll, rel] = split_path(path);
  MemberMap prev;
  if (old)
    prev = *old;
  else if (const MemberMap* m = inst_tags_.find(path))
    prev = *m;
  struct Build {
    std::string member;
    TagPtr tag;
    TagPtr prev;
  };
  std::vector<Build> builds;
  std::set<std::string> seen;
  const Json* overrides = field(inst, "overrides");
  const Json* values = field(inst, "values");
  for (UdtEntry& e : expand_instance(inst)) {
    const Json* ov = overrides ? field(*overrides, e.member.c_str()) : nullptr;
    Json def = apply_override(e.def, ov ? *ov : Json());
    const TagPtr* p = member_in(prev, e.member);
    const std::string kind =
        text::truthy(def.value("kind", Json())) ? json::py_str(def["kind"]) : "memory";
    if (kind == "memory") {
      const Json* stored = values ? field(*values, e.member.c_str()) : nullptr;
      if (p && (*p)->kind == "memory" && !(*p)->value.is_null()) {
        const Json dt = def.value("datatype", Json());
        try {
          def["value"] = coerce_value(text::truthy(dt) ? json::py_str(dt) : "Float", (*p)->value);
        } catch (const std::invalid_argument&) {
          // The member starts from its definition's own value.
        }
      } else if (stored) {
        def["value"] = *stored;
      }
    }
    const std::string full = full_path(coll, rel + "/" + e.member);
    if (!seen.insert(text::lower(full)).second)
      throw TagError("conflict", path + ": membro repetido " + e.member);
    def["path"] = full;
    TagPtr tag;
    try {
      tag = build_tag(def, p ? (*p)->id : -1, false);
    } catch (const InvalidValue& err) {
      throw InvalidValue(path + " – membro " + e.member + ": " + err.what());
    }
    if (const TagPtr* there = paths_.find(tag->path); there && (*there)->instance != path)
      throw TagError("conflict",
                     "já existe uma tag em " + tag->path + " (fora da instância " + path + ")");
    builds.push_back({e.member, std::move(tag), p ? *p : nullptr});
  }

  std::set<std::string> keep;
  for (const Build& b : builds) keep.insert(b.member);
  for (const auto& [m, p] : prev) {
    if (keep.count(m)) continue;
    const TagPtr* held = ids_.find(p->id);
    if (!held || *held != p) continue;
    if (paths_.find(p->path)) paths_.erase(p->path);
    ids_.erase(p->id);
    if (notify) notify_struct("removed", p);
  }
  MemberMap fresh;
  for (Build& b : builds) {
    TagPtr& t = b.tag;
    t->instance = path;
    t->member = b.member;
    t->udt = inst.value("udt", "");
    if (!b.prev) {
      t->id = next_id_++;
    } else {
      if (const TagPtr* there = paths_.find(b.prev->path); there && *there == b.prev)
        paths_.erase(b.prev->path);
      if (t->kind == "query" && b.prev->kind == "query" && t->active() && b.prev->active() &&
          t->datatype == b.prev->datatype) {
        t->value = b.prev->value;
        t->quality = b.prev->quality;
        t->timestamp = b.prev->timestamp;
        t->error = b.prev->error;
      }
    }
    paths_.set(t->path, t);
    ids_.set(t->id, t);
    fresh.emplace_back(b.member, t);
    if (notify) {
      notify_struct(b.prev ? "updated" : "added", t);
      if (b.prev) notify_value(t);
    }
  }
  inst_tags_.set(path, fresh);
  inst.erase("error");
  if (notify)
    for (const auto& [m, t] : fresh)
      if (is_derived_kind(t->kind)) derived->recalc(t);
  std::vector<TagPtr> out;
  out.reserve(fresh.size());
  for (auto& [m, t] : fresh) out.push_back(t);
  return out;
}

std::vector<TagPtr> TagEngine::add_instance(const Json& d, bool notify, bool strict) {
  Json rec = clean_instance(d);
  const std::string path = rec["path"].get<std::string>();
  if (strict) check_path_length(path);
  check_free(path);
  auto ptr = std::make_shared<Json>(std::move(rec));
  inst_put(path, ptr);
  std::vector<TagPtr> tags;
  std::string failure;
  try {
    tags = apply_instance(*ptr, notify);
  } catch (const TagError& e) {
    if (strict) {
      inst_drop(path);
      throw;
    }
    failure = e.message();
  } catch (const InvalidValue& e) {
    if (strict) {
      inst_drop(path);
      throw;
    }
    failure = e.what();
  }
  if (!failure.empty()) {
    (*ptr)["error"] = failure;
    logger().error("instância {} sem tags: {}", path, failure);
    return {};
  }
  if (notify)
    logger().info("instância criada: {} (UDT {}, {} tag(s))", path,
                  (*ptr)["udt"].get<std::string>(), tags.size());
  return tags;
}

// --- update and removal ----------------------------------------------------------------

TagEngine::InstancePtr TagEngine::update_instance(const Json& path_in, const Json& d) {
  InstancePtr rec = get_instance(path_in);
  Json snapshot = *rec;
  snapshot.erase("error");
  const std::string cur = (*rec)["path"].get<std::string>();
  const MemberMap* had = inst_tags_.find(cur);
  const std::optional<MemberMap> former = had ? std::optional<MemberMap>(*had) : std::nullopt;

  const Json* given = field(d, "path");
  std::string target = given && text::truthy(*given) ? normalize_path(*given) : cur;
  if (target != cur) {
    Json probe = *rec;
    probe["path"] = target;
    const std::string cleaned = clean_instance(probe)["path"].get<std::string>();
    check_path_length(cleaned);
    check_free(cleaned, cur);
    if (text::lower(cleaned) != text::lower(cur)) {
      const std::string lc = text::lower(cleaned);
      for (const auto& [id, t] : ids_) {
        if (t->instance == cur) continue;
        const std::string lp = text::lower(t->path);
        if (lp == lc || starts_with(lp, lc + "/"))
          throw TagError("conflict", "já existe " + cleaned);
      }
    }
    target = cleaned;
  }
  if (const Json* p = field(d, "params")) {
    if (!p->is_object()) throw InvalidValue("params deve ser um objeto");
    Json merged = rec->value("params", Json::object());
    for (const auto& [k, v] : p->items()) merged[k] = v;
    (*rec)["params"] = std::move(merged);
  }
  if (const Json* u = field(d, "udt"); u && text::truthy(*u))
    (*rec)["udt"] = text::strip(json::py_str(*u));
  if (const Json* desc = field(d, "description"))
    (*rec)["description"] = text::truthy(*desc) ? text::strip(json::py_str(*desc)) : std::string();
  if (const Json* ov = field(d, "overrides"); ov && ov->is_object()) {
    Json kept = Json::object();
    for (const auto& [k, v] : ov->items())
      if (v.is_object() && !v.empty()) kept[k] = v;
    (*rec)["overrides"] = std::move(kept);
  }
  const bool moved = target != cur;
  if (moved) {
    inst_drop(cur);
    if (inst_tags_.find(cur)) inst_tags_.erase(cur);
    (*rec)["path"] = target;
    inst_put(target, rec);
  }
  const MemberMap none;
  try {
    apply_instance(*rec, true, former ? &*former : &none);
  } catch (const std::exception& e) {
    const bool known = dynamic_cast<const TagError*>(&e) || dynamic_cast<const InvalidValue*>(&e);
    if (!known) throw;
    if (moved) inst_drop(target);
    *rec = snapshot;
    inst_put(cur, rec);
    if (former)
      inst_tags_.set(cur, *former);
    else if (inst_tags_.find(cur))
      inst_tags_.erase(cur);
    throw;
  }
  logger().info("instância alterada: {}{}", cur, moved ? " -> " + target : std::string());
  return rec;
}

Json TagEngine::remove_instance(const Json& path_in) {
  InstancePtr rec = get_instance(path_in);
  Json def = instance_def(*rec);
  const std::string path = (*rec)["path"].get<std::string>();
  {
    auto scope = derived->bulk_changes();
    MemberMap members;
    if (inst_tags_.find(path)) members = inst_tags_.pop(path);
    for (const auto& [m, t] : members) {
      const TagPtr* held = ids_.find(t->id);
      if (!held || *held != t) continue;
      if (paths_.find(t->path)) paths_.erase(t->path);
      ids_.erase(t->id);
      notify_struct("removed", t);
    }
  }
  inst_drop(path);
  logger().info("instância excluída: {}", path);
  return def;
}

// --- member edits ----------------------------------------------------------------------

Json TagEngine::member_base_def(const TagPtr& tag) {
  InstancePtr rec = get_instance(Json(tag->instance.value_or("")));
  const std::string member = tag->member.value_or("");
  for (UdtEntry& e : expand_instance(*rec)) {
    if (e.member != member) continue;
    Json def = std::move(e.def);
    const Json kind = def.value("kind", Json());
    if (!text::truthy(kind) || kind == "memory") def["value"] = tag->value;
    def["path"] = tag->path;
    return to_def(*build_tag(def, tag->id, false));
  }
  throw InvalidValue("o membro " + member + " não existe mais no UDT " + rec->value("udt", ""));
}

std::pair<TagEngine::InstancePtr, Json> TagEngine::member_override(const TagPtr& tag,
                                                                   const Json& d) {
  if (const Json* p = field(d, "path"); p && text::truthy(*p) && normalize_path(*p) != tag->path)
    throw TagError("read_only", tag->path + " é membro da instância " + tag->instance.value_or("") +
                                    ": renomeie a instância ou o membro no UDT " +
                                    tag->udt.value_or(""));
  InstancePtr rec = get_instance(Json(tag->instance.value_or("")));
  Json merged = to_def(*tag);
  if (d.is_object())
    for (const auto& [k, v] : d.items()) merged[k] = v;
  merged["path"] = tag->path;
  const Json kind = merged.value("kind", Json());
  if (kind != "device") merged.erase("source");
  if (kind != "query") merged.erase("query");
  if (kind != "expression") merged.erase("expression");
  if (kind != "reference") merged.erase("reference");
  const Json fresh = to_def(*build_tag(merged, tag->id, true));
  return {rec, diff(member_base_def(tag), fresh)};
}

TagPtr TagEngine::member_value(const Json& inst, const TagPtr& tag, const Json& d) {
  const MemberMap* members = inst_tags_.find(inst.value("path", ""));
  const TagPtr* found = members ? member_in(*members, tag->member.value_or("")) : nullptr;
  if (!found) return tag;
  const TagPtr& t = *found;
  const Json* v = field(d, "value");
  if (v && !v->is_null() && t->kind == "memory") {
    try {
      t->value = t->coerce(*v);
      t->quality = Quality::GOOD;
      t->timestamp = now_ms();
      notify_value(t);
    } catch (const std::invalid_argument&) {
      // A value the datatype refuses is dropped; the edit itself stands.
    }
  }
  return t;
}

std::vector<TagEngine::MemberOutcome> TagEngine::update_members(
    const std::vector<std::pair<TagPtr, Json>>& items) {
  std::vector<MemberOutcome> out(items.size());
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
  std::map<std::string, std::map<std::string, Json>> saved;
  // The changes accepted so far for each member: a member edited twice is
  // not rebuilt in between, so its second edit starts from the first one
  // instead of replacing it.
  std::map<std::int64_t, Json> accepted;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& [tag, given] = items[i];
    try {
      Json d = given;
      if (auto prior = accepted.find(tag->id); prior != accepted.end() && d.is_object()) {
        Json both = prior->second;
        for (const auto& [k, v] : d.items()) both[k] = v;
        d = std::move(both);
      }
      auto [rec, ov] = member_override(tag, d);
      const std::string path = (*rec)["path"].get<std::string>();
      const std::string member = tag->member.value_or("");
      Json& overrides = overrides_of(*rec);
      auto& before = saved[path];
      if (!before.count(member))
        before[member] = overrides.contains(member) ? overrides[member] : Json();
      if (!ov.empty())
        overrides[member] = std::move(ov);
      else
        overrides.erase(member);
      auto g = std::find_if(groups.begin(), groups.end(),
                            [&](const auto& x) { return x.first == path; });
      if (g == groups.end()) g = groups.insert(groups.end(), {path, {}});
      g->second.push_back(i);
      if (d.is_object()) accepted[tag->id] = std::move(d);
    } catch (const TagError&) {
      out[i].error = std::current_exception();
    } catch (const std::invalid_argument&) {
      out[i].error = std::current_exception();
    }
  }
  auto scope = derived->bulk_changes();
  for (const auto& [path, positions] : groups) {
    InstancePtr* found = insts_.find(path);
    if (!found) continue;
    InstancePtr rec = *found;
    std::exception_ptr failure;
    try {
      apply_instance(*rec);
    } catch (const TagError&) {
      failure = std::current_exception();
    } catch (const InvalidValue&) {
      failure = std::current_exception();
    }
    if (!failure) {
      for (std::size_t i : positions)
        out[i].tag = member_value(*rec, items[i].first, items[i].second);
      continue;
    }
    Json& overrides = overrides_of(*rec);
    for (const auto& [member, ov] : saved[path]) {
      if (ov.is_object() && !ov.empty())
        overrides[member] = ov;
      else
        overrides.erase(member);
    }
    for (std::size_t i : positions) out[i].error = failure;
    try {
      apply_instance(*rec);
    } catch (const TagError& e) {
      // The caller gets the change's own failure; this second one only the log.
      logger().warning("instância {}: não foi possível refazer depois da falha: {}", path, e.message());
    } catch (const InvalidValue& e) {
      logger().warning("instância {}: não foi possível refazer depois da falha: {}", path, e.what());
    }
  }
  return out;
}

TagPtr TagEngine::update_member(const TagPtr& tag, const Json& d) {
  auto results = update_members({{tag, d}});
  if (results[0].error) std::rethrow_exception(results[0].error);
  return results[0].tag;
}

TagPtr TagEngine::reset_member(const Json& tag_path, const std::vector<std::string>& fields) {
  const TagPtr tag = get(tag_path);
  if (!tag->instance || tag->instance->empty())
    throw TagError("bad_value", tag->path + " não é membro de instância");
  InstancePtr rec = get_instance(Json(*tag->instance));
  const std::string member = tag->member.value_or("");
  Json& overrides = overrides_of(*rec);
  Json ov = overrides.contains(member) && overrides[member].is_object() ? overrides[member]
                                                                        : Json::object();
  if (!fields.empty())
    for (const auto& f : fields) ov.erase(f);
  else
    ov = Json::object();
  if (!ov.empty())
    overrides[member] = std::move(ov);
  else
    overrides.erase(member);
  apply_instance(*rec);
  const MemberMap* members = inst_tags_.find((*rec)["path"].get<std::string>());
  const TagPtr* t = members ? member_in(*members, member) : nullptr;
  if (!t) throw TagError("not_found", "tag não encontrada: " + tag->path);
  return *t;
}

// --- re-application and the walk --------------------------------------------------------

Json TagEngine::missing_variables(const std::vector<Json>& insts) {
  Json out = Json::array();
  std::set<std::pair<std::string, std::string>> seen;
  for (const Json& inst : insts) {
    for (UdtEntry& e : expand_instance(inst)) {
      if (!e.var.is_object()) continue;
      std::string device = text_or_empty(field(e.var, "device"));
      std::string name = text_or_empty(field(e.var, "name"));
      if (device.empty() || name.empty()) continue;
      if (vars_.contains(VariableKey{device, name})) continue;
      if (!seen.emplace(std::move(device), std::move(name)).second) continue;
      out.push_back(std::move(e.var));
    }
  }
  return out;
}

Json TagEngine::reapply_instances(std::string_view coll) {
  Json errors = Json::array();
  std::vector<InstancePtr> all;
  for (const auto& [key, rec] : insts_) all.push_back(rec);
  const std::string prefix = "[" + std::string(coll) + "]";
  for (const InstancePtr& rec : all) {
    const std::string path = rec->value("path", "");
    if (!coll.empty() && !starts_with(path, prefix)) continue;
    std::string message;
    try {
      apply_instance(*rec);
      continue;
    } catch (const TagError& e) {
      message = e.message();
    } catch (const InvalidValue& e) {
      message = e.what();
    }
    (*rec)["error"] = message;
    errors.push_back({{"path", path}, {"message", message}});
  }
  return errors;
}

bool TagEngine::udt_walk(const DefFix& fn) {
  bool answer = false;
  if (TagCollections* store = coll_store()) {
    // The UDT lists as they were, to put back when the file cannot be
    // written: memory then still agrees with the file.
    std::vector<std::pair<std::string, Json>> before;
    for (auto& [name, rec] : store->items().items()) {
      bool changed = false;
      auto list = rec.find("udts");
      if (list == rec.end() || !list->is_array()) continue;
      Json copy = *list;
      for (Json& udt : *list) {
        auto members = udt.is_object() ? udt.find("members") : udt.end();
        if (!udt.is_object() || members == udt.end() || !members->is_array()) continue;
        for (Json& m : *members)
          if (m.is_object() && m.value("kind", Json()) != "udt" && fn(m)) changed = true;
      }
      if (changed) {
        udt_cache_.erase(name);
        before.emplace_back(name, std::move(copy));
        answer = true;
      }
    }
    if (answer) {
      try {
        store->save();
      } catch (...) {
        for (auto& [name, list] : before) {
          store->items()[name]["udts"] = std::move(list);
          udt_cache_.erase(name);
        }
        throw;
      }
    }
  }
  for (const auto& [key, rec] : insts_) {
    auto ov = rec->find("overrides");
    if (ov == rec->end() || !ov->is_object()) continue;
    for (auto& [member, o] : ov->items())
      if (fn(o)) answer = true;
  }
  return answer;
}

}  // namespace ox::tags
