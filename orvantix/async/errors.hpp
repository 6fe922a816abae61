#pragma once
// What a coroutine's exception means to the code that awaited it: whether it
// is a cancellation (the ordinary end of a cancelled wait, passed on and never
// logged as a failure) and a one-line text for the log otherwise.
#include <boost/system/error_code.hpp>
#include <exception>
#include <string>

namespace ox {

// operation_aborted from Asio, or any code meaning "operation canceled"
// (ECANCELED in the system or the generic category).
bool is_cancellation(const boost::system::error_code& ec);
// A boost::system::system_error carrying such a code.
bool is_cancellation(const std::exception& e);
// As above; false for an empty pointer and for anything not derived from
// std::exception.
bool is_cancellation(const std::exception_ptr& ep);

// "<type>: <what()>" for a std::exception, "unknown exception" for anything
// else, "" for an empty pointer.
std::string describe(const std::exception_ptr& ep);

}  // namespace ox
