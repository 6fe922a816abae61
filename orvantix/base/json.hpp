#pragma once
// The one JSON reader and writer of the server. Every file, request body and
// peer message goes through these, so the rules live in one place:
// strict reading of outside input (bounded size and depth, UTF-8 checked) and
// the file layout of the reference runtime (indent 2, ": ", shortest
// round-trip reals, NaN/Infinity, raw non-ASCII, final line break).
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/base/error.hpp"

namespace ox {

using Json = nlohmann::ordered_json;

namespace json {

struct ParseLimits {
  std::size_t max_bytes = 256u * 1024u * 1024u;
  std::size_t max_depth = 256;
};

// Thrown by parse(); code "bad_value", message in the reader's own words,
// offset of the first offending byte, and the kind of fault for callers that
// answer some of them differently (a peer sending a too deep or too large
// document is refused otherwise than one with a typo).
class ParseError : public Error {
 public:
  enum class Kind {
    syntax,     // not JSON (including a bad escape or a byte-order mark)
    too_deep,   // nesting beyond ParseLimits::max_depth
    too_large,  // text beyond ParseLimits::max_bytes
    bad_utf8,   // a string holding bytes that are not valid UTF-8
  };
  ParseError(Kind kind, std::string message, std::size_t offset);
  Kind kind() const noexcept { return kind_; }
  std::size_t offset() const noexcept { return offset_; }

 private:
  Kind kind_;
  std::size_t offset_;
};

// Strict reader: refuses empty text, a leading byte-order mark, trailing
// content (white space excepted), invalid UTF-8, raw control characters in
// strings, nesting deeper than the limit and text longer than the limit.
// Accepts NaN, Infinity and -Infinity as numbers. A duplicated key keeps the
// position of its first occurrence and the value of its last.
Json parse(std::string_view text, const ParseLimits& limits = {});

// Layout of a written document.
struct DumpOptions {
  int indent = 2;                 // < 0: one line
  std::string_view item_separator = ",";   // between members/items
  std::string_view key_separator = ": ";   // between a key and its value
  bool ensure_ascii = false;      // true: non-ASCII as \uXXXX escapes
  bool final_newline = true;
  bool allow_nan = true;          // false: NaN/Infinity throw bad_value
};

// The common file layout (indent 2, ": ", final line break) unless the
// options say otherwise. Empty containers are "[]" and "{}".
std::string dump_file_text(const Json& value, const DumpOptions& options = {});

// One line: "," and ":" (spaced = false) or ", " and ": " (spaced = true);
// no final line break.
std::string dump_compact(const Json& value, bool spaced = false);

// The reference runtime's str() of a value, for messages: a text as it is,
// None, True/False, numbers in their shortest form, containers compact with
// blanks after separators.
std::string py_str(const Json& value);

// The member `key` of an object, or null when `obj` is not an object or
// lacks it.
const Json* field(const Json& obj, const char* key);
// The text of the member `key`, empty when it is absent or not a text.
std::string text_of(const Json& obj, const char* key);

namespace detail {
// Members of an object in reading order, for readers of other encodings.
using Members = std::vector<std::pair<std::string, Json>>;
// Builds the object: a repeated key keeps the place of its first occurrence
// and the value of its last. Leaves `members` empty (capacity kept).
Json object_from_members(Members& members);
}  // namespace detail

}  // namespace json
}  // namespace ox
