#include "orvantix/http/errors.hpp"

#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox::http {

namespace {
// Whether `e` is the exception whose handler is running now.
bool is_in_flight(const std::exception& e) {
  const std::exception_ptr current = std::current_exception();
  if (!current) return false;
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& held) {
    return &held == &e;
  } catch (...) {
    return false;  // something not derived from std::exception: not `e`
  }
}

std::string text_member(const Json& detail, const char* key) {
  if (detail.is_object()) {
    auto it = detail.find(key);
    if (it != detail.end() && it->is_string()) return it->get<std::string>();
  }
  if (detail.is_string() && std::string_view(key) == "message") return detail.get<std::string>();
  return {};
}
}  // namespace

HttpError::HttpError(int status, std::string code, std::string message)
    : Error(code, message, status),
      detail_(std::make_shared<const Json>(Json{{"code", std::move(code)}, {"message", std::move(message)}})) {}

HttpError::HttpError(int status, const Json& detail)
    : Error(text_member(detail, "code"), text_member(detail, "message"), status),
      detail_(std::make_shared<const Json>(detail)) {}

ValidationError::ValidationError(const Json& problems)
    : Error("validation", "requisição inválida", 422), problems_(std::make_shared<const Json>(problems)) {}

Json ValidationError::problem(std::string_view type, const Json& loc, std::string_view msg, const Json& input) {
  Json p = Json::object();
  p["type"] = std::string(type);
  p["loc"] = loc;
  p["msg"] = std::string(msg);
  p["input"] = input;
  return p;
}

int refusal_status(const Error& error) noexcept {
  return error.names_status() ? error.http_status() : http_status_for_code(error.code(), 400);
}

Error refusal(const std::exception& e) {
  if (const auto* oe = dynamic_cast<const Error*>(&e)) return Error(oe->code(), oe->message(), refusal_status(*oe));
  if (dynamic_cast<const std::invalid_argument*>(&e)) return Error("bad_value", e.what(), 400);
  if (is_in_flight(e)) throw;
  log::get("http.app").exception(e, "erro interno");
  return Error("internal", "erro interno do servidor", 500);
}

}  // namespace ox::http
