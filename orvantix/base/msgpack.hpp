#pragma once
// MessagePack codec of binary WebSocket frames, peer links and the IPC of
// child processes. Texts travel as str and byte strings as bin, so the two
// never mix; reals are always 64-bit.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/base/error.hpp"
#include "orvantix/base/json.hpp"

namespace ox::msgpack {

// Thrown by unpack(); code "bad_value", offset of the offending byte, and
// the kind of fault in the JSON reader's terms (syntax: not MessagePack).
class UnpackError : public Error {
 public:
  using Kind = json::ParseError::Kind;
  UnpackError(Kind kind, std::string message, std::size_t offset);
  Kind kind() const noexcept { return kind_; }
  std::size_t offset() const noexcept { return offset_; }

 private:
  Kind kind_;
  std::size_t offset_;
};

// Encodes one value: integers in their smallest form, reals as float64,
// strings as str (must be valid UTF-8), binary values as bin (their subtype
// is not written), arrays and objects as array and map. Throws ox::Error
// "bad_value" for text that is not UTF-8 or a discarded value.
std::string pack(const Json& value);
// The same, appended to `out` (for a frame with a header in front).
void pack_into(std::string& out, const Json& value);

// Decodes exactly one value filling all of `bytes`. Refuses truncated input,
// trailing bytes, ext types, the reserved byte 0xc1, invalid UTF-8 in str,
// nesting deeper than limits.max_depth and input longer than
// limits.max_bytes. bin becomes a binary value, float32 a double, unsigned
// values that fit 64-bit signed become signed integers. Map keys become
// texts as the reference runtime's JSON writer turns keys into texts
// (integers in decimal, reals as their shortest text, true/false/null);
// bin, array and map keys are refused. A repeated key keeps the place of its
// first occurrence and the value of its last.
Json unpack(std::string_view bytes, const json::ParseLimits& limits = {});

}  // namespace ox::msgpack
