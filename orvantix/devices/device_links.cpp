#include "orvantix/base/json.hpp"
#include "orvantix/devices/device_links.hpp"

#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "orvantix/devices/device_io.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/collections.hpp"
#include "orvantix/tags/device_links.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/devices/internal.hpp"

namespace ox::devices {

using drivers::Device;

using tags::InvalidValue;
using tags::TagError;

namespace {

using json::text_of;

std::string folder_label(const std::string& folder) { return folder.empty() ? "(raiz)" : folder; }

}  // namespace

tags::TagCollections* link_store(tags::TagEngine& engine) {
  return dynamic_cast<tags::TagCollections*>(engine.collections.get());
}

std::string link_path(std::string_view coll, const Json& link, std::string_view var_name) {
  const std::string folder = text_of(link, "folder");
  if (folder.empty()) return tags::full_path(coll, var_name);
  return tags::full_path(coll, folder + "/" + std::string(var_name));
}

std::vector<tags::TagPtr> link_device(tags::TagEngine& engine, std::string_view coll_in, const std::string& device,
                                      const Json& folder_in) {
  const std::string coll = engine.user_collection(coll_in);
  const drivers::DeviceManager* devices = device_registry(engine);
  const Device* dev = devices ? devices->drivers().find(device) : nullptr;
  if (!dev || !dev->driver) throw TagError("not_found", "dispositivo não encontrado: " + device);
  const std::string folder = tags::normalize_rel(folder_in.is_null() ? Json(device) : folder_in);
  if (!folder.empty() && !tags::path_re_match(folder))
    throw InvalidValue("nome de pasta inválido: " + text::py_repr(folder));
  tags::TagCollections* store = link_store(engine);
  if (!store) throw InvalidValue("collection não encontrado: " + std::string(coll_in) + " (crie o collection antes)");
  Json& links = store->items()[coll]["links"];
  if (!links.is_array()) links = Json::array();
  if (tags::device_linked(links, device))
    throw TagError("conflict", "o dispositivo " + device + " já está vinculado ao collection " + coll);
  if (tags::folder_followed(links, folder))
    throw TagError("conflict", "a pasta " + folder_label(folder) + " já acompanha outro dispositivo neste collection");

  Json link = Json::object();
  link["device"] = device;
  link["folder"] = folder;
  links.push_back(link);
  store->save();
  auto created = sync_link(engine, coll, link);
  logger().info("dispositivo {} vinculado ao collection {} (pasta {}): {} tag(s)", device, coll,
                folder_label(folder), created.size());
  return created;
}

std::vector<tags::TagPtr> sync_link(tags::TagEngine& engine, const std::string& coll, const Json& link,
                                    const std::vector<tags::VariablePtr>* only) {
  const std::string device = text_of(link, "device");
  std::vector<tags::VariablePtr> all;
  if (!only) {
    all = engine.device_variables(device);
    only = &all;
  }
  std::vector<tags::TagPtr> created;
  for (const tags::VariablePtr& var : *only) {
    const std::string path = link_path(coll, link, var->name);
    if (engine.tags_by_path().contains(path)) continue;
    Json d = Json::object();
    d["path"] = path;
    d["kind"] = "device";
    d["description"] = var->description;
    d["source"] = Json{{"device", device}, {"variable", var->name}};
    created.push_back(engine.add_tag(d));
  }
  return created;
}

std::vector<std::string> unlink_device(tags::TagEngine& engine, std::string_view coll_in, const std::string& device,
                                       bool delete_tags) {
  tags::TagCollections* store = link_store(engine);
  const auto found = store ? store->find(coll_in) : std::nullopt;
  if (!found || *found == tags::SYSTEM_COLLECTION)
    throw TagError("not_found", "collection não encontrado: " + std::string(coll_in));
  const std::string coll = *found;
  Json& links = store->items()[coll]["links"];
  const Json* link = links.is_array() ? tags::link_of(links, device) : nullptr;
  if (!link) throw TagError("not_found", "o dispositivo " + device + " não está vinculado ao collection " + coll);
  const std::string folder = text_of(*link, "folder");
  for (auto it = links.begin(); it != links.end(); ++it) {
    if (&*it == link) {
      links.erase(it);
      break;
    }
  }
  store->save();

  std::vector<std::string> deleted;
  if (delete_tags) {
    const std::string prefix = tags::full_path(coll, folder.empty() ? std::string() : folder + "/");
    std::vector<tags::TagPtr> doomed;
    for (const auto& [id, tag] : engine.tags_by_id()) {
      if (!tag->path.starts_with(prefix) || tag->kind != "device" || tag->instance) continue;
      if (text_of(tag->source, "device") != device) continue;
      doomed.push_back(tag);
    }
    for (const tags::TagPtr& tag : doomed) {
      engine.delete_tag(Json(tag->path));
      deleted.push_back(tag->path);
    }
  }
  logger().info("dispositivo {} desvinculado do collection {} ({} tag(s) excluída(s))", device, coll, deleted.size());
  return deleted;
}

std::optional<std::pair<std::string, Json>> linked_at(tags::TagEngine& engine, const tags::Tag& tag,
                                                      const std::optional<std::string>& var_name) {
  if (!tag.source.is_object() || !tag.source.contains("device")) return std::nullopt;
  const std::string device = text_of(tag.source, "device");
  const std::string var = var_name ? *var_name : text_of(tag.source, "variable");
  tags::TagCollections* store = link_store(engine);
  if (!store) return std::nullopt;
  for (auto& [coll, link] : store->links()) {
    if (text_of(link, "device") != device) continue;
    if (link_path(coll, link, var) == tag.path) return std::make_pair(coll, link);
  }
  return std::nullopt;
}

}  // namespace ox::devices
