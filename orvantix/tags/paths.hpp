#pragma once
// Tag paths: "[collection]folder/sub/name". These functions only trim and
// reshape; whether a relative path is acceptable is path_re_match's answer.
// Pure functions, safe on any thread.
#include <string>
#include <string_view>
#include <utility>

#include "orvantix/base/json.hpp"

namespace ox::tags {

inline constexpr std::string_view DEFAULT_COLLECTION = "default";
inline constexpr std::string_view SYSTEM_COLLECTION = "System";

// The text a path argument stands for: values that read false give "", a
// text itself, true "True", numbers their decimal text.
std::string path_text(const Json& path);

std::string normalize_rel(std::string_view path);
std::string normalize_rel(const Json& path);
// (collection, relative path); the collection as written, "default" when
// absent or blank.
std::pair<std::string, std::string> split_path(std::string_view path);
std::pair<std::string, std::string> split_path(const Json& path);
std::string full_path(std::string_view coll, std::string_view rel);
// The canonical full path, or "" when there is no relative part.
std::string normalize_path(std::string_view path);
std::string normalize_path(const Json& path);

// Texts pick the text overloads (a Json could be built from them too).
inline std::string normalize_rel(const std::string& p) { return normalize_rel(std::string_view(p)); }
inline std::string normalize_rel(const char* p) { return normalize_rel(std::string_view(p)); }
inline std::pair<std::string, std::string> split_path(const std::string& p) { return split_path(std::string_view(p)); }
inline std::pair<std::string, std::string> split_path(const char* p) { return split_path(std::string_view(p)); }
inline std::string normalize_path(const std::string& p) { return normalize_path(std::string_view(p)); }
inline std::string normalize_path(const char* p) { return normalize_path(std::string_view(p)); }

// The relative-path grammar: segments of letters and digits of any script,
// "_", "-", space and ".", separated by single "/". The whole text must
// match (a trailing line break is refused).
bool path_re_match(std::string_view rel);
// Scan class names: 1 to 40 letters or digits of any script, "_" or "-";
// the whole text must match.
bool scan_name_match(std::string_view name);
// Custom property names: an ASCII letter or "_", then up to 63 ASCII
// letters, digits or "_".
bool custom_name_match(std::string_view name);

}  // namespace ox::tags
