#pragma once
// Pieces shared by the expression compiler and the built-in functions: the
// evaluator nodes, deferred arguments, the function table and small UTF-8
// helpers. Not for use outside orvantix/tags/expr*.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "orvantix/tags/expr.hpp"

namespace ox::tags::expr::detail {

// --- UTF-8 -------------------------------------------------------------------

// Decodes the code point at s[i]; returns its length in bytes (at least 1).
// A byte that starts no valid sequence counts as one code point U+FFFD, so
// texts from outside never stop a walk.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) noexcept;
void append_utf8(std::string& out, char32_t cp);
// Number of code points.
std::size_t cp_count(std::string_view s) noexcept;
// Byte offset of the code point at index k (s.size() when k is past the end).
std::size_t cp_offset(std::string_view s, std::size_t k) noexcept;

// Value 0..9 of a Unicode decimal digit (general category Nd), else -1.
int digit_value(char32_t c) noexcept;
// Letter or digit of any script, or "_" (a word character of patterns).
bool is_word(char32_t c) noexcept;
// Case-insensitive match of `s` against a lower-case ASCII word, with the
// Unicode case equivalences of the pattern engine the rules were written for
// (long s for "s", dotless and dotted I for "i").
bool iequals_word(std::string_view s, std::string_view lower_ascii_word) noexcept;

// Shortest round-trip digits of a finite real's magnitude: the value is
// 0.digits x 10^point (zero gives the digit "0" and point 1).
struct Shortest {
  char digits[24];
  int count;
  int point;
};
Shortest shortest_digits(double v) noexcept;

// --- evaluators --------------------------------------------------------------

// One node of a compiled expression: built once, never changed, evaluated any
// number of times with the getter of each run.
class Node {
 public:
  virtual ~Node() = default;
  virtual Value eval(Getter& get) const = 0;
  // The value as a real (to_number of eval). Nodes that always give a number
  // override it, so numeric sub-expressions run without boxing values.
  virtual double eval_number(Getter& get) const { return to_number(eval(get)); }
  // True when every evaluation gives a number (never a text, null or boolean).
  virtual bool always_number() const noexcept { return false; }
};
using NodePtr = std::unique_ptr<const Node>;

// An argument of a lazy function: evaluates its expression when called.
class Deferred {
 public:
  Deferred() = default;
  Deferred(const Node* node, Getter* get) : node_(node), get_(get) {}
  Value operator()() const { return node_->eval(*get_); }

 private:
  const Node* node_ = nullptr;
  Getter* get_ = nullptr;
};

using EagerFn = Value (*)(std::span<Value> args);
using LazyFn = Value (*)(std::span<const Deferred> args);

// Largest argument count of the functions that take any number of arguments.
inline constexpr std::int64_t INF = 1000000000;

struct FuncSpec {
  std::string_view name;
  std::int64_t min_args;
  std::int64_t max_args;
  std::string_view signature;
  EagerFn eager;  // null for lazy functions and for `tag`
  LazyFn lazy;    // null for eager functions
  bool quality;   // receives a tag's quality when called with one {tag}
  bool numeric = false;  // always returns a number
};

// The entry of a name, or null. `tag` has an entry (for its signature) with
// neither implementation: the compiler handles it before looking names up.
const FuncSpec* find_function(std::string_view name) noexcept;

// Text and number-formatting built-ins (expr_text.cpp), for the table.
Value fn_concat(std::span<Value> a);
Value fn_len(std::span<Value> a);
Value fn_left(std::span<Value> a);
Value fn_right(std::span<Value> a);
Value fn_substring(std::span<Value> a);
Value fn_upper(std::span<Value> a);
Value fn_lower(std::span<Value> a);
Value fn_trim(std::span<Value> a);
Value fn_replace(std::span<Value> a);
Value fn_index_of(std::span<Value> a);
Value fn_split(std::span<Value> a);
Value fn_number_format(std::span<Value> a);
Value fn_format(std::span<Value> a);
Value fn_to_str(std::span<Value> a);

// The integer of an alarm priority value (null, false, zero and the empty
// text give 0; texts are read as decimal integers; anything else 0).
std::int64_t alarm_num(const Value& v);

}  // namespace ox::tags::expr::detail
