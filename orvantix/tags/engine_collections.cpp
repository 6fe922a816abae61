// The tag engine's side of tag collections: the tags of a collection, the
// tag count per kind, and creating, switching and deleting collections
// together with their tags.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/collections.hpp"
#include "orvantix/tags/definitions.hpp"
#include "orvantix/tags/derived.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/engine_state.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/tags/internal.hpp"

namespace ox::tags {

namespace {

template <class F>
auto as_tag_error(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const CollectionError& e) {
    throw TagError(e.code(), e.message());
  }
}

}  // namespace

TagCollections* TagEngine::coll_store() const {
  return dynamic_cast<TagCollections*>(collections.get());
}

std::string TagEngine::collection_of(std::string_view path) const { return split_path(path).first; }

std::vector<TagPtr> TagEngine::collection_tags(std::string_view coll) const {
  const std::string key = full_path(coll, "");
  if (!by_coll_ || by_coll_->first != ids_.version()) {
    std::unordered_map<std::string, std::vector<TagPtr>> index;
    for (const auto& [id, t] : ids_) {
      const auto j = t->path.find(']');
      std::string k = !t->path.empty() && t->path[0] == '[' && j != std::string::npos && j > 0
                          ? t->path.substr(0, j + 1)
                          : std::string();
      index[k].push_back(t);
    }
    by_coll_.emplace(ids_.version(), std::move(index));
  }
  std::vector<TagPtr> out;
  auto it = by_coll_->second.find(key);
  if (it == by_coll_->second.end()) return out;
  for (const TagPtr& t : it->second)
    if (t->path.compare(0, key.size(), key) == 0) out.push_back(t);
  return out;
}

std::int64_t TagEngine::kind_count(std::string_view kind) const {
  if (!kind_n_ || kind_n_->first != ids_.version()) {
    std::unordered_map<std::string, std::int64_t> counts;
    for (const auto& [id, t] : ids_) ++counts[t->kind];
    kind_n_.emplace(ids_.version(), std::move(counts));
  }
  auto it = kind_n_->second.find(std::string(kind));
  return it == kind_n_->second.end() ? 0 : it->second;
}

Json TagEngine::create_collection(const Json& name, const Json& description) {
  TagCollections* store = coll_store();
  if (!store) throw TagError("unavailable", "collections indisponíveis");
  return as_tag_error([&] { return store->create(name, description); });
}

Json TagEngine::update_collection(const Json& name, const Json& description, const Json& enabled,
                                  const Json& shared) {
  TagCollections* store = coll_store();
  if (!store) throw TagError("unavailable", "collections indisponíveis");
  const bool before =
      collections->is_enabled(text::truthy(name) ? json::py_str(name) : std::string());
  Json c = as_tag_error([&] { return store->update(name, description, enabled, shared); });
  if (!enabled.is_null() && text::truthy(enabled) != before)
    apply_collection_enabled(c["name"].get<std::string>(), text::truthy(enabled));
  return c;
}

void TagEngine::apply_collection_enabled(const std::string& name, bool on) {
  for (const TagPtr& tag : collection_tags(name)) {
    tag->_coll_off = !on;
    if (!tag->enabled) continue;
    if (!on) {
      tag->error = COLL_OFF_ERROR;
      tag->quality = Quality::BAD;
      tag->timestamp = now_ms();
      notify_value(tag);
      continue;
    }
    if (tag->kind == REMOTE_KIND) {
      tag->error = "aguardando o VantLink";
      tag->quality = Quality::UNCERTAIN;
      tag->timestamp = now_ms();
      notify_value(tag);
    } else if (is_derived_kind(tag->kind)) {
      tag->quality = Quality::UNCERTAIN;
      derived->recalc(tag);
    } else if (tag->kind == "device" && !tag->_var) {
      auto part = [&](const char* key) {
        if (!tag->source.is_object() || !tag->source.contains(key)) return std::string("None");
        return json::py_str(tag->source[key]);
      };
      tag->error = fmt::format("variável '{}' não existe no dispositivo '{}'", part("variable"),
                               part("device"));
      tag->timestamp = now_ms();
      notify_value(tag);
    } else if (tag->kind == "device") {
      tag->error.reset();
      tag->quality = Quality::UNCERTAIN;
      copy_from_var(tag, *tag->_var);
    } else {
      tag->error.reset();
      tag->quality = tag->value.is_null() ? Quality::UNCERTAIN : Quality::GOOD;
      tag->timestamp = now_ms();
      notify_value(tag);
    }
  }
  logger().info("Tag Collection {} {}", name, on ? "habilitado" : "desabilitado");
}

std::int64_t TagEngine::delete_collection(const Json& name) {
  TagCollections* store = coll_store();
  if (!store) throw TagError("unavailable", "collections indisponíveis");
  auto found = collections->find(text::truthy(name) ? json::py_str(name) : std::string());
  if (!found) throw TagError("not_found", "collection não encontrado: " + name_arg(name));
  const std::string n = *found;
  if (n == SYSTEM_COLLECTION)
    throw TagError("read_only", "o collection System é do Server e não pode ser excluído");
  std::size_t count = 0;
  {
    auto scope = derived->bulk_changes();
    const std::string prefix = "[" + n + "]";
    std::vector<std::string> paths;
    for (const auto& [key, rec] : insts_)
      if (key.compare(0, prefix.size(), prefix) == 0) paths.push_back(key);
    for (const auto& p : paths) remove_instance(Json(p));
    udt_cache_.erase(n);
    const std::vector<TagPtr> tags = collection_tags(n);
    count = tags.size();
    for (const TagPtr& t : tags) {
      if (t->kind == REMOTE_KIND) {
        // Remote tags leave through their own removal: nothing else may
        // delete them.
        paths_.erase(t->path);
        ids_.erase(t->id);
        notify_struct("removed", t);
      } else {
        delete_tag(Json(t->path));
      }
    }
  }
  as_tag_error([&] {
    store->remove(Json(n));
    return 0;
  });
  logger().info("collection excluído: {} ({} tag(s))", n, count);
  return static_cast<std::int64_t>(count);
}

}  // namespace ox::tags
