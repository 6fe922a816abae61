#pragma once
// A fresh folder per test, removed with everything in it at the end.
#include <filesystem>
#include <string>
#include <string_view>

namespace ox::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes `content` to a file under the folder (creating parent folders).
  std::filesystem::path write(std::string_view rel, std::string_view content) const;
  std::string read(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; throws when it cannot be opened.
std::string read_file(const std::filesystem::path& p);

}  // namespace ox::test
