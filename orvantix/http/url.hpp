#pragma once
// Percent-encoding of URL parts.
#include <optional>
#include <string>
#include <string_view>

namespace ox::http {

// Every byte except ASCII letters, digits, "_.-~" and the bytes in `safe` is
// written as %XX (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view safe = "/");

// %XX sequences decoded (and "+" as a blank when `plus_as_space`); nullopt
// for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space = false);

// Invalid UTF-8 sequences replaced by U+FFFD, so the text can go into JSON.
std::string valid_utf8(std::string_view bytes);

}  // namespace ox::http
