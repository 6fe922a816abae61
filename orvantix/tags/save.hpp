#pragma once
// The save of the tag definition file.
#include <chrono>

#include <nlohmann/json_fwd.hpp>

namespace ox::tags {

using Json = nlohmann::ordered_json;
class TagEngine;

// Saves the engine's tag definitions to the configuration's `tags_file`:
// a copy of the current file, then the atomic write. Throws on failure.
void save_tags(const Json& cfg, const TagEngine& engine,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace ox::tags
