#pragma once
// Safe storage of the server's JSON files: one atomic write rule (temporary
// file, flushed to disk, renamed over the target, folder flushed), timestamped
// copies kept beside a file before it is rewritten.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvantix/base/json.hpp"

namespace ox::files {

using Clock = std::chrono::system_clock;

// Copies kept per file in its `backup` folder.
inline constexpr int KEEP_BACKUPS = 20;

// `tags.json` -> `tags.json.tmp`, in the target's own folder.
std::filesystem::path temp_name(const std::filesystem::path& target);

struct WriteOptions {
  // Temporary file; empty: temp_name(target). Must lie in the target's folder.
  std::filesystem::path tmp;
  // Permission bits of the written file; empty: those of the file being
  // replaced (so a private file stays private), or the process default for a
  // new file.
  std::optional<std::filesystem::perms> mode;
  // Modification time of the written file; empty: the time of the write.
  std::optional<std::timespec> mtime;
};

// Replaces `target` with `bytes` so that the target holds either its old or
// its new content, also after a power cut: the bytes go to the temporary file,
// which is flushed to disk, renamed over the target, and the folder is flushed.
// Missing folders are created. Throws std::filesystem::filesystem_error; the
// target then keeps its previous content and the temporary file is removed.
void atomic_write_bytes(const std::filesystem::path& target, std::string_view bytes,
                        const WriteOptions& options = {});

// The same for a JSON value in the given layout (the common file layout by
// default).
void atomic_write_json(const std::filesystem::path& target, const Json& data,
                       const json::DumpOptions& layout = {}, const WriteOptions& options = {});

// Keeps a copy of `path` as backup/<stem>_YYYYmmdd_HHMMSS<suffix> beside it
// (local time of `now`), with the file's modification time and permission
// bits, and deletes the oldest copies of that file beyond KEEP_BACKUPS. A
// missing file is no error and creates nothing. Throws filesystem_error.
void backup(const std::filesystem::path& path, Clock::time_point now = Clock::now());

// True when `name` is a copy of the file with this stem and suffix:
// stem + "_" + 8 digits + "_" + 6 digits + suffix, and nothing else.
bool is_backup_copy(std::string_view name, std::string_view stem, std::string_view suffix);

// Whole content of a file. Throws filesystem_error.
std::string read_bytes(const std::filesystem::path& path);

// Local time of `t` through strftime (`format` such as "%Y%m%d_%H%M%S").
std::string local_time_text(Clock::time_point t, const char* format);
std::string local_time_text(const std::timespec& t, const char* format);

}  // namespace ox::files
