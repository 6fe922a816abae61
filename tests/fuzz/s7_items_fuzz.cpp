// libFuzzer target of the Read Var data-section parser: the first byte
// chooses how many items were asked (1 to 20), the rest is the data section
// as the controller sent it. The parser either answers exactly one outcome
// per item, each no longer than what is left of the input, or refuses the
// answer with CommError; it never reads past the input.
// Built and run by run_s7_items_fuzz.sh (clang, -fsanitize=fuzzer,address).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "drivers/s7/items.hpp"

using namespace ox::drivers::s7;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t count = 1 + data[0] % 20;
  const std::span<const std::uint8_t> raw(data + 1, size - 1);
  try {
    const auto items = parse_items(raw, count);
    if (items.size() != count) std::abort();
    std::size_t total = 0;
    for (const auto& o : items) {
      if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&o)) {
        total += bytes->size();
      } else if (std::get<ItemError>(o).code == 0xFF) {
        std::abort();  // 0xFF is success, never a refusal
      }
    }
    if (total + 4 * count > raw.size()) std::abort();
  } catch (const CommError&) {
  }
  return 0;
}
