#include "orvantix/async/errors.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include "orvantix/async/timeout.hpp"
#include "orvantix/base/error.hpp"

namespace ox {
namespace {

namespace asio_error = boost::asio::error;
using boost::system::system_error;

TEST(AsyncErrors, CancellationIsToldFromOtherFailures) {
  struct Case {
    const char* what;
    std::exception_ptr ep;
    bool cancellation;
  } cases[] = {
      {"Asio operation_aborted", std::make_exception_ptr(system_error(asio_error::operation_aborted)), true},
      {"operation_aborted with a text",
       std::make_exception_ptr(system_error(asio_error::operation_aborted, "leitura")), true},
      {"generic ECANCELED",
       std::make_exception_ptr(system_error(make_error_code(boost::system::errc::operation_canceled))), true},
      {"other Asio error", std::make_exception_ptr(system_error(asio_error::connection_aborted)), false},
      {"timer expiry", std::make_exception_ptr(system_error(asio_error::timed_out)), false},
      {"eof", std::make_exception_ptr(system_error(asio_error::eof)), false},
      {"std::system_error with ECANCELED",
       std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled))), false},
      {"deadline of with_timeout", std::make_exception_ptr(TimeoutError()), false},
      {"feature error", std::make_exception_ptr(Error("conflict", "já existe", 409)), false},
      {"plain std::exception", std::make_exception_ptr(std::runtime_error("operation aborted")), false},
      {"not a std::exception", std::make_exception_ptr(42), false},
      {"no exception", std::exception_ptr(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_cancellation(c.ep), c.cancellation) << c.what;
    if (!c.ep) continue;
    try {
      std::rethrow_exception(c.ep);
    } catch (const std::exception& e) {
      EXPECT_EQ(is_cancellation(e), c.cancellation) << c.what << " (by reference)";
    } catch (...) {
      // Only the exception_ptr form can hold what is no std::exception.
    }
  }
  EXPECT_TRUE(is_cancellation(boost::system::error_code(asio_error::operation_aborted)));
  EXPECT_FALSE(is_cancellation(boost::system::error_code()));
}

TEST(AsyncErrors, DescriptionNamesTheTypeAndTheText) {
  struct Case {
    const char* what;
    std::exception_ptr ep;
    std::string text;
  } cases[] = {
      {"std::exception", std::make_exception_ptr(std::runtime_error("falhou")), "std::runtime_error: falhou"},
      {"feature error", std::make_exception_ptr(Error("conflict", "já existe", 409)), "ox::Error: já existe"},
      {"not a std::exception", std::make_exception_ptr(42), "unknown exception"},
      {"no exception", std::exception_ptr(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.ep), c.text) << c.what;
}

}  // namespace
}  // namespace ox
