// The network zone of a client and the administrator's replacement of the
// zones, which never takes user administration away from the one who saves.
#include "orvantix/auth/manager_state.hpp"
#include "orvantix/base/text.hpp"

namespace ox::auth {

std::shared_ptr<const ZoneState> AuthManager::zone_state() const { return s_->zones.load(); }

std::pair<std::string, std::optional<PermSet>> AuthManager::zone_for(std::string_view station) const {
  return s_->zones.load()->zone_for(normalize_station(station));
}

UserView AuthManager::in_zone(const UserView& user, std::string_view station) const {
  UserView copy = user;
  const std::string st = normalize_station(station);
  auto [name, limit] = s_->zones.load()->zone_for(st);
  copy.zone = std::move(name);
  copy.zone_perms = limit;
  copy.station = st;
  return copy;
}

Json AuthManager::zones_info() const {
  const auto z = s_->zones.load();
  Json list = Json::array();
  for (const auto& rec : z->zones) list.push_back(rec.to_json());
  Json out = Json::object();
  out["zones"] = std::move(list);
  out["zone_other"] = z->other ? Json(*z->other) : Json(nullptr);
  out["other_name"] = OTHER_ZONE;
  out["local_name"] = LOCAL_ZONE;
  return out;
}

Json AuthManager::update_zones(const Json& zones, const Json& other, const UserView& actor,
                               std::string_view station) {
  State& s = *s_;
  auto next = std::make_shared<const ZoneState>(ZoneState::build(clean_zones(zones, other)));
  const std::string st = normalize_station(station);
  std::lock_guard w(s.write_mutex);
  if (!actor.is_anonymous_admin() && s.enabled) {
    // Judged on the new zones before they are installed, so no request ever
    // sees a list that is then refused.
    std::shared_ptr<const User> stored = actor.is_special() ? nullptr : s.find_user(text::lower(actor.username()));
    UserView probe = stored ? UserView(stored) : actor;
    auto [name, limit] = next->zone_for(st);
    probe.zone = std::move(name);
    probe.zone_perms = limit;
    probe.station = st;
    if (!s.perms(probe).contains("manage_users"))
      throw AuthError("bad_value", fmt::format("deste computador ({}) você perderia a permissão Gerenciar "
                                               "usuários – inclua-a na zona dele (ou salve pelo próprio "
                                               "computador do Server)",
                                               st));
  }
  {
    std::unique_lock d(s.data_mutex);
    s.zones.store(next);
    s.bad_zones.reset();
  }
  s.save_security();
  std::vector<std::string> names;
  for (const auto& z : next->zones) names.push_back(z.name);
  s.log().info("zonas alteradas por {}: {}", actor.username(),
               names.empty() ? std::string("(nenhuma)") : fmt::format("{}", fmt::join(names, ", ")));
  return zones_info();
}

}  // namespace ox::auth
