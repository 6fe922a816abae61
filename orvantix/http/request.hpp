#pragma once
// What a handler sees of an HTTP request (or of a WebSocket upgrade request):
// plain values, no server library types.
#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <exception>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/http/headers.hpp"

namespace ox::http {

using Json = nlohmann::ordered_json;
class Model;

class Request {
 public:
  Request();
  ~Request();
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // --- filled by the server (and by tests that build requests) -------------
  void set_method(std::string method) { method_ = std::move(method); }
  // Splits the request target into path and query. False when the target is
  // not a valid origin-form target ("/path?query"); the request is then
  // refused with 400 before routing.
  bool set_target(std::string target);
  void set_body(std::string body);
  void set_client(std::string address, std::uint16_t port) {
    client_address_ = std::move(address);
    client_port_ = port;
  }
  void set_scheme(std::string scheme) { scheme_ = std::move(scheme); }
  void set_websocket(bool ws) { websocket_ = ws; }
  Headers& headers() { return headers_; }
  void set_param(std::string name, std::string value);
  void clear_params() { params_.clear(); }

  // --- request line -------------------------------------------------------
  const std::string& method() const { return method_; }
  // The target as received ("/api/x?sid=..."); never log it, it may carry a
  // session token in its query.
  const std::string& target() const { return target_; }
  // Percent-decoded path ("/view/Linha 1"). Routes match on this.
  const std::string& path() const { return path_; }
  // The path as received, still encoded ("/view/Linha%201").
  const std::string& raw_path() const { return raw_path_; }
  // The query as received, without "?" (empty when none).
  const std::string& query_string() const { return query_string_; }
  // "http" or "https".
  const std::string& scheme() const { return scheme_; }
  bool is_websocket() const { return websocket_; }

  // --- path parameters (from the route's {name} and {name:path}) ----------
  // The decoded value; an ox::Error when the route has no such parameter
  // (a programming error in the handler, answered 500).
  const std::string& param(std::string_view name) const;
  std::optional<std::string_view> find_param(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }

  // --- query parameters (decoded, "+" read as a blank) --------------------
  // A repeated key answers its last value.
  std::optional<std::string> query(std::string_view key) const;
  std::vector<std::string> query_all(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& query_items() const { return query_; }
  // Typed reads: an absent key gives the default; a value that does not parse
  // refuses the request with 422 (ValidationError, location ["query", key]).
  std::string query_or(std::string_view key, std::string_view fallback) const;
  std::string query_required(std::string_view key) const;
  std::int64_t query_int(std::string_view key, std::int64_t fallback) const;
  std::optional<std::int64_t> query_int(std::string_view key) const;
  // Finite numbers only.
  double query_number(std::string_view key, double fallback) const;
  std::optional<double> query_number(std::string_view key) const;
  // true/false, 1/0, yes/no, on/off, t/f, y/n in any case.
  bool query_bool(std::string_view key, bool fallback) const;
  std::optional<bool> query_bool(std::string_view key) const;

  // --- headers and cookies --------------------------------------------------
  const Headers& headers() const { return headers_; }
  // The first header of that name (any case).
  std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }
  // The value of a cookie from the Cookie header(s); a repeated name answers
  // its last value, as the query does.
  std::optional<std::string> cookie(std::string_view name) const;

  // --- body -----------------------------------------------------------------
  const std::string& body() const { return body_; }
  // The body read as JSON, once, with the size, depth and UTF-8 bounds of the
  // strict reader. A body that is not JSON refuses the request with 422
  // (type "json_invalid"); an empty body with 422 "missing"; a body not
  // declared as application/json with 415 "unsupported_media_type".
  const Json& body_json() const;
  // Reads the body as body_json() would, now, and keeps the document or the
  // refusal for it: lets a large body be read on a worker thread while the
  // request is not otherwise in use. Never throws.
  void read_body_json() const;
  // The body validated against `model` (defaults filled in, values coerced);
  // 422 with every problem found when it does not fit. Kept for the request,
  // so the routing layer's validation and the handler's read share one pass.
  const Json& body_valid(const Model& model) const;
  // The body as a declared record: T has `static const ox::http::Model&
  // model()` and `static T from_json(const ox::http::Json&)`.
  template <class T>
  T body_as() const {
    return T::from_json(body_valid(T::model()));
  }

  // --- connection -------------------------------------------------------------
  // Peer address as text ("127.0.0.1", "::1"); empty when unknown.
  const std::string& client_address() const { return client_address_; }
  std::uint16_t client_port() const { return client_port_; }

  // --- values attached on the way in ------------------------------------------
  // The user resolved by the route's checks (set by a check, read by the
  // handler); empty when the route has no check that sets it.
  std::any user;
  template <class T>
  const T* user_as() const {
    return std::any_cast<T>(&user);
  }
  template <class T>
  T* user_as() {
    return std::any_cast<T>(&user);
  }
  // Per-request values of the layers (audit context, CPU label, ...), by
  // name. Lives as long as the request.
  std::any& local(const std::string& key) { return locals_[key]; }
  const std::any* find_local(const std::string& key) const;

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_path_;
  std::string query_string_;
  std::string scheme_ = "http";
  bool websocket_ = false;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::pair<std::string, std::string>> query_;
  Headers headers_;
  std::string body_;
  std::string client_address_;
  std::uint16_t client_port_ = 0;
  std::unordered_map<std::string, std::any> locals_;
  // Parsed and validated bodies, filled on first use.
  mutable std::shared_ptr<Json> body_json_;
  mutable std::exception_ptr body_json_error_;
  mutable std::shared_ptr<Json> body_valid_;
  mutable const void* body_valid_model_ = nullptr;
};

}  // namespace ox::http
