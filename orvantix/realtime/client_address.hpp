#pragma once
#include <string>

namespace ox::realtime {

// A client address as the presence lists show it: an IPv4 address mapped
// into IPv6 ("::ffff:10.0.0.5") loses its prefix.
std::string host_only(std::string address);

}  // namespace ox::realtime
