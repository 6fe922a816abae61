#pragma once
// Device links of the tag collections: a collection that follows a device
// keeps one device tag per variable of the device in one of its folders.
// The link records live in the collection store; the tags in the engine.
//
// Everything here runs on the event-loop thread and never waits. None of
// these functions writes the tag definitions file: the caller saves it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/tags/engine_fwd.hpp"

namespace ox::tags {
class TagCollections;
}  // namespace ox::tags

namespace ox::devices {

using Json = nlohmann::ordered_json;

// The engine's collection store when it keeps links (null for an engine
// built without one: no collection follows any device then).
tags::TagCollections* link_store(tags::TagEngine& engine);

// Where a link puts the tag of a variable: [coll]folder/var, or [coll]var
// for a link at the collection's root.
std::string link_path(std::string_view coll, const Json& link, std::string_view var_name);

// Links `device` to the collection `coll` (any letter case) in `folder`
// (null: a folder named after the device; "": the root), saves the
// collections and creates the missing tags. Gives the tags created.
// Throws InvalidValue (collection unusable, bad folder) or TagError
// (device unknown, already linked, folder taken) before any change.
std::vector<tags::TagPtr> link_device(tags::TagEngine& engine, std::string_view coll, const std::string& device,
                                      const Json& folder);

// Creates the link's missing tags for `only` (or every variable of the link's
// device when null); a path that holds any tag already is skipped.
std::vector<tags::TagPtr> sync_link(tags::TagEngine& engine, const std::string& coll, const Json& link,
                                    const std::vector<tags::VariablePtr>* only = nullptr);

// Removes the device's link from the collection and saves; with
// `delete_tags`, deletes the device's tags below the link's folder (UDT
// instance members excepted). Gives the deleted paths.
std::vector<std::string> unlink_device(tags::TagEngine& engine, std::string_view coll, const std::string& device,
                                       bool delete_tags = false);

// The first (collection, link) whose link path for the tag's variable (or
// `var_name`) is exactly the tag's path.
std::optional<std::pair<std::string, Json>> linked_at(tags::TagEngine& engine, const tags::Tag& tag,
                                                      const std::optional<std::string>& var_name = std::nullopt);

}  // namespace ox::devices
