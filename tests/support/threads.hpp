#pragma once
// The named threads of this process, for tests of services that own one.
#include <chrono>
#include <string>

namespace ox::test {

// How many threads of this process carry `name`.
int threads_named(const std::string& name);

// Waits (at most `limit`) until exactly `count` threads carry `name` and
// answers that count then. A thread that was just joined can linger in the
// task list for a moment before the kernel reaps it.
int settled_threads_named(const std::string& name, int count,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace ox::test
