#pragma once
// Pieces shared by the translation units of the hub.
#include <exception>
#include <string>

#include "orvantix/async/errors.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/realtime/hub.hpp"
#include "orvantix/base/text.hpp"

namespace ox::realtime {

struct Session::Frame {
  std::string data;
  bool binary = false;
  AsyncEvent done;
  std::exception_ptr error;
};

log::Logger& logger();
std::string error_text(const std::exception_ptr& ep);
RowPtr alarm_pri_row(const tags::Tag& tag);
bool may_write_roles(const Session& s, const tags::TagPtr& tag);

// Python's str() of a request value: None, True/False, numbers, text as is.
std::string py_str(const Json& v);
// Python's repr() of a text (or None for null/absent).
std::string py_repr(const Json& v);
// The first `n` characters (code points) of a UTF-8 text.
using text::cut_chars;

}  // namespace ox::realtime
