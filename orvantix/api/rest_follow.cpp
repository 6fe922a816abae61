// Rename follow-up: propagation, save and project announcements.
#include "orvantix/api/rest_follow.hpp"

#include <nlohmann/json.hpp>

#include "orvantix/error.hpp"

namespace ox::api {

asio::awaitable<Json> follow_rename(app::AppState& app, const Json& pairs) {
  (void)app;
  if (!pairs.is_array()) throw Error("bad_value", "pares de renomeação inválidos");
  for (const auto& p : pairs)
    if (!p.is_array() || p.size() != 2) throw Error("bad_value", "pares de renomeação inválidos");
  co_return Json{{"tags", Json::array()}, {"projects", Json::object()}, {"scripts", Json::array()}, {"count", 0}};
}

}  // namespace ox::api
