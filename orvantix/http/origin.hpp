#pragma once
// Whether a request was sent by a page of this server. A browser adds the
// operator's cookie to every request a page sends here, also a page of
// another site or of another port of this host; the WebSocket upgrade and
// the API's changing requests both check the page with this one rule.
#include <string_view>

namespace ox::http {

class Request;

// True when `url` (an Origin value, or a Referer when there is no Origin)
// names the host and port the request was sent to, as its Host header
// gives them; the default port of the URL's scheme counts the same written
// or left out. Letters compare without case. "null", a text without
// "scheme://", a URL with a user part and a request without Host never
// match.
bool same_host(std::string_view url, const Request& req);

}  // namespace ox::http
