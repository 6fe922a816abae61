#include "orvantix/http/request.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <boost/url/parse.hpp>

#include "orvantix/base/error.hpp"
#include "orvantix/http/errors.hpp"
#include "orvantix/http/model.hpp"
#include "orvantix/http/url.hpp"
#include "orvantix/base/json.hpp"

namespace ox::http {

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "application/json", with or without parameters ("; charset=utf-8"); the
// type's letters in any case.
bool declared_json(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view type = content_type->substr(0, content_type->find(';'));
  return iequals(trim_blanks(type), "application/json");
}

std::string decode_query_part(std::string_view part) {
  auto d = percent_decode(part, true);
  return valid_utf8(d ? std::string_view(*d) : part);
}

[[noreturn]] void refuse_query(std::string_view key, std::string_view type, std::string_view msg,
                               const std::string& input) {
  Json loc = Json::array({"query", std::string(key)});
  throw ValidationError(Json::array({ValidationError::problem(type, loc, msg, input)}));
}

std::optional<std::int64_t> parse_int(std::string_view s) { return int_from_text(s); }

std::optional<double> parse_number(std::string_view s) {
  s = trim_blanks(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<bool> parse_bool(std::string_view s) {
  std::string w;
  for (char c : trim_blanks(s)) w.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c));
  for (const char* t : {"true", "1", "yes", "on", "t", "y"})
    if (w == t) return true;
  for (const char* f : {"false", "0", "no", "off", "f", "n"})
    if (w == f) return false;
  return std::nullopt;
}

}  // namespace

Request::Request() = default;
Request::~Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;

bool Request::set_target(std::string target) {
  target_ = std::move(target);
  raw_path_.clear();
  query_string_.clear();
  path_.clear();
  query_.clear();
  std::string_view t = target_;
  if (!t.empty() && t.front() == '/') {
    // Origin form, split by hand: the path keeps whatever the client sent
    // (backslashes included) so that later checks see it as it was.
    auto qpos = t.find('?');
    raw_path_ = std::string(t.substr(0, qpos));
    if (qpos != std::string_view::npos) query_string_ = std::string(t.substr(qpos + 1));
  } else {
    auto parsed = boost::urls::parse_absolute_uri(t);
    if (!parsed) return false;
    raw_path_ = std::string(parsed->encoded_path());
    if (raw_path_.empty()) raw_path_ = "/";
    if (parsed->has_query()) query_string_ = std::string(parsed->encoded_query());
  }
  if (raw_path_.empty() || raw_path_.front() != '/') return false;
  auto fragment = raw_path_.find('#');
  if (fragment != std::string::npos) raw_path_.resize(fragment);
  auto decoded = percent_decode(raw_path_);
  if (!decoded) return false;
  path_ = valid_utf8(*decoded);

  std::string_view q = query_string_;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    query_.emplace_back(decode_query_part(k), decode_query_part(v));
  }
  return true;
}

void Request::set_body(std::string body) {
  body_ = std::move(body);
  body_json_.reset();
  body_valid_.reset();
  body_valid_model_ = nullptr;
}

void Request::set_param(std::string name, std::string value) {
  for (auto& p : params_) {
    if (p.first == name) {
      p.second = std::move(value);
      return;
    }
  }
  params_.emplace_back(std::move(name), std::move(value));
}

const std::string& Request::param(std::string_view name) const {
  for (const auto& p : params_) {
    if (p.first == name) return p.second;
  }
  throw Error("internal", "parâmetro de rota inexistente: " + std::string(name), 500);
}

std::optional<std::string_view> Request::find_param(std::string_view name) const {
  for (const auto& p : params_) {
    if (p.first == name) return std::string_view(p.second);
  }
  return std::nullopt;
}

std::optional<std::string> Request::query(std::string_view key) const {
  for (auto it = query_.rbegin(); it != query_.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return std::nullopt;
}

std::vector<std::string> Request::query_all(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& p : query_) {
    if (p.first == key) out.push_back(p.second);
  }
  return out;
}

