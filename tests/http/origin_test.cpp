// The page rule shared by the WebSocket upgrade and the API: whether an
// Origin or Referer names the host and port a request was sent to.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvantix/http/origin.hpp"
#include "orvantix/http/request.hpp"

namespace ox::http {
namespace {

TEST(SameHost, NamesTheHostAndPortTheRequestWasSentTo) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
    bool same;
  };
  const std::vector<Case> cases = {
      {"http://plc.local:8080", "plc.local:8080", true},
      {"http://plc.local:8080/view/Linha%201?x=1#topo", "plc.local:8080", true},
      {"http://plc.local:8080?x", "plc.local:8080", true},
      {"HTTP://PLC.LOCAL:8080", "Plc.Local:8080", true},
      {"http://[::1]:8080/", "[::1]:8080", true},
      // The default port of the page's scheme, written or left out.
      {"http://plc.local", "plc.local:80", true},
      {"http://plc.local:80", "plc.local", true},
      {"https://plc.local", "plc.local:443", true},
      {"https://plc.local", "plc.local:80", false},
      // Another port or host of the page.
      {"http://plc.local:9090", "plc.local:8080", false},
      {"http://plc.local", "plc.local:8080", false},
      {"http://plc.local:8080", "plc.local", false},
      {"http://mal.example", "plc.local", false},
      {"http://plc.local.mal.example", "plc.local", false},
      {"http://plc.local:8080@mal.example", "plc.local:8080", false},
      {"http://mal.example/?http://plc.local:8080", "plc.local:8080", false},
      // Nothing to compare.
      {"null", "plc.local", false},
      {"plc.local:8080", "plc.local:8080", false},
      {"http://", "plc.local", false},
      {"http://plc.local", std::nullopt, false},
  };
  for (const Case& c : cases) {
    Request req;
    if (c.host) req.headers().add("host", *c.host);
    EXPECT_EQ(same_host(c.url, req), c.same) << c.url << " host=" << c.host.value_or("-");
  }
}

}  // namespace
}  // namespace ox::http
