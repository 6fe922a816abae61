#include "orvantix/scripting/runtime_info.hpp"

#include <Python.h>

namespace ox::scripting {

std::string runtime_version() {
  // The library's own version text ("3.11.2 (main, ...) [GCC ...]"), not the
  // headers': the library loaded at run time is what scripts run on.
  std::string full = Py_GetVersion();
  std::string version = full.substr(0, full.find(' '));
  return version + " (CPython, " + std::to_string(sizeof(void*) * 8) + " bits)";
}

}  // namespace ox::scripting
