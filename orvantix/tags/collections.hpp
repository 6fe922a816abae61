#pragma once
// The Tag Collection store: one record per collection, in memory and in the
// file data/tag_collections.json. It holds records only; the tag engine
// creates, changes and removes tags around it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvantix/base/error.hpp"
#include "orvantix/tags/collection_registry.hpp"
#include "orvantix/tags/tag_error.hpp"

namespace ox::tags {

class CollectionError : public Error {
 public:
  using Error::Error;
};

// The valid name of `name` (trimmed; 1 to 40 word characters, "-" or
// blanks); CollectionError "bad_value" otherwise.
std::string check_name(const Json& name);

class TagCollections final : public CollectionRegistry {
 public:
  // An empty path: the store lives in memory only.
  explicit TagCollections(std::filesystem::path path = {});

  const std::filesystem::path& path() const { return path_; }

  // Reads the file (an unreadable one is logged and counts as empty), keeps
  // the valid records normalised, and adds and saves the built-in "default"
  // collection when none is left.
  void load();
  // Writes every record (atomic replace through "<file>.tmp").
  void save() const;

  // "System", then "default", then the others by their lower-case names.
  std::vector<std::string> names() const;
  std::optional<std::string> find(std::string_view name) const override;
  bool exists(std::string_view name) const;
  bool is_enabled(std::string_view name) const override;
  bool is_shared(std::string_view name) const;
  // The record's remote settings, or null.
  Json remote(std::string_view name) const override;
  // (collection, link) of every collection, or of the one stored exactly as
  // `name`.
  std::vector<std::pair<std::string, Json>> links(std::optional<std::string_view> name = std::nullopt) const;
  // The stored records in their order (name -> record). Code that changes a
  // record in place calls save() afterwards.
  const Json& items() const { return items_; }
  Json& items() { return items_; }

  // Adds a collection (enabled, no links), saves and returns the record.
  Json create(const Json& name, const Json& description = "");
  // Null arguments leave the member unchanged. Saves and returns the record.
  Json update(const Json& name, const Json& description = nullptr, const Json& enabled = nullptr,
              const Json& shared = nullptr);
  void remove(const Json& name);

 private:
  const Json* record(std::string_view name) const;

  std::filesystem::path path_;
  Json items_ = Json::object();
};

}  // namespace ox::tags
