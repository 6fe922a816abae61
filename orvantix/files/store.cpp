#include "orvantix/files/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>


namespace fs = std::filesystem;

namespace ox::files {

namespace {

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// Closes the descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

void write_all(int fd, std::string_view bytes, const fs::path& p) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("não foi possível gravar", p, errno);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void sync_folder(const fs::path& folder) {
  Fd d{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) fail("não foi possível abrir a pasta", folder, errno);
  if (::fsync(d.fd) != 0 && errno != EINVAL) fail("não foi possível gravar a pasta", folder, errno);
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

fs::path temp_name(const fs::path& target) {
  fs::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

std::string read_bytes(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) fail("não foi possível ler", path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) fail("não foi possível ler", path, errno);
  if (S_ISDIR(st.st_mode)) fail("não foi possível ler", path, EISDIR);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("não foi possível ler", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void atomic_write_bytes(const fs::path& target, std::string_view bytes,
                        const WriteOptions& options) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::create_directories(folder);
  const fs::path tmp = options.tmp.empty() ? temp_name(target) : options.tmp;

  std::optional<mode_t> mode;
  if (options.mode) {
    mode = static_cast<mode_t>(*options.mode) & 07777;
  } else {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }

  // A leftover temporary file of an interrupted write is ours to replace.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
    fail("não foi possível preparar o arquivo temporário", tmp, errno);
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666)};
  if (f.fd < 0) fail("não foi possível criar o arquivo temporário", tmp, errno);
  try {
    write_all(f.fd, bytes, tmp);
    if (mode && ::fchmod(f.fd, *mode) != 0) fail("não foi possível ajustar as permissões", tmp, errno);
    if (options.mtime) {
      struct timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1] = *options.mtime;
      if (::futimens(f.fd, times) != 0) fail("não foi possível ajustar a data", tmp, errno);
    }
    // The content reaches the disk before the name does: a power cut never
    // leaves an empty or partial file under the target's name.
    if (::fsync(f.fd) != 0) fail("não foi possível gravar", tmp, errno);
    if (::close(f.release()) != 0) fail("não foi possível gravar", tmp, errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail("não foi possível substituir", target, errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  sync_folder(folder);
}

void atomic_write_json(const fs::path& target, const Json& data, const json::DumpOptions& layout,
                       const WriteOptions& options) {
  atomic_write_bytes(target, json::dump_file_text(data, layout), options);
}

bool is_backup_copy(std::string_view name, std::string_view stem, std::string_view suffix) {
  // stem _ YYYYmmdd _ HHMMSS suffix
  constexpr std::size_t stamp = 1 + 8 + 1 + 6;
  if (name.size() != stem.size() + stamp + suffix.size()) return false;
  if (name.substr(0, stem.size()) != stem) return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  std::string_view s = name.substr(stem.size(), stamp);
  return s[0] == '_' && all_digits(s.substr(1, 8)) && s[9] == '_' && all_digits(s.substr(10, 6));
}

void backup(const fs::path& path, Clock::time_point now) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    fail("não foi possível copiar", path, errno);
  }
  const fs::path folder = path.parent_path() / "backup";
  fs::create_directory(folder);
  const std::string stem = path.stem().string();
  const std::string suffix = path.extension().string();
  const fs::path copy = folder / (stem + "_" + local_time_text(now, "%Y%m%d_%H%M%S") + suffix);

  fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, static_cast<fs::perms>(st.st_mode & 07777));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, copy.c_str(), times, 0) != 0)
    fail("não foi possível ajustar a data da cópia", copy, errno);

  // Only real copies of this file count: other files of the folder that share
  // the prefix (tags_antes_0.19.json, tag_collections_...) are left alone.
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (is_backup_copy(name, stem, suffix)) copies.push_back(std::move(name));
  }
  if (copies.size() <= static_cast<std::size_t>(KEEP_BACKUPS)) return;
  std::sort(copies.begin(), copies.end());
  const std::size_t drop = copies.size() - static_cast<std::size_t>(KEEP_BACKUPS);
  for (std::size_t i = 0; i < drop; ++i) {
    std::error_code ec;
    fs::remove(folder / copies[i], ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw fs::filesystem_error("não foi possível apagar a cópia", folder / copies[i], ec);
  }
}

std::string local_time_text(const std::timespec& t, const char* format) {
  std::tm tm{};
  time_t secs = t.tv_sec;
  localtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string local_time_text(Clock::time_point t, const char* format) {
  std::timespec ts{};
  ts.tv_sec = static_cast<time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  return local_time_text(ts, format);
}

}  // namespace ox::files
