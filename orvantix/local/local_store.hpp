#pragma once
// The installation's own settings kept beside the data: its display name in
// install.json.
#include <filesystem>
#include <mutex>
#include <string>

namespace ox::local {

class LocalStore {
 public:
  explicit LocalStore(std::filesystem::path data_dir);

  const std::filesystem::path& path() const { return path_; }
  // `name` of install.json when it is a non-empty text, else the computer's
  // host name, else "Orvantix". A file that cannot be read counts as empty
  // (and is logged).
  std::string name() const;

 private:
  std::filesystem::path path_;
  mutable std::mutex mu_;
};

// The computer's host name, empty when it cannot be read.
std::string host_name();

}  // namespace ox::local
