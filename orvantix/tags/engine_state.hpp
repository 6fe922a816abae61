#pragma once
// The engine's maps, for the files that implement the engine.
#include <unordered_map>
#include <vector>

#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/versioned_map.hpp"

namespace ox::tags {

struct TagEngine::State {
  PathDict<TagPtr> tags_by_path;
  TagDict tags_by_id;
  VariableRegistry variables;
  PathDict<InstancePtr> instances;
  PathDict<MemberMap> inst_tags;
  std::unordered_map<VariableKey, std::vector<TagPtr>, VariableKeyHash> vt_index;
};

}  // namespace ox::tags
