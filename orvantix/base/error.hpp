#pragma once
// The error every feature raises when a request or an operation cannot go on:
// a stable code word and a user-facing (Portuguese) message.
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ox {

class Error : public std::runtime_error {
 public:
  // The status comes from the code's row in the table below.
  Error(std::string code, std::string message);
  // An error that names its own status (an answer made for one place).
  Error(std::string code, std::string message, int http_status);

  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  // The status this error answers with at the HTTP boundary.
  int http_status() const noexcept { return status_; }
  // Whether the status was given at construction rather than read from the
  // table.
  bool names_status() const noexcept { return names_status_; }

 private:
  std::string code_;
  std::string message_;
  int status_;
  bool names_status_;
};

// One row of the code table.
struct CodeStatus {
  std::string_view code;
  int status;
};

// Every code word the server answers with, and its HTTP status. This is the
// one place a code gets its status; a feature that adds a code adds its row.
std::span<const CodeStatus> error_code_table() noexcept;

// The status of a code not in the table: a word nobody gave a status is a
// mistake of ours, so it reads as a fault of the server.
inline constexpr int UNLISTED_CODE_STATUS = 500;

// The table's status for `code`, `unlisted` when the table has no row for it.
int http_status_for_code(std::string_view code, int unlisted = UNLISTED_CODE_STATUS) noexcept;

}  // namespace ox
