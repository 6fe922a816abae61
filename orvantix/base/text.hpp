#pragma once
// Number and text rules shared by every subsystem, following the reference
// runtime's behaviour so that files, messages and displayed values match.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ox::text {

// Shortest text that reads back to the same double: "1.0" for integral
// values, exponent form when the decimal exponent is < -4 or >= 16
// ("1e-05", "1e+16", "1.5e+300"), "nan", "inf", "-inf" for the specials
// (json::dump_file_text writes them as NaN/Infinity/-Infinity).
std::string float_to_text(double value);

// The same text written into `out` (at least 32 bytes), for writers that
// build one buffer; returns the length.
std::size_t write_float_text(double value, char* out);
// The same text appended to `out`.
void append_float_text(std::string& out, double value);

// Same rule for a 32-bit real read from a device: the shortest text that
// reads back to the same float (0.1f -> "0.1").
std::string float32_to_text(float value);

// Rounding of a real to an integer, ties to even (2.5 -> 2, 3.5 -> 4).
// nullopt when the value is not finite or does not fit 64 bits.
std::optional<std::int64_t> round_half_even(double value);

// Round to `digits` decimal places, ties to even on the binary value, as the
// reference runtime's round(x, n) does.
double round_half_even(double value, int digits);

// Truthiness of a JSON value: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const nlohmann::ordered_json& value);

// The boolean words of settings, case and surrounding space ignored:
// true for "1", "true", "sim", "s", "yes", "y", "on", "verdadeiro";
// false for "0", "false", "não", "nao", "n", "no", "off", "falso", "".
// nullopt for any other text.
std::optional<bool> parse_bool_word(std::string_view text);

// The same with a Part's own word lists.
std::optional<bool> parse_bool_word(std::string_view text,
                                    std::initializer_list<std::string_view> true_words,
                                    std::initializer_list<std::string_view> false_words);

// A switch read from a settings value: JSON booleans as they are, numbers by
// non-zero, texts by the boolean words; anything else (or an unknown word)
// gives `fallback`.
bool setting_bool(const nlohmann::ordered_json& value, bool fallback);

// Unicode rules (ICU): full lower/upper-case mapping and the white space of
// the reference runtime's str.strip().
std::string lower(std::string_view utf8);
std::string upper(std::string_view utf8);
std::string strip(std::string_view utf8);
// Case folding for case-insensitive comparison of names.
std::string casefold(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);

// Decodes one code point of strict UTF-8 at s[i] (i < s.size()); returns its
// length, 0 when the bytes there are not a valid sequence.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept;
void append_utf8(std::string& out, char32_t cp);
// The white space of the reference runtime's text methods: Unicode
// White_Space plus the separators U+001C..U+001F.
bool is_space(char32_t c) noexcept;
// A real read from text the way the reference runtime's float() reads it:
// blanks around, one optional sign, decimal digits with single underscores
// between digits, a fraction and exponent, or "inf"/"infinity"/"nan" in any
// letter case; too large gives infinity, too small zero. nullopt otherwise.
std::optional<double> parse_float(std::string_view text);

// A character of a word in the reference runtime's patterns (\w): a Unicode
// letter or number, or "_".
bool is_word_char(char32_t c) noexcept;

// The text without surrounding ASCII white space (space, \t \n \v \f \r).
std::string_view trim_ascii(std::string_view s) noexcept;

// The first `n` characters of a UTF-8 text (a stray byte counts as one).
std::string cut_chars(std::string_view s, std::size_t n);

// A text quoted as the reference runtime's repr() writes it in messages:
// single quotes unless the text holds a single quote and no double one;
// backslash, the quote, \n \r \t escaped, other control bytes as \xNN.
std::string py_repr(std::string_view s);

}  // namespace ox::text
