#include "orvantix/platform/kernel32.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace ox::platform::kernel32 {

namespace {
thread_local std::uint32_t t_last_error = 0;
}

Handle GetCurrentProcess() { return 0; }

SetProcessInformationFn find_SetProcessInformation() { return nullptr; }

int SetPriorityClass(Handle process, std::uint32_t priority_class) {
  int nice_value = 0;
  switch (priority_class) {
    case 0x40: nice_value = 10; break;     // IDLE
    case 0x4000: nice_value = 5; break;    // BELOW_NORMAL
    case 0x20: nice_value = 0; break;      // NORMAL
    case 0x8000: nice_value = -5; break;   // ABOVE_NORMAL
    case 0x80: nice_value = -10; break;    // HIGH
    case 0x100: nice_value = -20; break;   // REALTIME
    default:
      t_last_error = EINVAL;
      return 0;
  }
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(process), nice_value) != 0) {
    t_last_error = static_cast<std::uint32_t>(errno);
    return 0;
  }
  return 1;
}

std::uint32_t GetLastError() { return t_last_error; }

}  // namespace ox::platform::kernel32
