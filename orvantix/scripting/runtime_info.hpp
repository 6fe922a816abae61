#pragma once
// The version of the script language run time linked into this server.
#include <string>

namespace ox::scripting {

// "3.11.2 (CPython, 64 bits)": the run time's version, its implementation
// and the word size. Needs no started interpreter.
std::string runtime_version();

}  // namespace ox::scripting