std::string Request::query_or(std::string_view key, std::string_view fallback) const {
  auto v = query(key);
  return v ? *v : std::string(fallback);
}

std::string Request::query_required(std::string_view key) const {
  auto v = query(key);
  if (!v) {
    Json loc = Json::array({"query", std::string(key)});
    throw ValidationError(Json::array({ValidationError::problem("missing", loc, "Field required", nullptr)}));
  }
  return *v;
}

std::optional<std::int64_t> Request::query_int(std::string_view key) const {
  auto v = query(key);
  if (!v) return std::nullopt;
  auto n = parse_int(*v);
  if (!n) refuse_query(key, "int_parsing", "Input should be a valid integer, unable to parse string as an integer", *v);
  return n;
}

std::int64_t Request::query_int(std::string_view key, std::int64_t fallback) const {
  return query_int(key).value_or(fallback);
}

std::optional<double> Request::query_number(std::string_view key) const {
  auto v = query(key);
  if (!v) return std::nullopt;
  auto n = parse_number(*v);
  if (!n) refuse_query(key, "float_parsing", "Input should be a valid number, unable to parse string as a number", *v);
  return n;
}

double Request::query_number(std::string_view key, double fallback) const {
  return query_number(key).value_or(fallback);
}

std::optional<bool> Request::query_bool(std::string_view key) const {
  auto v = query(key);
  if (!v) return std::nullopt;
  auto b = parse_bool(*v);
  if (!b) refuse_query(key, "bool_parsing", "Input should be a valid boolean, unable to interpret input", *v);
  return b;
}

bool Request::query_bool(std::string_view key, bool fallback) const { return query_bool(key).value_or(fallback); }

std::optional<std::string> Request::cookie(std::string_view name) const {
  std::optional<std::string> found;
  for (auto header : headers_.get_all("cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      auto part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      std::string_view k = trim_blanks(eq == std::string_view::npos ? std::string_view() : part.substr(0, eq));
      std::string_view v = trim_blanks(eq == std::string_view::npos ? part : part.substr(eq + 1));
      if (k != name) continue;
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      found = std::string(v);
    }
  }
  return found;
}

void Request::read_body_json() const {
  if (body_json_ || body_json_error_) return;
  try {
    body_json();
  } catch (...) {
    body_json_error_ = std::current_exception();
  }
}

const Json& Request::body_json() const {
  if (body_json_) return *body_json_;
  if (body_json_error_) std::rethrow_exception(body_json_error_);
  if (body_.empty()) {
    throw ValidationError(
        Json::array({ValidationError::problem("missing", Json::array({"body"}), "Field required", nullptr)}));
  }
  // A page of another site may send text/plain or form data here without
  // the browser asking this server first; a body declared as JSON it may
  // not. So only a declared body is read as JSON.
  if (!declared_json(header("content-type"))) {
    throw Error("unsupported_media_type", "o corpo do pedido deve ser JSON (Content-Type: application/json)");
  }
  try {
    body_json_ = std::make_shared<Json>(ox::json::parse(body_));
  } catch (const ox::json::ParseError& e) {
    Json p = ValidationError::problem("json_invalid", Json::array({"body", e.offset()}), "JSON decode error",
                                      Json::object());
    p["ctx"] = Json{{"error", valid_utf8(e.message())}};
    throw ValidationError(Json::array({std::move(p)}));
  }
  return *body_json_;
}

const Json& Request::body_valid(const Model& model) const {
  if (body_valid_ && body_valid_model_ == model.id()) return *body_valid_;
  const Json& raw = body_json();
  body_valid_ = std::make_shared<Json>(model.validate(raw, "body"));
  body_valid_model_ = model.id();
  return *body_valid_;
}

const std::any* Request::find_local(const std::string& key) const {
  auto it = locals_.find(key);
  return it == locals_.end() ? nullptr : &it->second;
}

}  // namespace ox::http
