#include "drivers/s7/items.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ox::drivers::s7 {

std::string return_code_text(int code) {
  for (const auto& r : RETURN_CODES)
    if (r.code == code) return std::string(r.text);
  return fmt::format("erro 0x{:02X} do CLP", code);
}

std::vector<ItemOutcome> parse_items(std::span<const std::uint8_t> raw, std::size_t count) {
  std::vector<ItemOutcome> out;
  out.reserve(std::min(count, raw.size() / 4 + 1));
  std::size_t off = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (raw.size() < 4 || off > raw.size() - 4)
      throw CommError(fmt::format("resposta do CLP incompleta (item {} de {})", i + 1, count));
    const int rc = raw[off];
    const int transport = raw[off + 1];
    const std::size_t length = static_cast<std::size_t>(raw[off + 2]) << 8 | raw[off + 3];
    off += 4;
    if (rc != 0xFF) {
      // A refused item is its header alone, whatever its length says.
      out.emplace_back(ItemError(rc, return_code_text(rc)));
      continue;
    }
    const std::size_t n = transport == 3 || transport == 4 || transport == 5 ? (length + 7) / 8
                                                                             : length;
    if (n > raw.size() - off)
      throw CommError(fmt::format("resposta do CLP incompleta (dados do item {})", i + 1));
    out.emplace_back(std::vector<std::uint8_t>(raw.begin() + static_cast<std::ptrdiff_t>(off),
                                               raw.begin() + static_cast<std::ptrdiff_t>(off + n)));
    off += n;
    if (i + 1 < count && (n & 1)) ++off;
  }
  return out;
}

}  // namespace ox::drivers::s7
