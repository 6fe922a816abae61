#pragma once
// Setting values as the device messages print them: the text form of the
// reference runtime (None, True, 1.0, 'a', ['a', 1]), so that a message
// naming a value reads the same whatever the value's JSON type.
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace ox::drivers {

// str(): text as it is, null "None", booleans "True"/"False", reals in their
// shortest form with a fraction ("5.0"), containers as their repr.
std::string value_text(const nlohmann::ordered_json& v);
// repr(): text between quotes ('a', or "it's"), the rest as value_text.
std::string value_repr(const nlohmann::ordered_json& v);

}  // namespace ox::drivers
