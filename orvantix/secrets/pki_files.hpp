#pragma once
// File helpers shared by the store's sources (not for other modules).
#include <filesystem>
#include <string>
#include <string_view>

namespace ox::secrets::detail {

// Whole-file replacement through a temporary file created with `mode` from
// the start and flushed to disk: a reader sees the old or the new bytes.
void write_atomic(const std::filesystem::path& target, std::string_view data, unsigned mode);

// The whole file; filesystem_error when it cannot be read.
std::string read_file(const std::filesystem::path& p);

}  // namespace ox::secrets::detail
