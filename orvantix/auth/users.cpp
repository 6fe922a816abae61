// User administration: the public view of a user and the creation, change
// and deletion of accounts under the grant and last-administrator rules.
#include <algorithm>

#include "orvantix/auth/passwords.hpp"
#include "orvantix/auth/manager_state.hpp"
#include "orvantix/base/text.hpp"

namespace ox::auth {

namespace {

bool same_account(const UserView& actor, std::string_view key) {
  return !actor.is_special() && text::lower(actor.username()) == key;
}

std::shared_ptr<const User> create_user_locked(AuthManager::State& s, std::string_view username,
                                               std::string_view password, std::string_view name,
                                               const std::optional<std::vector<std::string>>& roles,
                                               bool enabled, bool must_change_password, const UserView* actor,
                                               const PreparedPassword* prepared = nullptr) {
  const std::string n = text::strip(username);
  if (!valid_username(n))
    throw AuthError("bad_value", "usuário inválido (3 a 32 caracteres: letras, números, _ . -)");
  const std::string key = text::lower(n);
  if (key == SYSTEM_USERNAME || s.users.contains(key))
    throw AuthError("conflict", fmt::format("usuário já existe: {}", n));
  auto stored_roles = s.check_roles(roles ? &*roles : nullptr);
  if (actor) s.check_grant(*actor, s.role_union(stored_roles), "criar um usuário");
  check_password_with(s.policy, password, nullptr);

  auto u = std::make_shared<User>();
  u->username = n;
  u->name = text::strip(name);
  u->roles = std::move(stored_roles);
  u->password_hash = prepared ? prepared->hash : hash_password(password);
  u->enabled = enabled;
  u->must_change_password = must_change_password;
  u->password_changed = s.now();
  s.put_user(key, u);
  s.save_users();
  s.log().info("usuário criado: {} ({}){}", u->username, fmt::join(u->roles, ", "),
               actor ? fmt::format(" por {}", actor->username()) : std::string());
  return u;
}

}  // namespace

bool valid_username(std::string_view name) {
  if (name.size() < 3 || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

Json AuthManager::public_(const UserView& user) const {
  const auto projects = projects_for(&user);
  const User& u = user.user();
  Json out = Json::object();
  out["username"] = u.username;
  out["name"] = u.name.empty() ? u.username : u.name;
  out["roles"] = u.roles;
  out["enabled"] = u.enabled;
  out["must_change_password"] = u.must_change_password;
  out["last_login"] = u.last_login ? Json(*u.last_login) : Json(nullptr);
  out["permissions"] = perms(user).to_json();
  out["projects"] = projects ? Json(std::vector<std::string>(projects->begin(), projects->end())) : Json(nullptr);
  out["network"] = u.network.empty() ? Json(nullptr) : Json(u.network);
  const double until = locked_until(u.username);
  out["locked_until"] = until != 0 ? Json(until) : Json(nullptr);
  if (user.zone && !user.zone->empty()) {
    out["zone"] = *user.zone;
    out["station"] = user.station;
  }
  return out;
}

Json AuthManager::list_users() const {
  std::vector<std::pair<std::string, std::shared_ptr<const User>>> all;
  {
    std::shared_lock d(s_->data_mutex);
    for (const auto& [key, u] : s_->users) all.emplace_back(key, u);
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& [key, u] : all) out.push_back(public_(UserView(u)));
  return out;
}

std::shared_ptr<const User> AuthManager::create_user(std::string_view username, std::string_view password,
                                                     std::string_view name,
                                                     const std::optional<std::vector<std::string>>& roles,
                                                     bool enabled, bool must_change_password,
                                                     const UserView* actor, const PreparedPassword* prepared) {
  std::lock_guard w(s_->write_mutex);
  return create_user_locked(*s_, username, password, name, roles, enabled, must_change_password, actor,
                            prepared);
}

std::shared_ptr<const User> AuthManager::update_user(std::string_view username, const UserView& actor,
                                                     std::optional<std::string_view> name,
                                                     std::optional<std::vector<std::string>> roles,
                                                     std::optional<bool> enabled,
                                                     std::optional<std::string_view> password,
                                                     std::optional<bool> must_change_password,
                                                     const PreparedPassword* prepared) {
  State& s = *s_;
  std::unique_lock w(s.write_mutex);
  const std::string key = text::lower(username);
  auto user = username.empty() ? nullptr : s.find_user(key);
  if (!user) throw AuthError("not_found", fmt::format("usuário não encontrado: {}", username));

  s.check_grant(actor, s.role_union(user->roles), "alterar um usuário");
  const bool new_password = password && !password->empty();
  if (!user->network.empty()) {
    bool other_roles = false;
    if (roles) {
      auto a = *roles, b = user->roles;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      other_roles = a != b;
    }
    if (new_password || other_roles)
      throw AuthError("bad_value", "usuário da rede: a senha e os perfis vêm da rede (grupos no Login da rede)");
  }
  // Names of roles that no longer exist (hand-edited files) give nothing.
  std::vector<std::string> new_roles = roles ? s.check_roles(&*roles) : user->roles;
  s.check_grant(actor, s.role_union(new_roles), "atribuir perfis");
  const bool new_enabled = enabled ? *enabled : user->enabled;
  if (same_account(actor, key) && !new_enabled)
    throw AuthError("conflict", "você não pode desativar o próprio usuário");

  // Checked and built aside; published whole or not at all.
  auto next = std::make_shared<User>(*user);
  next->roles = std::move(new_roles);
  next->enabled = new_enabled;
  AdminOverride o;
  o.user_key = key;
  o.user = next.get();
  if (s.admins(o).empty())
    throw AuthError("conflict", "é preciso manter ao menos um usuário com acesso total ativo");
  if (name) next->name = text::strip(*name);
  if (new_password) {
    check_password_with(s.policy, *password, user.get(), prepared);
    s.set_password(*next, *password, prepared);
    next->must_change_password = must_change_password.value_or(true);
  } else if (must_change_password) {
    next->must_change_password = *must_change_password;
  }
  s.put_user(key, next);
  if (new_password) s.clear_failures(key);
  s.save_users();
  w.unlock();
  if (!next->enabled || new_password) drop_sessions(next->username);
  s.log().info("usuário alterado: {} por {}", next->username, actor.username());
  return next;
}

void AuthManager::delete_user(std::string_view username, const UserView& actor) {
  State& s = *s_;
  std::unique_lock w(s.write_mutex);
  const std::string key = text::lower(username);
  auto user = username.empty() ? nullptr : s.find_user(key);
  if (!user) throw AuthError("not_found", fmt::format("usuário não encontrado: {}", username));
  if (same_account(actor, key)) throw AuthError("conflict", "você não pode excluir o próprio usuário");
  const PermSet theirs = s.role_union(user->roles);
  s.check_grant(actor, theirs, "excluir um usuário");
  if (user->enabled && theirs.contains("admin") && s.admins().size() <= 1)
    throw AuthError("conflict", "é preciso manter ao menos um usuário com acesso total ativo");
  {
    std::unique_lock d(s.data_mutex);
    s.users.erase(key);
  }
  s.save_users();
  w.unlock();
  drop_sessions(user->username);
  s.log().info("usuário excluído: {} por {}", user->username, actor.username());
}

asio::awaitable<std::shared_ptr<const User>> AuthManager::create_user_async(
    std::string username, std::string password, std::string name,
    std::optional<std::vector<std::string>> roles, bool enabled, bool must_change_password,
    const UserView* actor) {
  const PreparedPassword prepared = co_await prepare_password_async(password);
  co_return create_user(username, password, name, roles, enabled, must_change_password, actor, &prepared);
}

asio::awaitable<std::shared_ptr<const User>> AuthManager::update_user_async(
    std::string username, const UserView& actor, std::optional<std::string> name,
    std::optional<std::vector<std::string>> roles, std::optional<bool> enabled,
    std::optional<std::string> password, std::optional<bool> must_change_password) {
  std::optional<PreparedPassword> prepared;
  if (password && !password->empty()) prepared = co_await prepare_password_async(*password, username);
  auto view = [](const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
  };
  co_return update_user(username, actor, view(name), std::move(roles), enabled, view(password),
                        must_change_password, prepared ? &*prepared : nullptr);
}

// ---------------------------------------------------------------- first set-up

Session AuthManager::initial_setup(std::string_view username, std::string_view password, std::string_view name,
                                   std::string_view code, bool local, std::string_view station) {
  State& s = *s_;
  constexpr double kSetupWindow = 600;
  constexpr std::size_t kSetupTries = 10;
  {
    // The check for existing users and the creation of the administrator
    // form one step: two set-ups at once cannot both create one.
    std::lock_guard w(s.write_mutex);
    if (!s.users.empty())
      throw AuthError("conflict", "A configuração inicial já foi concluída. Entre com um usuário cadastrado.");
    if (!local) {
      const double t = s.now();
      std::string typed;
      for (char c : text::upper(code))
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) typed.push_back(c);
      const std::string expected = setup_code();
      std::lock_guard f(s.fails_mutex);
      std::erase_if(s.setup_fails, [&](double x) { return !(t - x < kSetupWindow); });
      if (s.setup_fails.size() >= kSetupTries)
        throw AuthError("locked", "Muitas tentativas com código incorreto. Aguarde 10 minutos.");
      if (typed.empty() || !constant_time_equals(typed, expected)) {
        s.setup_fails.push_back(t);
        throw AuthError("bad_code", "Código de configuração incorreto. Consulte o log do Server.");
      }
    }
    create_user_locked(s, username, password, name, std::vector<std::string>{std::string(ADMIN_ROLE)}, true,
                       false, nullptr);
    {
      std::lock_guard l(s.lock);
      s.setup_code.reset();
    }
    std::lock_guard f(s.fails_mutex);
    s.setup_fails.clear();
  }
  s.log().info("configuração inicial concluída: administrador {} criado", username);
  return login(username, password, station);
}

}  // namespace ox::auth
