#include "orvantix/tags/folder_index.hpp"

#include <functional>
#include <string>

#include "orvantix/base/text.hpp"

namespace ox::tags {

namespace {

std::uint64_t folder_hash(std::string_view folder_lower) { return std::hash<std::string_view>{}(folder_lower); }

bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

// Lower case by the same rules as the guard's query, so a folder is found
// under any spelling of its letters.
template <class F>
void FolderIndex::each_folder(std::string_view key, F&& f) {
  std::string lower;
  if (ascii(key)) {
    lower.assign(key);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    lower = text::lower(key);
  }
  const std::string_view view(lower);
  for (std::size_t slash = view.find('/'); slash != std::string_view::npos; slash = view.find('/', slash + 1))
    f(folder_hash(view.substr(0, slash)));
}

void FolderIndex::add(std::string_view key, const void* entry) {
  each_folder(key, [&](std::uint64_t h) {
    Folder& f = folders_[h];
    ++f.count;
    if (f.witness == nullptr) f.witness = entry;
  });
}

void FolderIndex::remove(std::string_view key, const void* entry) {
  each_folder(key, [&](std::uint64_t h) {
    auto it = folders_.find(h);
    if (it == folders_.end()) return;
    if (--it->second.count == 0) {
      folders_.erase(it);
      return;
    }
    if (it->second.witness == entry) it->second.witness = nullptr;
  });
}

// Pure ASCII needs no case tables; any other byte on the way falls back to
// the full Unicode mapping, whose lower case may differ in length.
bool lower_starts_with(std::string_view path, std::string_view prefix_lower) {
  if (path.size() < prefix_lower.size()) {
    // A longer lower case is possible only with non-ASCII text.
    bool ascii = true;
    for (unsigned char c : path) ascii = ascii && c < 0x80;
    if (ascii) return false;
  }
  for (std::size_t i = 0; i < prefix_lower.size() && i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    const auto p = static_cast<unsigned char>(prefix_lower[i]);
    if (c >= 0x80 || p >= 0x80) return text::lower(path).starts_with(prefix_lower);
    const char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    if (lc != static_cast<char>(p)) return false;
  }
  return path.size() >= prefix_lower.size();
}

FolderIndex::Folder* FolderIndex::find(std::string_view folder_lower) {
  auto it = folders_.find(folder_hash(folder_lower));
  return it == folders_.end() ? nullptr : &it->second;
}

}  // namespace ox::tags
