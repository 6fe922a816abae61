#pragma once
// The server's version, shown at start-up, in the status and information
// answers, in backup manifests and transfer packages, and to linked servers.
#include <string_view>

namespace ox {

inline constexpr std::string_view VERSION = "1.1.0";

}  // namespace ox
