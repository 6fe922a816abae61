#pragma once
// The refusal a call raises, as one comparable text.
#include <string>

#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/model.hpp"

namespace ox::test {

// "code: message" of a TagError, "invalid: message" of an invalid value,
// "" when nothing was raised.
template <class F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const tags::TagError& e) {
    return e.code() + ": " + e.message();
  } catch (const tags::InvalidValue& e) {
    return std::string("invalid: ") + e.what();
  }
  return "";
}

}  // namespace ox::test
