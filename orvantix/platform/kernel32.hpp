#pragma once
// A small stand-in, on this operating system, for the few process calls the
// server makes of the Windows kernel: the same call shapes and results (BOOL
// as int, the thread's last error code), mapped onto POSIX.
#include <cstdint>

namespace ox::platform::kernel32 {

using Handle = int;  // the process a call acts on; 0 is the calling process

// Windows' PROCESS_POWER_THROTTLING_STATE layout.
struct PowerThrottlingState {
  std::uint32_t Version;
  std::uint32_t ControlMask;
  std::uint32_t StateMask;
};
static_assert(sizeof(PowerThrottlingState) == 12);

using SetProcessInformationFn = int (*)(Handle, std::int32_t, const void*, std::uint32_t);

Handle GetCurrentProcess();
// The export, or nullptr when this system has none (execution-speed power
// throttling does not exist here, as on older Windows versions).
SetProcessInformationFn find_SetProcessInformation();
// ABOVE_NORMAL_PRIORITY_CLASS (0x8000) maps to a nice value of -5, the other
// classes to their usual nice values; needs the right to raise priority.
int SetPriorityClass(Handle process, std::uint32_t priority_class);
// The error code of the last failed call on this thread (an errno value).
std::uint32_t GetLastError();

}  // namespace ox::platform::kernel32
