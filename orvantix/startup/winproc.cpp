#include "orvantix/startup/winproc.hpp"

namespace ox::startup::winproc {

bool prefer_performance() { return false; }

}  // namespace ox::startup::winproc
