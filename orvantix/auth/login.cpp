// Login with a local password or through the directory, the failed-login
// counts that drive the lock-out, and password expiry at login.
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "orvantix/auth/passwords.hpp"
#include "orvantix/auth/manager_state.hpp"
#include "orvantix/base/text.hpp"

namespace ox::auth {

namespace {

// A stored text of the current parameters that no password is known to
// match, made once.
const std::string& unusable_account_hash() {
  static const std::string hash = [] {
    try {
      return hash_password(random_bytes(24));
    } catch (const std::exception&) {
      return std::string();
    }
  }();
  return hash;
}

std::string origin_part(std::string_view origin) {
  return origin.empty() ? std::string() : fmt::format(" ({})", origin);
}

}  // namespace

bool login_name_fits(std::string_view name) {
  // A byte is at most one character and a character at most four bytes, so
  // only names between the two bounds need counting, and never past the cap.
  if (name.size() <= MAX_LOGIN_NAME) return true;
  if (name.size() > 4 * MAX_LOGIN_NAME) return false;
  return text::cut_chars(name, MAX_LOGIN_NAME).size() == name.size();
}

std::string shown_login_name(std::string_view name) {
  std::string shown = text::cut_chars(name, SHOWN_LOGIN_NAME);
  if (shown.size() < name.size()) shown += "…";
  return shown;
}

std::string lock_message(double window, double now, double first) {
  const auto left = static_cast<std::int64_t>(window - (now - first)) + 1;
  if (left < 120) return fmt::format("muitas tentativas; tente novamente em {} s", left);
  return fmt::format("muitas tentativas; tente novamente em {} min", left / 60 + 1);
}

// ---------------------------------------------------------------- failure counts

std::shared_ptr<std::vector<double>>& AuthManager::State::fail_slot_locked(const std::string& key, double t,
                                                                           double window) {
  if (auto it = fails.find(key); it != fails.end()) return it->second;
  // Keys whose every failure has left the window behave as absent ones and
  // go first. Past that the oldest count gives way, so attempts with ever
  // new names cannot grow the map; what that forgets is counted.
  const auto last = [](const auto& item) {
    const auto& l = item.second;
    return !l || l->empty() ? -HUGE_VAL : l->back();
  };
  if (fails.size() >= max_fail_keys) {
    std::erase_if(fails, [&](const auto& item) { return !(t - last(item) < window); });
  }
  while (!fails.empty() && fails.size() >= max_fail_keys) {
    auto oldest = std::min_element(fails.begin(), fails.end(),
                                   [&](const auto& a, const auto& b) { return last(a) < last(b); });
    fails.erase(oldest);
    ++fails_dropped;
  }
  return fails[key];
}

AuthManager::State::Failures AuthManager::State::pruned_failures(const std::string& key, double t,
                                                                 double window) {
  std::lock_guard f(fails_mutex);
  auto fresh = std::make_shared<std::vector<double>>();
  auto& slot = fail_slot_locked(key, t, window);
  if (slot)
    for (double x : *slot)
      if (t - x < window) fresh->push_back(x);
  slot = fresh;
  return Failures{fresh, fresh->size(), fresh->empty() ? 0.0 : fresh->front()};
}

void AuthManager::State::record_failure(const std::string& key, double when, double window) {
  std::lock_guard f(fails_mutex);
  auto& list = fail_slot_locked(key, when, window);
  if (!list) list = std::make_shared<std::vector<double>>();
  list->push_back(when);
}

void AuthManager::State::clear_failures(const std::string& key) {
  std::lock_guard f(fails_mutex);
  fails.erase(key);
}

double AuthManager::locked_until(std::string_view username) const {
  const State& s = *s_;
  const std::string key = text::lower(text::strip(username));
  const Policy p = policy();
  const double window = static_cast<double>(p.lock_minutes) * 60.0;
  const double t = s.now();
  std::lock_guard f(s.fails_mutex);
  auto it = s.fails.find(key);
  if (it == s.fails.end()) return 0;
  std::size_t count = 0;
  double first = 0;
  for (double x : *it->second) {
    if (t - x < window) {
      if (count++ == 0) first = x;
    }
  }
  if (static_cast<std::int64_t>(count) < p.lock_after) return 0;
  return first + window;
}

FailStats AuthManager::fail_stats() const {
  std::lock_guard f(s_->fails_mutex);
  return FailStats{s_->fails.size(), s_->fails_dropped};
}

bool AuthManager::unlock(std::string_view username) {
  const bool was = locked_until(username) != 0;
  s_->clear_failures(text::lower(text::strip(username)));
  return was;
}

// ---------------------------------------------------------------- network login

namespace {

std::shared_ptr<const User> authenticate_network(AuthManager::State& s, std::string_view username,
                                                 std::string_view password, std::string_view origin,
                                                 const std::string& login_key,
                                                 std::shared_ptr<std::vector<double>> fails,
                                                 const Policy& policy) {
  const double window = static_cast<double>(policy.lock_minutes) * 60.0;
  const auto settings = s.ldap->settings();
  auto& lg = s.log();
  const auto sam = split_login(username, settings->domain);
  std::string account = text::lower(text::strip(sam ? std::string_view(*sam) : username));

  auto fail_now = [&] {
    std::lock_guard f(s.fails_mutex);
    fails->push_back(s.now());
  };

  if (sam && !sam->empty()) {
    std::lock_guard f(s.fails_mutex);
    const double t = s.now();
    if (account != login_key) {
      // The account's own list, or the login's list shared under both keys.
      auto& slot = s.fail_slot_locked(account, t, window);
      if (slot) fails = slot;
      else slot = fails;
    }
    std::erase_if(*fails, [&](double x) { return !(t - x < window); });
    if (static_cast<std::int64_t>(fails->size()) >= policy.lock_after)
      throw AuthError("locked", "muitas tentativas; tente novamente mais tarde");
  }

  {
    std::shared_lock d(s.data_mutex);
    auto u = s.find_user(account);
    if (u && u->network.empty()) {
      d.unlock();
      fail_now();
      throw AuthError("invalid", "usuário ou senha inválidos");
    }
  }

  LdapAccount info;
  try {
    info = s.ldap->check(username, password);
  } catch (const LdapError& e) {
    if (e.code() == "invalid" || e.code() == "denied") {
      fail_now();
      lg.warning("falha de login da rede{}: {}", origin_part(origin), shown_login_name(username));
      throw AuthError("invalid", e.message());
    }
    throw AuthError("unavailable", e.message());
  }

  std::vector<std::string> roles;
  {
    std::shared_lock d(s.data_mutex);
    for (const auto& r : info.roles)
      if (s.roles.contains(r) && std::find(roles.begin(), roles.end(), r) == roles.end()) roles.push_back(r);
    if (roles.empty() && !settings->only_groups && s.roles.contains(settings->default_role))
      roles.push_back(settings->default_role);
  }
  if (roles.empty() && settings->only_groups) {
    fail_now();
    lg.warning("login da rede recusado (sem grupo do Orvantix): {}", shown_login_name(username));
    throw AuthError("invalid", "seu usuário da rede não está em nenhum grupo liberado para o Orvantix");
  }

  account = text::lower(info.username);
  // The scheduler's name acts with every right: no directory account may
  // take it.
  if (account.empty() || account == SYSTEM_USERNAME) throw AuthError("invalid", "usuário ou senha inválidos");

  std::shared_ptr<User> next;
  {
    std::lock_guard w(s.write_mutex);
    auto u = s.find_user(account);
    if (u && u->network.empty()) throw AuthError("invalid", "usuário ou senha inválidos");
    if (!u) {
      auto created = std::make_shared<User>();
      created->username = info.username;
      created->must_change_password = false;
      u = created;
      lg.info("usuário da rede criado no primeiro login: {} ({})", info.username,
              roles.empty() ? std::string("sem perfil") : fmt::format("{}", fmt::join(roles, ", ")));
    }
    if (!u->enabled) {
      fail_now();
      throw AuthError("invalid", "usuário desativado no Orvantix");
    }
    next = std::make_shared<User>(*u);
    next->name = info.name;
    next->roles = roles;
    next->network = text::upper(settings->domain);
    next->must_change_password = false;
    s.put_user(account, next);
    s.save_users();
  }
  s.clear_failures(account);
  return next;
}

}  // namespace

// ---------------------------------------------------------------- authenticate, login

std::shared_ptr<const User> AuthManager::authenticate(std::string_view username, std::string_view password,
                                                      std::string_view origin) {
  State& s = *s_;
  // No account has such a name: it gets the answer of a wrong password, and
  // neither becomes a failure count nor reaches the log or the directory
  // whole.
  if (!login_name_fits(username)) {
    s.log().warning("falha de login{}: {}", origin_part(origin), shown_login_name(username));
    throw AuthError("invalid", "usuário ou senha inválidos");
  }
  const std::string key = text::lower(text::strip(username));
  const Policy p = policy();
  const double window = static_cast<double>(p.lock_minutes) * 60.0;
  const double t = s.now();

  // The lock comes before the user is looked up, so names of no user are
  // locked out like the others.
  auto recent = s.pruned_failures(key, t, window);
  if (static_cast<std::int64_t>(recent.count) >= p.lock_after)
    throw AuthError("locked", lock_message(window, t, recent.first));

  std::shared_ptr<const User> user;
  {
    std::shared_lock d(s.data_mutex);
    user = s.find_user(key);
  }
  if ((!user || !user->network.empty()) && s.ldap->enabled())
    return authenticate_network(s, username, password, origin, key, recent.list, p);

  // A disabled account gets exactly the answer of a wrong password, and a
  // name without a usable account costs the same derivation as a wrong
  // password, so neither the answer nor its time tells which names exist.
  const bool usable = user && user->network.empty() && user->enabled;
  const bool ok = usable ? verify_password(password, user->password_hash)
                         : (verify_password(password, unusable_account_hash()), false);
  if (!ok) {
    s.record_failure(key, t, window);
    s.log().warning("falha de login{}: {}", origin_part(origin), shown_login_name(username));
    throw AuthError("invalid", "usuário ou senha inválidos");
  }
  s.clear_failures(key);

  if (p.max_age_days != 0 && user->password_changed && !user->must_change_password &&
      t - *user->password_changed > static_cast<double>(p.max_age_days) * 86400.0) {
    std::lock_guard w(s.write_mutex);
    auto cur = s.find_user(key);
    if (cur && !cur->must_change_password) {
      auto next = std::make_shared<User>(*cur);
      next->must_change_password = true;
      s.put_user(key, next);
      s.save_users();
      s.log().info("senha vencida: {} (mais de {} dias)", next->username, p.max_age_days);
      user = next;
    }
  }
  return user;
}

Session AuthManager::login(std::string_view username, std::string_view password, std::string_view station) {
  State& s = *s_;
  if (needs_setup())
    throw AuthError("setup_required", "Configuração inicial pendente: crie o administrador na página do Server.");
  auto user = authenticate(username, password, {});
  const double t = s.now();
  const std::string key = text::lower(user->username);
  const double expires = t + session_s();
  Session session{new_token(), key, t, expires, normalize_station(station)};
  {
    // The account may have been deleted or disabled since its password was
    // checked: it then gets the answer of a wrong password. The session is
    // added under the write lock, so a deletion either comes first and is
    // seen here, or comes after and drops the new session with the others.
    std::lock_guard w(s.write_mutex);
    auto cur = s.find_user(key);
    if (!cur || !cur->enabled) throw AuthError("invalid", "usuário ou senha inválidos");
    auto next = std::make_shared<User>(*cur);
    next->last_login = detail::local_iso_seconds(t);
    s.put_user(key, next);
    s.save_users();
    std::lock_guard l(s.lock);
    s.sessions.set(session.token, session);
  }
  s.log().info("login: {}", user->username);
  return session;
}

}  // namespace ox::auth
