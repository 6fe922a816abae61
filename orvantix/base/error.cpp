#include "orvantix/base/error.hpp"

namespace ox {

int http_status_for_code(std::string_view code) noexcept {
  struct Entry {
    std::string_view code;
    int status;
  };
  static constexpr Entry kTable[] = {
      {"bad_value", 400},   {"unauthorized", 401}, {"forbidden", 403},
      {"not_found", 404},   {"conflict", 409},     {"unavailable", 503},
  };
  for (const auto& e : kTable) {
    if (e.code == code) return e.status;
  }
  return 500;
}

Error::Error(std::string code, std::string message)
    : Error(code, std::move(message), http_status_for_code(code)) {}

Error::Error(std::string code, std::string message, int http_status)
    : std::runtime_error(message),
      code_(std::move(code)),
      message_(std::move(message)),
      status_(http_status) {}

}  // namespace ox
