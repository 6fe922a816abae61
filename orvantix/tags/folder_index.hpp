#pragma once
// How many keys of a path map lie under each folder, without regard to
// letter case, so the guard that keeps a tag from taking the place of a
// folder costs one lookup instead of a pass over every tag.
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace ox::tags {

// Whether `path` in lower case starts with `prefix_lower` (given in lower
// case), without building the lower case of an ASCII path.
bool lower_starts_with(std::string_view path, std::string_view prefix_lower);

class FolderIndex {
 public:
  struct Folder {
    std::uint32_t count = 0;
    // One entry under the folder (opaque to the index), or null once that
    // entry has gone: the caller then finds another one the slow way.
    const void* witness = nullptr;
  };

  // `key` is the stored key; `entry` identifies its entry while it lives.
  void add(std::string_view key, const void* entry);
  void remove(std::string_view key, const void* entry);
  void clear() { folders_.clear(); }
  // The folder `folder_lower` (already in lower case, no trailing "/"), or
  // null when no key lies under it. Folders are told apart by a 64-bit hash:
  // two folders sharing one can only make the caller look closer.
  Folder* find(std::string_view folder_lower);

 private:
  template <class F>
  static void each_folder(std::string_view key, F&& f);

  std::unordered_map<std::uint64_t, Folder> folders_;
};

}  // namespace ox::tags
