#pragma once
// Changing the device variables of the tag engine one at a time (add,
// change, delete) or a device's whole table at once, keeping the device tags
// that follow each variable in step: their link to the variable, datatype,
// scan class, value, source and, for linked tags, their path.
//
// Everything here runs on the event-loop thread and never waits. The tag
// definitions file is the caller's to save; the devices file is saved here
// (through the registry) unless `save` is false.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/tags/engine_fwd.hpp"

namespace ox::devices {

using Json = nlohmann::ordered_json;

struct AddedVariable {
  tags::VariablePtr variable;
  // The tags the collections that follow the device created for it.
  std::vector<tags::TagPtr> tags;
};

// Adds a variable from its definition. Throws TagError ("not_found" device,
// "conflict" name) or InvalidValue (refused definition) before any change.
AddedVariable add_variable(tags::TagEngine& engine, const std::string& device, const Json& d, bool create_tag = true,
                           bool save = true);

// Changes the keys of `d` of the variable `name` ("name" renames it on the
// device). Gives the new variable. Throws TagError ("not_found", "conflict")
// or InvalidValue before any change.
tags::VariablePtr update_variable(tags::TagEngine& engine, const std::string& device, const std::string& name,
                                  const Json& d, bool save = true);

// Deletes the variable; its tags (`tags`, or those that follow it now) are
// deleted with it when `delete_tags`, UDT instance members excepted, and
// the others stay Bad without a source. Gives the paths of all those tags.
std::vector<std::string> delete_variable(tags::TagEngine& engine, const std::string& device, const std::string& name,
                                         bool delete_tags = true, bool save = true,
                                         const std::vector<tags::TagPtr>* tags = nullptr);

// The device tags of `device` by the variable name their source gives.
std::unordered_map<std::string, std::vector<tags::TagPtr>> device_var_tags(tags::TagEngine& engine,
                                                                          const std::string& device);

// Ties the tags that follow `key` to the variable under it (or to none);
// with `rebuild`, a tag whose datatype or scan class differs is built again.
void relink(tags::TagEngine& engine, const tags::VariableKey& key, bool rebuild = false);

// Replaces the device's variable table with `rows` (definitions, each with
// an optional "orig": its name before the edit). Every row is checked before
// anything changes, and the devices file is written before the table
// changes, so a refusal or a failed write leaves table, tags and file as
// they were. Gives {"created", "updated", "removed"}.
Json set_device_variables(tags::TagEngine& engine, const std::string& device, const Json& rows,
                          bool delete_tags = true);

// Map equality as the definitions compare: members in any order, numbers by
// value (1 == 1.0 == true).
bool same_definition(const Json& a, const Json& b);

}  // namespace ox::devices
