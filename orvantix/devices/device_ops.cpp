#include "orvantix/base/json.hpp"
#include "orvantix/devices/device_ops.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "orvantix/devices/device_links.hpp"
#include "orvantix/devices/variables.hpp"
#include "orvantix/devices/variables_edit.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/collections.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/devices/internal.hpp"

namespace ox::devices {

namespace {

using json::text_of;

bool device_tag_of(const tags::Tag& tag, const std::string& device) {
  return tag.kind == "device" && text_of(tag.source, "device") == device;
}

std::vector<tags::VariableKey> keys_of(const tags::TagEngine& engine, const std::string& device) {
  std::vector<tags::VariableKey> keys;
  for (const auto& [key, var] : engine.variables())
    if (key.device == device) keys.push_back(key);
  return keys;
}

// Whether another link of the collection already follows `folder`.
bool folder_taken(const Json& links, const Json& except, const std::string& folder) {
  const std::string want = text::lower(folder);
  for (const Json& l : links)
    if (&l != &except && text::lower(text_of(l, "folder")) == want) return true;
  return false;
}

}  // namespace

DeviceCounts device_counts(tags::TagEngine& engine, DeviceTagTally& tally) {
  DeviceCounts out;
  // The variables of one device mostly follow each other in the table: the
  // record of the previous one is reused without a lookup.
  const std::string* last = nullptr;
  std::array<std::int64_t, 3>* rec = nullptr;
  for (const auto& [key, var] : engine.variables()) {
    if (!last || *last != key.device) {
      rec = &out[key.device];
      last = &key.device;
    }
    ++(*rec)[0];
    if (var->quality == tags::Quality::BAD) ++(*rec)[1];
  }
  if (tally.version != engine.tags_by_id().version()) {
    tally.tags.clear();
    for (const auto& [id, tag] : engine.tags_by_id()) {
      if (tag->kind != "device" || !tag->source.is_object() || tag->source.empty()) continue;
      auto dev = tag->source.find("device");
      if (dev == tag->source.end() || !dev->is_string()) continue;
      ++tally.tags[dev->get<std::string>()];
    }
    tally.version = engine.tags_by_id().version();
  }
  for (auto& [device, rec] : out) {
    auto it = tally.tags.find(device);
    rec[2] = it == tally.tags.end() ? 0 : it->second;
  }
  return out;
}

int rename_device(tags::TagEngine& engine, const std::string& old, const std::string& new_name) {
  // The same variable objects move to their new keys, so a read in flight
  // still finds them when it applies its results.
  for (const tags::VariableKey& key : keys_of(engine, old)) engine.variables().move_to_device(key, new_name);

  std::vector<std::pair<std::string, std::string>> moves;
  if (tags::TagCollections* store = link_store(engine)) {
    for (auto& [coll, rec] : store->items().items()) {
      auto links = rec.find("links");
      if (links == rec.end() || !links->is_array()) continue;
      for (Json& link : *links) {
        if (text_of(link, "device") != old) continue;
        link["device"] = new_name;
        if (text_of(link, "folder") != old) continue;
        // A folder that another link of the collection follows stays with
        // that link: the renamed device keeps its own folder then.
        if (folder_taken(*links, link, new_name)) continue;
        link["folder"] = new_name;
        moves.emplace_back(tags::full_path(coll, old + "/"), tags::full_path(coll, new_name + "/"));
      }
    }
    store->save();
  }

  int n = rename_device_udts(engine, old, new_name);

  std::vector<tags::TagPtr> affected;
  for (const auto& [id, tag] : engine.tags_by_id())
    if (device_tag_of(*tag, old) && !tag->instance) affected.push_back(tag);
  for (const tags::TagPtr& tag : affected) {
    Json change = Json::object();
    change["source"] = Json{{"device", new_name}, {"variable", tag->source.value("variable", Json())}};
    for (const auto& [from, to] : moves) {
      if (!tag->path.starts_with(from)) continue;
      const std::string target = to + tag->path.substr(from.size());
      if (!engine.tags_by_path().contains(target)) change["path"] = target;
    }
    try {
      engine.update_tag(Json(tag->path), change);
      ++n;
    } catch (const tags::TagError& e) {
      logger().error("{}: {}", tag->path, e.message());
    } catch (const tags::InvalidValue& e) {
      logger().error("{}: {}", tag->path, e.what());
    }
  }
  return n;
}

int rename_device_udts(tags::TagEngine& engine, const std::string& old, const std::string& new_name) {
  engine.udt_walk([&](Json& rec) {
    auto src = rec.find("source");
    if (src == rec.end() || !src->is_object() || text_of(*src, "device") != old) return false;
    (*src)["device"] = new_name;
    return true;
  });
  if (tags::TagCollections* store = link_store(engine)) {
    bool changed = false;
    for (auto& [coll, rec] : store->items().items()) {
      auto udts = rec.find("udts");
      if (udts == rec.end() || !udts->is_array()) continue;
      for (Json& udt : *udts) {
        auto params = udt.is_object() ? udt.find("params") : udt.end();
        if (!udt.is_object() || params == udt.end() || !params->is_array()) continue;
        for (Json& p : *params) {
          if (!p.is_object() || text_of(p, "type") != "device") continue;
          auto def = p.find("default");
          if (def != p.end() && def->is_string() && def->get<std::string>() == old) {
            *def = new_name;
            changed = true;
          }
        }
      }
    }
    if (changed) store->save();
  }
  if (engine.instances().empty()) return 0;
  std::vector<std::string> paths;
  for (const auto& [path, rec] : engine.instances()) paths.push_back(path);
  for (const std::string& path : paths) {
    const tags::TagEngine::InstancePtr* rec = engine.instances().find(path);
    if (!rec || !*rec || !(*rec)->is_object()) continue;
    auto params = (*rec)->find("params");
    if (params == (*rec)->end() || !params->is_object()) continue;
    for (auto& [name, value] : params->items())
      if (value.is_string() && value.get<std::string>() == old) value = new_name;
  }
  engine.reapply_instances();
  return static_cast<int>(engine.instance_tag_count());
}

void device_changed(tags::TagEngine& engine, const std::string& name) {
  const VariableContext ctx = VariableContext::of(engine);
  for (const tags::VariablePtr& var : engine.variables().rebind(name)) initial_read(engine, ctx, var);
}

std::vector<std::string> remove_device(tags::TagEngine& engine, const std::string& name, bool delete_tags) {
  std::vector<std::string> out;
  if (tags::TagCollections* store = link_store(engine)) {
    for (auto& [coll, rec] : store->items().items()) {
      auto links = rec.find("links");
      if (links == rec.end() || !links->is_array()) continue;
      Json kept = Json::array();
      for (const Json& link : *links)
        if (text_of(link, "device") != name) kept.push_back(link);
      *links = std::move(kept);
    }
    store->save();
  }
  auto by_var = device_var_tags(engine, name);
  static const std::vector<tags::TagPtr> none;
  const auto keys = keys_of(engine, name);
  for (const tags::VariableKey& key : keys) {
    auto it = by_var.find(key.name);
    for (auto& p : delete_variable(engine, name, key.name, delete_tags, false, it == by_var.end() ? &none : &it->second))
      out.push_back(std::move(p));
  }
  logger().info("dispositivo {} excluído: {} variável(is), {} tag(s) {}", name, keys.size(), out.size(),
                delete_tags ? "excluída(s)" : "sem origem");
  std::vector<tags::TagPtr> left;
  for (const auto& [id, tag] : engine.tags_by_id())
    if (device_tag_of(*tag, name)) left.push_back(tag);
  for (const tags::TagPtr& tag : left) {
    if (delete_tags && !tag->instance) engine.delete_tag(Json(tag->path));
    out.push_back(tag->path);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace ox::devices
