// The session table: token resolution with expiry and sliding renewal,
// temporary sessions, the sessions file (token digests only) and the
// exchange of sessions with the partner server.
#include <algorithm>
#include <cmath>
#include <system_error>
#include <tuple>

#include "orvantix/auth/passwords.hpp"
#include "orvantix/auth/manager_state.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"

namespace ox::auth {

namespace fs = std::filesystem;

namespace {

std::optional<PermSet> combine(const std::optional<PermSet>& a, const std::optional<PermSet>& b) {
  if (!a) return b;
  if (!b) return a;
  return *a & *b;
}

bool reserved_name(std::string_view lower_name) { return lower_name == SYSTEM_USERNAME; }

std::string station_text(const Json& v) { return v.is_null() ? std::string() : detail::py_str(v); }

}  // namespace

std::string AuthManager::tok_hash(std::string_view token) { return sha256_hex(token); }

std::optional<Session> AuthManager::lookup(std::string_view token) {
  State& s = *s_;
  const std::string tok(token);
  std::lock_guard l(s.lock);
  if (const Session* found = s.sessions.find(tok)) return *found;
  if (!s.saved.empty()) {
    if (auto restored = s.saved.take(tok_hash(tok))) {
      restored->token = tok;
      return s.sessions.set(tok, std::move(*restored));
    }
  }
  return std::nullopt;
}

TokenCheck AuthManager::check_token(std::optional<std::string_view> token, std::string_view station) {
  State& s = *s_;
  if (!s.enabled) return TokenCheck{ANONYMOUS_ADMIN, TokenRefusal::none};
  if (!token || token->empty()) return TokenCheck{std::nullopt, TokenRefusal::no_token};
  const std::string tok(*token);

  std::shared_ptr<const User> user;
  std::string recorded;
  {
    // Data before sessions: the user table is read while the session is held.
    std::shared_lock d(s.data_mutex);
    std::lock_guard l(s.lock);
    Session* session = s.sessions.find(tok);
    if (!session && !s.saved.empty()) {
      if (auto restored = s.saved.take(tok_hash(tok))) {
        restored->token = tok;
        session = &s.sessions.set(tok, std::move(*restored));
      }
    }
    if (!session) return TokenCheck{std::nullopt, TokenRefusal::unknown};
    const double t = s.now();
    if (session->expires < t) {
      s.sessions.erase(tok);
      return TokenCheck{std::nullopt, TokenRefusal::expired};
    }
    if (session->username == SYSTEM_USERNAME) return TokenCheck{SYSTEM_USER, TokenRefusal::none};
    user = s.find_user(session->username);
    if (!user || !user->enabled) {
      s.sessions.erase(tok);
      return TokenCheck{std::nullopt, user ? TokenRefusal::user_disabled : TokenRefusal::user_missing};
    }
    session->expires = t + s.session_s;
    recorded = session->station;
  }

  UserView view(std::move(user));
  const auto zones = s.zones.load();
  if (!zones->in_force()) return TokenCheck{std::move(view), TokenRefusal::none};
  // A token is judged by the station recorded at login and by the station
  // presenting it: it carries no right that either of them lacks.
  const std::string current = normalize_station(station);
  auto [rec_zone, rec_perms] = zones->zone_for(recorded);
  auto [cur_zone, cur_perms] = zones->zone_for(current);
  if (cur_perms || !rec_perms) {
    view.zone = std::move(cur_zone);
    view.station = current;
  } else {
    view.zone = std::move(rec_zone);
    view.station = recorded;
  }
  view.zone_perms = combine(rec_perms, cur_perms);
  return TokenCheck{std::move(view), TokenRefusal::none};
}

std::optional<UserView> AuthManager::user_for_token(std::optional<std::string_view> token,
                                                    std::string_view station) {
  return check_token(token, station).user;
}

std::string AuthManager::temp_session(std::string_view username, double seconds) {
  State& s = *s_;
  std::string token = new_token();
  const double t = s.now();
  std::lock_guard l(s.lock);
  s.sessions.set(token, Session{token, text::lower(username), t, t + seconds, ""});
  return token;
}

std::string AuthManager::system_session(double seconds) { return temp_session(SYSTEM_USERNAME, seconds); }

void AuthManager::logout(std::optional<std::string_view> token) {
  State& s = *s_;
  if (!token || token->empty()) return;
  const std::string tok(*token);
  std::optional<Session> removed;
  {
    std::lock_guard l(s.lock);
    removed = s.sessions.take(tok);
    if (!removed && !s.saved.empty()) removed = s.saved.take(tok_hash(tok));
  }
  if (removed) s.log().info("logout: {}", removed->username);
}

std::size_t AuthManager::open_session_count() const {
  const State& s = *s_;
  const double t = s.now();
  std::size_t n = 0;
  std::lock_guard l(s.lock);
  for (const auto& [tok, session] : s.sessions)
    if (session.expires > t && session.username != SYSTEM_USERNAME) ++n;
  return n;
}

Json AuthManager::active_sessions() const {
  const State& s = *s_;
  const double t = s.now();
  std::vector<Session> open;
  {
    std::lock_guard l(s.lock);
    for (const auto& [tok, session] : s.sessions)
      if (session.expires > t && session.username != SYSTEM_USERNAME) open.push_back(session);
    for (const auto& [hash, session] : s.saved)
      if (session.expires > t) open.push_back(session);
  }
  const auto zones = s.zones.load();
  Json out = Json::array();
  std::shared_lock d(s.data_mutex);
  for (const auto& session : open) {
    auto u = s.find_user(session.username);
    if (!u) continue;
    Json e = Json::object();
    e["username"] = u->username;
    e["name"] = u->name.empty() ? u->username : u->name;
    e["roles"] = u->roles;
    e["station"] = session.station;
    e["zone"] = zones->zone_for(session.station).first;
    e["since"] = session.created;
    out.push_back(std::move(e));
  }
  return out;
}

void AuthManager::drop_sessions(std::string_view username, std::optional<std::string_view> keep) {
  State& s = *s_;
  const std::string name = text::lower(username);
  std::lock_guard l(s.lock);
  s.sessions.erase_if([&](const std::string& tok, const Session& session) {
    return session.username == name && !(keep && tok == *keep);
  });
  s.saved.erase_if([&](const std::string&, const Session& session) { return session.username == name; });
}

bool AuthManager::save_sessions() {
  State& s = *s_;
  if (!s.enabled) return false;
  std::lock_guard save(s.save_mutex);
  using Row = std::tuple<std::string, std::string, double, std::int64_t, std::string>;
  std::vector<Row> rows;
  const double t = s.now();
  auto row = [](std::string hash, const Session& session) {
    const double created = text::round_half_even(session.created, 1);
    const auto expires = static_cast<std::int64_t>(std::ceil(session.expires / 300.0) * 300.0);
    return Row{std::move(hash), session.username, created, expires, session.station};
  };
  // Copied under the lock, digested after it: requests wait only for the copy.
  std::vector<Session> live;
  {
    std::lock_guard l(s.lock);
    live.reserve(s.sessions.size());
    for (const auto& [tok, session] : s.sessions)
      if (session.expires > t && session.username != SYSTEM_USERNAME) live.push_back(session);
    for (const auto& [hash, session] : s.saved)
      if (session.expires > t) rows.push_back(row(hash, session));
  }
  for (const auto& session : live) rows.push_back(row(tok_hash(session.token), session));
  std::sort(rows.begin(), rows.end());
  Json list = Json::array();
  for (auto& [hash, user, created, expires, station] : rows)
    list.push_back(Json::array({hash, user, created, expires, station}));
  Json doc = Json::object();
  doc["sessions"] = std::move(list);
  std::string text = json::dump_compact(doc, true);
  if (text == s.saved_text) return false;
  try {
    detail::write_text_file(s.sessions_file, text);
  } catch (const std::exception& e) {
    s.log().warning("não foi possível guardar as sessões abertas ({})", e.what());
    return false;
  }
  s.saved_text = std::move(text);
  return true;
}

int AuthManager::restore_sessions() {
  State& s = *s_;
  if (!s.enabled) return 0;
  std::error_code ec;
  if (!fs::is_regular_file(s.sessions_file, ec)) return 0;
  const double t = s.now();
  Json rows;
  try {
    Json doc = json::parse(detail::read_file(s.sessions_file));
    if (!doc.is_object()) return 0;
    auto it = doc.find("sessions");
    if (it != doc.end() && !it->is_null() && !it->is_array()) {
      // An empty value of another kind counts as no rows.
      if (text::truthy(*it)) return 0;
    } else if (it != doc.end() && it->is_array()) {
      rows = *it;
    }
  } catch (const std::exception&) {
    return 0;
  }
  detail::OrderedMap<Session> restored;
  {
    std::shared_lock d(s.data_mutex);
    for (const auto& r : rows) {
      if (!r.is_array() || r.size() != 5) continue;
      auto created = detail::py_float(r[2]);
      auto expires = detail::py_float(r[3]);
      if (!created || !expires) continue;
      const std::string user = text::lower(detail::py_str(r[1]));
      if (!(*expires > t) || reserved_name(user) || !s.find_user(user)) continue;
      restored.set(detail::py_str(r[0]), Session{"", user, *created, *expires, station_text(r[4])});
    }
  }
  const int count = static_cast<int>(restored.size());
  {
    std::lock_guard l(s.lock);
    s.saved = std::move(restored);
  }
  if (count > 0) s.log().info("{} sessão(ões) aberta(s) antes de reiniciar continuam valendo", count);
  return count;
}

Json AuthManager::export_sessions() const {
  const State& s = *s_;
  const double t = s.now();
  Json out = Json::array();
  std::lock_guard l(s.lock);
  for (const auto& [tok, session] : s.sessions)
    if (session.expires > t && session.username != SYSTEM_USERNAME)
      out.push_back(Json::array({tok, session.username, session.created, session.expires - t, session.station}));
  return out;
}

void AuthManager::import_sessions(const Json& rows) {
  State& s = *s_;
  const double t = s.now();
  detail::OrderedMap<Session> imported;
  if (rows.is_array()) {
    for (const auto& r : rows) {
      if (!r.is_array() || r.size() < 4) continue;
      auto created = detail::py_float(r[2]);
      auto remaining = detail::py_float(r[3]);
      if (!created || !remaining) continue;
      std::string token = detail::py_str(r[0]);
      std::string user = text::lower(detail::py_str(r[1]));
      // The partner never sends the scheduler's sessions; a row that does
      // would act with every right here.
      if (token.empty() || reserved_name(user)) continue;
      const double left = std::max(0.0, *remaining);
      imported.set(token, Session{token, std::move(user), *created, t + left,
                                  r.size() >= 5 ? normalize_station(station_text(r[4])) : std::string()});
    }
  }
  std::lock_guard l(s.lock);
  const auto old = std::move(s.peer_tokens);
  for (const auto& tok : old)
    if (!imported.contains(tok)) s.sessions.erase(tok);
  std::unordered_set<std::string> now_peer;
  for (auto& [tok, session] : imported) {
    Session* mine = s.sessions.find(tok);
    if (!mine || old.count(tok)) {
      s.sessions.set(tok, session);
    } else {
      mine->expires = std::max(mine->expires, session.expires);
    }
    now_peer.insert(tok);
  }
  s.peer_tokens = std::move(now_peer);
}

}  // namespace ox::auth
