#pragma once
// Membership rules of the device links of a tag collection. A collection's
// `links` list holds records {"device", "folder"} (folder relative to the
// collection, normalised; "" is the collection root). Each device is linked
// at most once per collection and each folder follows at most one device.
#include <string_view>

#include "orvantix/base/json.hpp"

namespace ox::tags {

// Some link of the list names `device` (exact comparison: device names are
// told apart by letter case).
bool device_linked(const Json& links, std::string_view device);
// Some link of the list follows `folder`, letter case ignored (the root is
// the empty folder, so two root links clash).
bool folder_followed(const Json& links, std::string_view folder);
// The first link of the list naming `device` (exact), or nullptr.
const Json* link_of(const Json& links, std::string_view device);

}  // namespace ox::tags
