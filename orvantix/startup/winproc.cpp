#include "orvantix/startup/winproc.hpp"

namespace ox::winproc {

bool prefer_performance() { return false; }

}  // namespace ox::winproc
