#include "orvantix/http/errors.hpp"

#include "orvantix/base/json.hpp"

namespace ox::http {

namespace {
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

}  // namespace ox::http
