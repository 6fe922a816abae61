#include "orvantix/base/json.hpp"
#include "orvantix/devices/variables_edit.hpp"

#include <nlohmann/json.hpp>

#include "orvantix/devices/device_links.hpp"
#include "orvantix/devices/variables.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/collections.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/devices/internal.hpp"

namespace ox::devices {

using tags::TagError;

namespace {

using json::text_of;

}  // namespace

AddedVariable add_variable(tags::TagEngine& engine, const std::string& device, const Json& d, bool create_tag,
                           bool save) {
  const VariableContext ctx = VariableContext::of(engine);
  tags::VariablePtr var = build_variable(ctx, device, d);
  const tags::VariableKey key{var->device, var->name};
  if (!engine.variables().add(var))
    throw TagError("conflict", "já existe a variável '" + var->name + "' no dispositivo '" + device + "'");
  initial_read(engine, ctx, var);
  relink(engine, key);

  AddedVariable out{var, {}};
  if (create_tag) {
    if (tags::TagCollections* store = link_store(engine)) {
      const std::vector<tags::VariablePtr> only{var};
      for (const auto& [coll, link] : store->links()) {
        if (text_of(link, "device") != device) continue;
        try {
          for (auto& t : sync_link(engine, coll, link, &only)) out.tags.push_back(std::move(t));
        } catch (const TagError& e) {
          logger().error("collection {}: tag da variável {}/{} não criada: {}", coll, device, var->name, e.message());
        } catch (const tags::InvalidValue& e) {
          logger().error("collection {}: tag da variável {}/{} não criada: {}", coll, device, var->name, e.what());
        }
      }
    }
  }
  if (save) engine.save_device_vars(device);
  logger().info("variável criada: {}/{}{}", device, var->name,
                out.tags.empty() ? std::string() : " -> " + std::to_string(out.tags.size()) + " tag(s)");
  return out;
}

tags::VariablePtr update_variable(tags::TagEngine& engine, const std::string& device, const std::string& name,
                                  const Json& d, bool save) {
  const tags::VariablePtr cur = engine.get_variable(device, name);
  const VariableContext ctx = VariableContext::of(engine);
  tags::VariablePtr nv = build_variable(ctx, device, merged_definition(ctx, *cur, d));
  const bool renamed = nv->name != cur->name;
  const tags::VariableKey new_key{device, nv->name};
  if (renamed && engine.variables().contains(new_key))
    throw TagError("conflict", "já existe a variável '" + nv->name + "' no dispositivo '" + device + "'");

  const std::vector<tags::TagPtr> followers = engine.var_tags(*cur);
  engine.variables().remove(tags::VariableKey{cur->device, cur->name});
  nv->value = cur->value;
  nv->quality = cur->quality;
  nv->timestamp = cur->timestamp;
  nv->error = cur->error;
  // Another datatype or address reads something else: the old value is not
  // a reading of the new variable.
  if (nv->datatype != cur->datatype || nv->address() != cur->address()) {
    nv->value = nullptr;
    nv->quality = tags::Quality::UNCERTAIN;
  }
  engine.variables().put(nv);
  if (!nv->sim.is_null() && nv->sim != cur->sim) initial_read(engine, ctx, nv);

  if (renamed) {
    for (const tags::TagPtr& tag : followers) {
      Json change = Json::object();
      change["source"] = Json{{"device", device}, {"variable", nv->name}};
      if (auto at = linked_at(engine, *tag, cur->name)) {
        const std::string target = link_path(at->first, at->second, nv->name);
        if (!engine.tags_by_path().contains(target)) change["path"] = target;
      }
      try {
        engine.update_tag(Json(tag->path), change);
      } catch (const Error& e) {
        logger().error("{}: não foi possível acompanhar a variável renomeada: {}", tag->path, e.message());
      } catch (const std::invalid_argument& e) {
        logger().error("{}: não foi possível acompanhar a variável renomeada: {}", tag->path, e.what());
      }
    }
  }
  relink(engine, new_key, true);
  if (save) engine.save_device_vars(device);
  logger().info("variável alterada: {}/{}{}", device, cur->name, renamed ? " -> " + nv->name : std::string());
  return nv;
}

std::vector<std::string> delete_variable(tags::TagEngine& engine, const std::string& device, const std::string& name,
                                         bool delete_tags, bool save, const std::vector<tags::TagPtr>* tags) {
  const tags::VariablePtr var = engine.get_variable(device, name);
  std::vector<tags::TagPtr> own;
  if (!tags) {
    own = engine.var_tags(*var);
    tags = &own;
  }
  engine.variables().remove(tags::VariableKey{var->device, var->name});
  std::vector<std::string> out;
  out.reserve(tags->size());
  for (const tags::TagPtr& tag : *tags) {
    if (delete_tags && !tag->instance) {
      engine.delete_tag(Json(tag->path));
    } else {
      tag->_var = nullptr;
      engine.set_bad(tag, "variável '" + var->name + "' não existe no dispositivo '" + device + "'");
      engine.notify_struct("updated", tag);
    }
    out.push_back(tag->path);
  }
  if (save) engine.save_device_vars(device);
  logger().debug("variável excluída: {}/{} ({} tag(s) {})", device, var->name, out.size(),
                 delete_tags ? "excluída(s)" : "sem origem");
  return out;
}

std::unordered_map<std::string, std::vector<tags::TagPtr>> device_var_tags(tags::TagEngine& engine,
                                                                          const std::string& device) {
  std::unordered_map<std::string, std::vector<tags::TagPtr>> out;
  for (const auto& [id, tag] : engine.tags_by_id()) {
    if (tag->kind != "device" || !tag->source.is_object() || tag->source.empty()) continue;
    if (text_of(tag->source, "device") != device) continue;
    out[text_of(tag->source, "variable")].push_back(tag);
  }
  return out;
}

void relink(tags::TagEngine& engine, const tags::VariableKey& key, bool rebuild) {
  const tags::VariablePtr* found = engine.variables().find(key);
  const tags::VariablePtr var = found ? *found : nullptr;
  for (const tags::TagPtr& tag : engine.var_tags(key)) {
    if (rebuild && var && (tag->datatype != var->datatype || tag->scan_class != var->scan_class)) {
      try {
        engine.update_tag(Json(tag->path), Json::object());
        continue;
      } catch (const Error& e) {
        logger().error("{}: {}", tag->path, e.message());
      } catch (const std::invalid_argument& e) {
        logger().error("{}: {}", tag->path, e.what());
      }
    }
    tag->_var = var;
    if (!var) continue;
    tag->datatype = var->datatype;
    tag->scan_class = var->scan_class;
    if (tag->active()) engine.copy_from_var(tag, *var);
    engine.notify_struct("updated", tag);
  }
}

namespace {

bool same_value(const Json& a, const Json& b);

bool numeric(const Json& v) { return v.is_number() || v.is_boolean(); }

bool same_value(const Json& a, const Json& b) {
  if (numeric(a) && numeric(b)) {
    if (a.is_number_integer() && b.is_number_integer()) return a == b;
    auto as_d = [](const Json& v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); };
    return as_d(a) == as_d(b);
  }
  if (a.is_object() && b.is_object()) return same_definition(a, b);
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

bool same_definition(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object()) return same_value(a, b);
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a.items()) {
    auto it = b.find(k);
    if (it == b.end() || !same_value(v, *it)) return false;
  }
  return true;
}

}  // namespace ox::devices
