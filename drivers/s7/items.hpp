#pragma once
// The two kinds of read failure and the items of a Read Var answer: a
// CommError takes the whole device down, an ItemError only the variables of
// one item. No I/O and nothing of the driver here, so the parser can be
// fuzzed on its own.
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ox::drivers::s7 {

// The device cannot be reached: affects the whole device, the connection
// is dropped.
class CommError : public std::runtime_error {
 public:
  explicit CommError(const std::string& message) : std::runtime_error(message) {}
};

// The controller refused one item: only the variables of that item are
// affected. `code` is the item's return code, or -1 for a whole request
// refused in the answer header (or a refusal without an item code), -2 for
// data shorter than asked.
class ItemError : public std::runtime_error {
 public:
  ItemError(int code, const std::string& msg) : std::runtime_error(msg), code(code) {}
  int code;
};

// What one item of a read gives: the bytes from the block's first byte, or
// the refusal.
using ItemOutcome = std::variant<std::vector<std::uint8_t>, ItemError>;

struct ReturnCode {
  int code;
  std::string_view text;
};
// Texts of the item return codes a CPU gives.
inline constexpr std::array<ReturnCode, 6> RETURN_CODES{{
    {1, "falha de hardware no CLP"},
    {3, "acesso ao objeto não permitido"},
    {5, "endereço fora da área (o DB ou a área é menor que o endereço)"},
    {6, "tipo de dado não suportado"},
    {7, "tipo de dado inconsistente"},
    {10, "objeto não existe (DB inexistente no CLP)"},
}};
// The text of an item return code: the table's, or "erro 0xNN do CLP".
std::string return_code_text(int code);

// The data section of a Read Var answer, one outcome per item asked. An
// answer that ends before an item throws CommError.
std::vector<ItemOutcome> parse_items(std::span<const std::uint8_t> raw, std::size_t count);

}  // namespace ox::drivers::s7
