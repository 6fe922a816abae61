#pragma once
// How tags leave the engine for clients (the snapshots themselves are
// members of Tag and Variable) and the role rules applied to them.
#include <string>
#include <vector>

#include "orvantix/base/json.hpp"
#include "orvantix/tags/model.hpp"

namespace ox::tags {

// A copy of a snapshot with the value hidden: value null, quality "Bad",
// error NO_READ, no_read true (existing keys keep their place, missing ones
// are appended); a configured initial value present is hidden as well.
Json mask_snapshot(const Json& snap);
// The tags a write passes through: the tag, then each referenced tag in
// turn, stopping at an unresolved reference, before a loop, or at 16 tags.
std::vector<TagPtr> write_chain(const TagPtr& tag);
// True when any tag of the write chain has read roles.
bool read_limited(const TagPtr& tag);
// Role names from a list, or a text separated by "," or "|": trimmed, cut
// to 64 characters, empty and repeated names dropped (case counts).
std::vector<std::string> clean_roles(const Json& raw);

}  // namespace ox::tags
