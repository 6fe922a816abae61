#pragma once
// Files of a folder served below a path prefix, with no way out of the
// folder: a path whose segments hold "..", ".", an encoded or plain
// separator, a backslash or NUL, or that leads outside through a link, is
// answered 404 like a missing file.
#include <filesystem>
#include <optional>
#include <string_view>

#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"

namespace ox::http {

// The regular file for `raw_rest` (the still-encoded path below the mount,
// "css/site.css") inside `folder`; nullopt when there is none or the path is
// not allowed.
std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& folder, std::string_view raw_rest);

// The answer for a request below a mount: the file with its validators
// (ETag, Last-Modified), 304 when the client's copy is current, 404 when
// there is no such file, 405 for methods other than GET and HEAD.
Response serve_static(const Request& req, const std::filesystem::path& folder, std::string_view raw_rest);

}  // namespace ox::http
