#pragma once
// Performance mode of the server process: above-normal priority and no
// execution-speed power throttling.

namespace ox::winproc {

inline constexpr int _PROCESS_POWER_THROTTLING = 4;
inline constexpr unsigned _THROTTLING_VERSION = 1;
inline constexpr unsigned _EXECUTION_SPEED = 1;
inline constexpr unsigned _ABOVE_NORMAL_PRIORITY_CLASS = 0x8000;

// True when every requested setting was applied. Never throws; every outcome
// is one log line on "orvantix".
bool prefer_performance();

}  // namespace ox::winproc
