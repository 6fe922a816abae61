#pragma once
// Finding a file or folder whatever the letter case in which a caller spells
// its name (project folders, screens, library items), one path segment at a
// time and never above a boundary folder.
//
// `root` only bounds the search for other letter cases; it is not a sandbox:
// an existing path is answered as it is, ".." included, so callers still check
// that the result lies under their folder.
#include <filesystem>
#include <optional>

namespace ox::files {

// Whether the file system tells names apart by letter case. The server's own
// names are matched regardless of case, so on such a file system the search
// below runs; where the file system already ignores case, the existence test
// alone answers.
#ifdef _WIN32
inline constexpr bool CASE_SENSITIVE = false;
#else
inline constexpr bool CASE_SENSITIVE = true;
#endif

// The existing item whose name matches `path` regardless of letter case, or
// none. The exact name wins over names that differ only in case; among
// several such names the first in the folder's listing order wins. Nothing at
// or above `root` is corrected.
std::optional<std::filesystem::path> find_ci(
    const std::filesystem::path& path,
    const std::optional<std::filesystem::path>& root = std::nullopt,
    bool case_sensitive = CASE_SENSITIVE);

// find_ci's answer, or `path` itself when there is none: a write through the
// result replaces an existing item under its stored name and creates a new
// one under the name given.
std::filesystem::path resolve_ci(const std::filesystem::path& path,
                                 const std::optional<std::filesystem::path>& root = std::nullopt,
                                 bool case_sensitive = CASE_SENSITIVE);

}  // namespace ox::files
