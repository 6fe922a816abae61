#include "orvantix/async/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "orvantix/logging/logging.hpp"

namespace ox {

bool is_cancellation(const boost::system::error_code& ec) {
  return ec == boost::asio::error::operation_aborted ||
         ec == boost::system::errc::operation_canceled;
}

bool is_cancellation(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && is_cancellation(se->code());
}

bool is_cancellation(const std::exception_ptr& ep) {
  if (!ep) return false;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return is_cancellation(e);
  } catch (...) {
    // Whatever else was thrown (not a std::exception) is no cancellation.
    return false;
  }
}

std::string describe(const std::exception_ptr& ep) {
  if (!ep) return "";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return log::Logger::describe(e);
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace ox
