#include "orvantix/base/error.hpp"

#include <array>

namespace ox {

namespace {

// Grouped by status. Refusals the caller can fix by changing the request, a
// setting or a device answer 400 rather than 403 or 502 (read_only,
// device_error, driver_error, standby of a tag write, disabled).
constexpr std::array<CodeStatus, 32> kCodeTable{{
    {"bad_value", 400},
    {"bad_request", 400},
    {"bad_message", 400},
    {"read_only", 400},
    {"device_error", 400},
    {"driver_error", 400},
    {"disabled", 400},
    // A tag write refused by an engine on standby. The redundancy guard's
    // refusal of a whole request on standby names 409 itself.
    {"standby", 400},
    {"unauthorized", 401},
    {"unauthenticated", 401},
    {"invalid", 401},
    {"forbidden", 403},
    {"not_authorized", 403},
    {"bad_code", 403},
    {"password_change_required", 403},
    {"https_required", 403},
    {"not_found", 404},
    {"method_not_allowed", 405},
    {"conflict", 409},
    {"setup_required", 409},
    {"changed", 409},
    {"redundancy_reserve", 409},
    {"request_too_large", 413},
    {"unsupported_media_type", 415},
    {"validation", 422},
    {"locked", 429},
    {"request_header_too_large", 431},
    {"internal", 500},
    {"internal_error", 500},
    {"unavailable", 503},
    // The network-login library is not installed.
    {"missing", 503},
    {"timeout", 504},
}};

}  // namespace

std::span<const CodeStatus> error_code_table() noexcept { return kCodeTable; }

int http_status_for_code(std::string_view code, int unlisted) noexcept {
  for (const auto& e : kCodeTable) {
    if (e.code == code) return e.status;
  }
  return unlisted;
}

Error::Error(std::string code, std::string message) : Error(std::move(code), std::move(message), 0) {
  status_ = http_status_for_code(code_);
  names_status_ = false;
}

Error::Error(std::string code, std::string message, int http_status)
    : std::runtime_error(message),
      code_(std::move(code)),
      message_(std::move(message)),
      status_(http_status),
      names_status_(true) {}

}  // namespace ox
