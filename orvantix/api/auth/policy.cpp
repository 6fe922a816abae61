// Password policy and network zones: shown, changed through the users
// service, and each real change described in one audit event.
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvantix/api/auth/internal.hpp"
#include "orvantix/api/security.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/auth/model.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/base/text.hpp"

namespace ox::api::authapi {

namespace {

using http::Request;
using http::Response;

// A policy value as the change texts write it: whole numbers in decimal,
// the session length always with a fraction ("8.0"), switches as
// "True"/"False".
std::string policy_value_text(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return text::float_to_text(v.get<double>());
  if (v.is_number()) return std::to_string(v.get<std::int64_t>());
  return v.dump();
}

Json policy_answer(auth::AuthManager& a, const auth::Policy& p) {
  Json out = p.to_json();
  out["rules"] = a.password_rules();
  return out;
}

Json zones_answer(auth::AuthManager& a, Json info, const Request& req) {
  const std::string& station = station_of(req);
  info["enabled"] = a.enabled();
  info["my_station"] = station;
  info["my_zone"] = a.zone_for(station).first;
  return info;
}

asio::awaitable<Response> put_policy(app::AppState& app, Request& req) {
  auth::AuthManager& a = auth_of(app);
  const Json& body = req.body_valid(object_model());
  const auth::UserView& actor = request_user(req);
  const Json old = a.policy().to_json();
  const auth::Policy next = mapped([&] { return a.update_policy(body, actor); });
  const Json now = next.to_json();
  std::vector<std::string> changes;
  for (const auto& [key, value] : now.items()) {
    const Json& before = old[key];
    if (before != value)
      changes.push_back(fmt::format("{}: {}{}{}", key, policy_value_text(before), kArrow, policy_value_text(value)));
  }
  if (!changes.empty()) {
    security_record(app, req, "users", AuditUser(actor), "",
                    {.target = "Política de senha",
                     .detail = std::string("Política de senha alterada") + std::string(kDot) + join(changes, kDot)});
  }
  co_return Response::json(policy_answer(a, next));
}

asio::awaitable<Response> put_zones(app::AppState& app, Request& req) {
  auth::AuthManager& a = auth_of(app);
  const Json& body = req.body_valid(object_model());
  const auth::UserView& actor = request_user(req);
  const Json old = a.zones_info();
  Json zones = Json::array();
  if (auto it = body.find("zones"); it != body.end() && !it->is_null() && !it->empty()) zones = *it;
  Json other = nullptr;
  if (auto it = body.find("zone_other"); it != body.end()) other = *it;
  Json info = mapped([&] { return a.update_zones(zones, other, actor, station_of(req)); });
  if (old["zones"] != info["zones"] || old["zone_other"] != info["zone_other"]) {
    std::vector<std::string> names;
    for (const auto& z : info["zones"]) names.push_back(z.value("name", ""));
    security_record(app, req, "users", AuditUser(actor), "",
                    {.target = "Zonas",
                     .detail = std::string("Zonas alteradas") + std::string(kDot) +
                               (names.empty() ? std::string("nenhuma") : join(names, ", "))});
  }
  co_return Response::json(zones_answer(a, std::move(info), req));
}

}  // namespace

void add_policy_routes(http::Router& r, app::AppState& app) {
  r.get("/auth/policy", [&app](Request&) -> asio::awaitable<Response> {
     auth::AuthManager& a = auth_of(app);
     co_return Response::json(policy_answer(a, a.policy()));
   })
      .check(signed_in(app))
      .name("get_policy");
  r.put("/auth/policy", [&app](Request& req) { return put_policy(app, req); })
      .require("manage_users")
      .model(object_model())
      .name("put_policy");
  r.get("/auth/zones", [&app](Request& req) -> asio::awaitable<Response> {
     auth::AuthManager& a = auth_of(app);
     co_return Response::json(zones_answer(a, a.zones_info(), req));
   })
      .require("manage_users")
      .name("get_zones");
  r.put("/auth/zones", [&app](Request& req) { return put_zones(app, req); })
      .require("manage_users")
      .model(object_model())
      .name("put_zones");
}

}  // namespace ox::api::authapi
