#pragma once
// What the benchmarks share: a fresh folder under the system's temporary
// folder.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace ox::bench {

// A new empty folder "<prefix>-XXXXXX" under the temporary folder.
inline std::filesystem::path temp_folder(const std::string& prefix = "oxbench") {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// A temporary folder removed with everything in it at the end of its scope.
class Folder {
 public:
  Folder() : path_(temp_folder()) {}
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace ox::bench
