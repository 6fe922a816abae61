#include "orvantix/http/router.hpp"

#include <algorithm>
#include <stdexcept>

#include "orvantix/http/route.hpp"

namespace ox::http {

// --- patterns -------------------------------------------------------------------

std::vector<PathToken> compile_pattern(std::string_view pattern) {
  std::vector<PathToken> tokens;
  std::string literal;
  std::size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c != '{') {
      literal.push_back(c);
      ++i;
      continue;
    }
    auto close = pattern.find('}', i);
    if (close == std::string_view::npos) throw std::invalid_argument("unclosed '{' in route " + std::string(pattern));
    std::string_view inner = pattern.substr(i + 1, close - i - 1);
    std::string_view name = inner;
    std::string_view conv;
    if (auto colon = inner.find(':'); colon != std::string_view::npos) {
      name = inner.substr(0, colon);
      conv = inner.substr(colon + 1);
    }
    if (name.empty()) throw std::invalid_argument("empty parameter name in route " + std::string(pattern));
    PathToken t;
    t.text = std::string(name);
    if (conv.empty() || conv == "str") {
      t.kind = PathToken::Kind::segment;
    } else if (conv == "path") {
      t.kind = PathToken::Kind::rest;
    } else if (conv == "int") {
      t.kind = PathToken::Kind::integer;
    } else {
      throw std::invalid_argument("unknown converter '" + std::string(conv) + "' in route " + std::string(pattern));
    }
    if (!literal.empty()) tokens.push_back(PathToken{PathToken::Kind::literal, std::exchange(literal, {})});
    tokens.push_back(std::move(t));
    i = close + 1;
  }
  if (!literal.empty()) tokens.push_back(PathToken{PathToken::Kind::literal, std::move(literal)});
  return tokens;
}

