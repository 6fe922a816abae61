#include "orvantix/http/headers.hpp"

#include <algorithm>

namespace ox::http {

namespace {
inline char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const Field& f) { return iequals(f.first, name); });
  if (it == items_.end()) {
    items_.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  auto rest = std::remove_if(std::next(it), items_.end(), [&](const Field& f) { return iequals(f.first, it->first); });
  items_.erase(rest, items_.end());
}

std::size_t Headers::remove(std::string_view name) {
  auto before = items_.size();
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const Field& f) { return iequals(f.first, name); }),
               items_.end());
  return before - items_.size();
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : items_) {
    if (iequals(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : items_) {
    if (iequals(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

}  // namespace ox::http
