#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvantix/base/json.hpp"

namespace ox::tags {

// What the engine needs of the Tag Collection store.
class CollectionRegistry {
 public:
  virtual ~CollectionRegistry() = default;
  // The stored spelling of the collection named `name` (case and blanks
  // ignored; "System" for the system collection), or nullopt.
  virtual std::optional<std::string> find(std::string_view name) const = 0;
  // The remote-link settings of a mirrored collection, or null.
  virtual Json remote(std::string_view name) const = 0;
  // False only for a registered collection switched off.
  virtual bool is_enabled(std::string_view name) const = 0;
};

// A collection store without a file: holds the "default" collection until
// the caller adds others. Used when the engine is built without a store.
class MemoryCollections final : public CollectionRegistry {
 public:
  struct Entry {
    std::string name;
    bool enabled = true;
    Json remote;
  };
  MemoryCollections();
  std::optional<std::string> find(std::string_view name) const override;
  Json remote(std::string_view name) const override;
  bool is_enabled(std::string_view name) const override;
  std::vector<Entry> entries;
};

}  // namespace ox::tags