namespace {

bool match_from(const std::vector<PathToken>& tokens, std::size_t ti, std::string_view path, Params& params) {
  if (ti == tokens.size()) return path.empty();
  const PathToken& t = tokens[ti];
  switch (t.kind) {
    case PathToken::Kind::literal:
      if (path.substr(0, t.text.size()) != t.text) return false;
      return match_from(tokens, ti + 1, path.substr(t.text.size()), params);
    case PathToken::Kind::segment:
    case PathToken::Kind::integer: {
      std::size_t max = std::min(path.find('/'), path.size());
      if (t.kind == PathToken::Kind::integer) {
        std::size_t digits = 0;
        while (digits < max && path[digits] >= '0' && path[digits] <= '9') ++digits;
        max = digits;
      }
      // Longest first, as a greedy pattern would.
      for (std::size_t n = max; n >= 1; --n) {
        auto mark = params.size();
        params.emplace_back(t.text, std::string(path.substr(0, n)));
        if (match_from(tokens, ti + 1, path.substr(n), params)) return true;
        params.resize(mark);
      }
      return false;
    }
    case PathToken::Kind::rest:
      for (std::size_t n = path.size() + 1; n-- > 0;) {
        auto mark = params.size();
        params.emplace_back(t.text, std::string(path.substr(0, n)));
        if (match_from(tokens, ti + 1, path.substr(n), params)) return true;
        params.resize(mark);
      }
      return false;
  }
  return false;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

bool match_tokens(const std::vector<PathToken>& tokens, std::string_view path, Params& params) {
  params.clear();
  return match_from(tokens, 0, path, params);
}

bool Route::allows(std::string_view method) const {
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

bool Route::mount_matches(std::string_view path) const {
  return path.size() > mount_prefix.size() && path.substr(0, mount_prefix.size()) == mount_prefix &&
         path[mount_prefix.size()] == '/';
}

std::string_view raw_rest_after(std::string_view raw_path, std::size_t segments) {
  std::size_t pos = 0;
  for (std::size_t s = 0; s <= segments; ++s) {
    auto slash = raw_path.find('/', pos);
    if (slash == std::string_view::npos) return {};
    pos = slash + 1;
  }
  return raw_path.substr(pos);
}

// --- builder -----------------------------------------------------------------------

RouteBuilder& RouteBuilder::check(Check fn) {
  route_->checks.push_back(Route::CheckEntry{std::move(fn), {}});
  return *this;
}

RouteBuilder& RouteBuilder::require(std::string permission) {
  route_->checks.push_back(Route::CheckEntry{nullptr, std::move(permission)});
  return *this;
}

RouteBuilder& RouteBuilder::hidden() {
  route_->hidden = true;
  return *this;
}

RouteBuilder& RouteBuilder::model(const Model& body) {
  route_->body_model = std::make_shared<const Model>(body);
  return *this;
}

RouteBuilder& RouteBuilder::query_model(const Model& query) {
  route_->query_model = std::make_shared<const Model>(query);
  return *this;
}

RouteBuilder& RouteBuilder::body_limit(std::size_t bytes) {
  route_->body_limit = bytes;
  return *this;
}

RouteBuilder& RouteBuilder::name(std::string operation_name) {
  route_->name = std::move(operation_name);
  return *this;
}

RouteBuilder& RouteBuilder::summary(std::string text) {
  route_->summary = std::move(text);
  return *this;
}

RouteBuilder& RouteBuilder::tag(std::string tag) {
  route_->tags.push_back(std::move(tag));
  return *this;
}

// --- router ---------------------------------------------------------------------------

Router::Router(std::string prefix) : prefix_(std::move(prefix)) {
  while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

RouteBuilder Router::get(std::string_view pattern, Handler handler) {
  return route({"GET"}, pattern, std::move(handler));
}
RouteBuilder Router::post(std::string_view pattern, Handler handler) {
  return route({"POST"}, pattern, std::move(handler));
}
RouteBuilder Router::put(std::string_view pattern, Handler handler) {
  return route({"PUT"}, pattern, std::move(handler));
}
RouteBuilder Router::delete_(std::string_view pattern, Handler handler) {
  return route({"DELETE"}, pattern, std::move(handler));
}
RouteBuilder Router::patch(std::string_view pattern, Handler handler) {
  return route({"PATCH"}, pattern, std::move(handler));
}

RouteBuilder Router::route(std::vector<std::string> methods, std::string_view pattern, Handler handler) {
  auto r = std::make_shared<Route>();
  r->kind = Route::Kind::http;
  r->pattern = prefix_ + std::string(pattern);
  r->tokens = compile_pattern(r->pattern);
  for (auto& m : methods) r->methods.push_back(upper(std::move(m)));
  if (r->allows("GET") && !r->allows("HEAD")) r->methods.push_back("HEAD");
  r->handler = std::move(handler);
  return add(std::move(r));
}

RouteBuilder Router::ws(std::string_view pattern, WsHandler handler) {
  auto r = std::make_shared<Route>();
  r->kind = Route::Kind::websocket;
  r->pattern = prefix_ + std::string(pattern);
  r->tokens = compile_pattern(r->pattern);
  r->ws_handler = std::move(handler);
  return add(std::move(r));
}

void Router::mount_static(std::string_view prefix, std::filesystem::path folder) {
  auto r = std::make_shared<Route>();
  r->kind = Route::Kind::mount;
  std::string p = prefix_ + std::string(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty() || p.front() != '/') throw std::invalid_argument("static mount needs a path below '/': " + p);
  r->pattern = p + "/{path:path}";
  r->mount_prefix = p;
  r->mount_segments = static_cast<std::size_t>(std::count(p.begin(), p.end(), '/'));
  r->folder = std::move(folder);
  r->methods = {"GET", "HEAD"};
  r->hidden = true;
  add(std::move(r));
}

void Router::include(const Router& other) {
  for (const auto& r : other.routes_) routes_.push_back(r);
}

RouteBuilder Router::add(std::shared_ptr<Route> route) {
  routes_.push_back(route);
  return RouteBuilder(std::move(route));
}

}  // namespace ox::http
