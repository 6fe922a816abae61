#pragma once
// The engine's maps for tests that need a state no engine operation makes
// (a tag registered behind the engine's back, a path taken by a stranger).
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/engine_state.hpp"

namespace ox::tags {

struct EngineTestAccess {
  static PathDict<TagPtr>& tags_by_path(TagEngine& e) { return e.paths_; }
  static TagDict& tags_by_id(TagEngine& e) { return e.ids_; }
};

}  // namespace ox::tags
