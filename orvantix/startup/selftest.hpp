#pragma once
// The packaging self-test: loads every component the server needs and
// reports the ones that fail.
#include <functional>
#include <string>
#include <vector>

namespace ox::startup::selftest {

// One entry: its printed name and the check that loads it; the check throws
// when the component cannot be loaded.
struct Entry {
  std::string name;
  std::function<void()> load;
};

// The three groups, in order: the program's own components, the libraries
// behind the platform interfaces, and the script runtime's standard modules.
std::vector<Entry> SELFTEST_MODULES();

// Runs every entry and the time-zone check; writes the report to `out`.
// Returns 0 when everything loaded, else 1.
int run(std::string& out);

}  // namespace ox::startup::selftest
