#pragma once
// Feature switches of the program, read from the environment at every call.
#include "orvantix/base/json.hpp"

namespace ox::features {

// The AI functions: on unless ORVANTIX_CRIAR_COM_IA, trimmed, is exactly "0".
bool criar_com_ia();

// Every switch and its current state: {"criar_com_ia": bool}.
Json listing();

}  // namespace ox::features
