#pragma once
// The route record behind Router and RouteBuilder, shared by the dispatcher
// and the API description. Not for handlers.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvantix/http/model.hpp"
#include "orvantix/http/router.hpp"

namespace ox::http {

struct PathToken {
  enum class Kind { literal, segment, integer, rest };
  Kind kind = Kind::literal;
  std::string text;  // literal text, or the parameter's name
};

// "/api/{name}/x/{rest:path}" -> tokens. Throws std::invalid_argument for an
// unclosed brace, an empty name or an unknown converter.
std::vector<PathToken> compile_pattern(std::string_view pattern);

using Params = std::vector<std::pair<std::string, std::string>>;

// Matches the whole decoded path; fills `params` on success.
bool match_tokens(const std::vector<PathToken>& tokens, std::string_view path, Params& params);

struct Route {
  enum class Kind { http, websocket, mount };
  struct CheckEntry {
    Check fn;
    std::string permission;  // set for require(); fn empty then
  };

  Kind kind = Kind::http;
  std::string pattern;
  std::vector<std::string> methods;  // upper case; GET brings HEAD
  std::vector<PathToken> tokens;
  Handler handler;
  WsHandler ws_handler;
  // Mount: the prefix without trailing "/" and the folder.
  std::string mount_prefix;
  std::size_t mount_segments = 0;
  std::filesystem::path folder;

  std::vector<CheckEntry> checks;
  bool hidden = false;
  std::shared_ptr<const Model> body_model;
  std::shared_ptr<const Model> query_model;
  // 0: the server's default.
  std::size_t body_limit = 0;
  std::string name;
  std::string summary;
  std::vector<std::string> tags;

  bool allows(std::string_view method) const;
  // For a mount: whether the decoded path lies below it.
  bool mount_matches(std::string_view path) const;
};

// The still-encoded part of `raw_path` after its first `segments` segments
// ("/shared/a%2Fb", 1 -> "a%2Fb").
std::string_view raw_rest_after(std::string_view raw_path, std::size_t segments);

}  // namespace ox::http
