#pragma once
// An ordered list of HTTP header fields. Repeated names are kept in the order
// received; names are compared without regard to ASCII case.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ox::http {

bool iequals(std::string_view a, std::string_view b) noexcept;

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field, keeping any field of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name by one (appended at the end when new).
  void set(std::string name, std::string value);
  // Removes every field of that name; the count removed.
  std::size_t remove(std::string_view name);

  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  void reserve(std::size_t n) { items_.reserve(n); }

 private:
  std::vector<Field> items_;
};

}  // namespace ox::http
