#pragma once
// The error every feature raises when a request or an operation cannot go on:
// a stable code word and a user-facing (Portuguese) message.
#include <stdexcept>
#include <string>
#include <string_view>

namespace ox {

class Error : public std::runtime_error {
 public:
  Error(std::string code, std::string message);
  // A feature code whose HTTP status is not one of the shared words.
  Error(std::string code, std::string message, int http_status);

  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  // The status this error answers with at the HTTP boundary.
  int http_status() const noexcept { return status_; }

 private:
  std::string code_;
  std::string message_;
  int status_;
};

// bad_value 400, forbidden 403, not_found 404, conflict 409, unavailable 503;
// any other code 500 unless the error names its own status.
int http_status_for_code(std::string_view code) noexcept;

}  // namespace ox
