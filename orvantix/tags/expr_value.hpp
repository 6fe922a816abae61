#pragma once
// Values of the tag expression language and the conversions, comparisons and
// guarded arithmetic that every operator and built-in function applies to them.
// The rules follow the value semantics of a browser scripting language
// (ToNumber, ToBoolean, ToInt32, loose equality, Number-to-String, IEEE 754),
// with the program's own departures noted at each function.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace ox::tags::expr {

enum class Kind : std::uint8_t { Null, Bool, Int, Float, Text };

// One value: null, a boolean, an integer, a 64-bit real (with -0, NaN and the
// infinities) or a UTF-8 text. Booleans are never numbers. Integers are held
// in 64 bits; every arithmetic operator computes in floating point, so the
// width only matters for values handed in by the getter and for positions.
// Numbers and short texts live inside the value without any heap allocation.
class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i)
  noexcept : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) noexcept : v_(d) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_int() const noexcept { return kind() == Kind::Int; }
  bool is_float() const noexcept { return kind() == Kind::Float; }
  bool is_text() const noexcept { return kind() == Kind::Text; }

  // Unchecked accessors: call only after testing the kind.
  bool as_bool() const noexcept { return *std::get_if<bool>(&v_); }
  std::int64_t as_int() const noexcept { return *std::get_if<std::int64_t>(&v_); }
  double as_float() const noexcept { return *std::get_if<double>(&v_); }
  const std::string& as_text() const noexcept { return *std::get_if<std::string>(&v_); }
  std::string& as_text() noexcept { return *std::get_if<std::string>(&v_); }

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string> v_;
};

// Same kind and same content; reals compare by bits, so NaN matches NaN and
// -0 differs from 0. For tests and caches, not a language operator.
bool identical(const Value& a, const Value& b) noexcept;

// "null", "true", "int 3", "float -0", "text \"abc\"": for logs and test output.
std::string describe(const Value& v);

// Conversion to and from the JSON of files and messages. JSON arrays and
// objects have no expression value and become their compact JSON text.
nlohmann::ordered_json to_json(const Value& v);
Value from_json(const nlohmann::ordered_json& j);

// The error of the expression language: the message is the whole text; the
// position is a 0-based code-point offset into the expression, when known.
class ExprError : public std::invalid_argument {
 public:
  explicit ExprError(std::string msg, std::optional<std::int64_t> pos = std::nullopt);
  const std::string& msg() const noexcept { return msg_; }
  std::optional<std::int64_t> pos() const noexcept { return pos_; }

 private:
  std::string msg_;
  std::optional<std::int64_t> pos_;
};

// An arithmetic overflow during an evaluation: a number too large for a real
// (a hexadecimal text of 256 digits) or an infinity where an integer is
// needed. Not an ExprError, so `try` does not catch it; the derived tags
// report it as "erro na expressão: OverflowError: <message>".
class ExprOverflow : public std::overflow_error {
 public:
  explicit ExprOverflow(const std::string& message) : std::overflow_error(message) {}
  static constexpr const char* kind() noexcept { return "OverflowError"; }
};

// Longest text (in UTF-8 bytes) that an expression may build. Joining,
// replacing, padding or case mapping beyond it raises an ExprError instead of
// exhausting memory.
inline constexpr std::size_t MAX_TEXT_BYTES = 1024 * 1024;
inline constexpr const char* TEXT_TOO_LONG = "texto longo demais (o limite é de 1 MiB)";
// Raises the ExprError above when a text of `bytes` would pass the limit.
void check_text_size(std::size_t bytes);

// --- conversions -------------------------------------------------------------

// An integer or a real (booleans are not numbers).
bool is_num(const Value& v) noexcept;
// The real a value stands for: null 0, booleans 1/0, texts by their decimal,
// hexadecimal (0x...) or Infinity form after trimming white space, otherwise
// NaN. Decimal digits of every script count.
double to_number(const Value& v);
// Like to_number, but null and blank texts are NaN and a text with a comma and
// no point reads the (first) comma as the decimal point.
double num_of(const Value& v);
// The same result as to_number for every value (kept as its own name because
// the numeric built-ins are written in terms of it).
inline double nz(const Value& v) { return to_number(v); }

// Text form: null "null", booleans "true"/"false", integers their digits,
// reals by the shortest round-trip digits (exact digits for integral values
// below 1e21, exponent form below 1e-6 and from 1e21 on).
std::string js_str(const Value& v);
void append_js_str(std::string& out, const Value& v);
// The text of a real alone (same rules as js_str).
std::string number_text(double v);
// js_str, except that null is the empty text.
std::string txt(const Value& v);
void append_txt(std::string& out, const Value& v);

// Truth: null, false, 0, -0, NaN and the empty text are false.
bool truthy(const Value& v) noexcept;

// "==": null only equals null; booleans compare as 1/0; texts by code points;
// numbers by their real values; a number and a text by to_number of the text.
bool loose_eq(const Value& a, const Value& b);

enum class CmpOp : std::uint8_t { Gt, Lt, Ge, Le };
// Relational comparison: two texts by code points, otherwise as reals (false
// whenever either side is NaN).
bool cmp(CmpOp op, const Value& a, const Value& b);

// The matching rule of `switch` (see the function table).
bool same_value(const Value& a, const Value& b);

// ECMAScript ToInt32 of a real.
std::int32_t to_int32(double v) noexcept;
// num_of(v) cut toward zero (NaN and infinities give 0). Returned as a real
// holding a whole number, since every caller wraps it with to_int32 next.
double int32(const Value& v);
// Whole-number position or count: NaN 0, +/-Infinity +/-10^12, otherwise cut
// toward zero (saturated at the 64-bit range, which no text reaches).
std::int64_t int_arg(double v) noexcept;

// "%": remainder with the sign of the dividend; NaN for a zero divisor.
double mod_op(double a, double b) noexcept;
// "/": IEEE 754 division (a zero divisor gives NaN or a signed infinity).
double div_op(double a, double b) noexcept;
// "^": C99 pow, except that a NaN exponent gives NaN, a zero exponent 1, and
// a zero base with a negative finite exponent NaN.
double pow_op(double a, double b) noexcept;

// The white space that trimming removes (Unicode Zs, and bidirectional
// classes WS, B and S).
bool is_space(char32_t c) noexcept;
// Trims that white space from both ends.
std::string_view trim_view(std::string_view s) noexcept;

}  // namespace ox::tags::expr
