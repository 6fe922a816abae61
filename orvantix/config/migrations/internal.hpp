#pragma once
// Helpers shared by the migration files; not for use outside them.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox::config::migrations::detail {

inline log::Logger& logger() { return log::get("orvantix.migrations"); }

// The text a JSON value stands for in a name or a message: a text as it is,
// null "None", booleans "True"/"False", numbers in their shortest form.
std::string py_str(const Json& v);

// The text of `v` when it is a non-empty text, else `fallback`.
std::string text_or(const Json& v, std::string_view fallback);

// Copies a file with its permission bits and modification time, replacing
// `to` atomically (the earlier copy stays whole when the copy fails).
void copy_with_times(const std::filesystem::path& from, const std::filesystem::path& to);

// True when something of that name exists (a dangling link counts).
bool something_at(const std::filesystem::path& p);

// Regular files named "*.json" below `dir`, at any depth, sorted by path.
std::vector<std::filesystem::path> json_files_below(const std::filesystem::path& dir);

// Every occurrence of `from` in `s` replaced by `to`, left to right.
std::string replace_all(std::string s, std::string_view from, std::string_view to);

}  // namespace ox::config::migrations::detail
