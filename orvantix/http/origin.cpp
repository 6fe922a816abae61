#include "orvantix/http/origin.hpp"

#include <string>

#include "orvantix/http/request.hpp"

namespace ox::http {

namespace {

// Host names and ports are ASCII (international names travel as punycode).
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string without_default_port(std::string authority, std::string_view scheme) {
  if (scheme == "http" && authority.ends_with(":80")) authority.resize(authority.size() - 3);
  if (scheme == "https" && authority.ends_with(":443")) authority.resize(authority.size() - 4);
  return authority;
}

}  // namespace

bool same_host(std::string_view url, const Request& req) {
  const std::string u = ascii_lower(url);
  const auto sep = u.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = u.substr(0, sep);
  std::string authority = u.substr(sep + 3);
  if (auto end = authority.find_first_of("/?#"); end != std::string::npos) authority.resize(end);
  // "http://this-host:8080@other-host/" is a page of other-host.
  if (authority.find('@') != std::string::npos) return false;
  const std::string host = ascii_lower(req.header("host").value_or(""));
  if (host.empty() || authority.empty()) return false;
  return without_default_port(authority, scheme) == without_default_port(host, scheme);
}

}  // namespace ox::http
