// The rules of new passwords, the password history, the policy change and
// a user's change of the own password.
#include <algorithm>

#include "orvantix/auth/passwords.hpp"
#include "orvantix/auth/manager_state.hpp"
#include "orvantix/base/text.hpp"

namespace ox::auth {

namespace {

constexpr std::size_t kHistoryKept = 24;

bool is_upper(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE); }

bool is_symbol(char32_t c) {
  if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) return false;
  return !(c >= 0xC0 && c <= 0xFF);
}

}  // namespace

namespace {

// Whether `pw` matches `stored`: the comparison made beforehand when there is
// one for that very stored text, a derivation otherwise.
bool matches_stored(std::string_view pw, const std::string& stored, const PreparedPassword* prepared) {
  if (prepared)
    for (const auto& [text, same] : prepared->compared)
      if (text == stored) return same;
  return verify_password(pw, stored);
}

}  // namespace

void check_password_with(const Policy& policy, std::string_view pw, const User* user,
                         const PreparedPassword* prepared) {
  const std::u32string cps = detail::code_points(pw);
  if (cps.empty() || static_cast<std::int64_t>(cps.size()) < policy.min_length)
    throw AuthError("bad_value", fmt::format("a senha deve ter ao menos {} caracteres", policy.min_length));
  if (policy.require_upper && std::none_of(cps.begin(), cps.end(), is_upper))
    throw AuthError("bad_value", "a senha deve ter ao menos uma letra maiúscula");
  if (policy.require_digit && std::none_of(cps.begin(), cps.end(), detail::is_decimal_digit))
    throw AuthError("bad_value", "a senha deve ter ao menos um número");
  if (policy.require_symbol && std::none_of(cps.begin(), cps.end(), is_symbol))
    throw AuthError("bad_value", "a senha deve ter ao menos um símbolo (ex.: ! @ # $)");
  if (user && policy.history > 0) {
    std::vector<const std::string*> recent;
    recent.push_back(&user->password_hash);
    for (const auto& h : user->password_history) recent.push_back(&h);
    const auto keep = static_cast<std::size_t>(policy.history);
    if (recent.size() > keep) recent.resize(keep);
    for (const auto* h : recent) {
      if (h->empty()) continue;
      if (matches_stored(pw, *h, prepared))
        throw AuthError("bad_value", fmt::format("a senha não pode ser igual às últimas {}", policy.history));
    }
  }
}

void AuthManager::State::set_password(User& u, std::string_view pw, const PreparedPassword* prepared) const {
  if (!u.password_hash.empty()) {
    u.password_history.insert(u.password_history.begin(), u.password_hash);
    if (u.password_history.size() > kHistoryKept) u.password_history.resize(kHistoryKept);
  }
  u.password_hash = prepared ? prepared->hash : hash_password(pw);
  u.password_changed = now();
}

void AuthManager::check_password(std::string_view pw, const User* user) const {
  check_password_with(policy(), pw, user);
}

std::string AuthManager::password_rules() const {
  const Policy p = policy();
  std::vector<std::string> parts;
  parts.push_back(fmt::format("ao menos {} caracteres", p.min_length));
  if (p.require_upper) parts.emplace_back("uma maiúscula");
  if (p.require_digit) parts.emplace_back("um número");
  if (p.require_symbol) parts.emplace_back("um símbolo");
  if (p.history > 0) parts.push_back(fmt::format("diferente das últimas {}", p.history));
  return fmt::format("A senha precisa ter {}.", fmt::join(parts, ", "));
}

Policy AuthManager::update_policy(const Json& data, const UserView& actor) {
  State& s = *s_;
  std::lock_guard w(s.write_mutex);
  const Policy next = clean_policy(data, &s.policy);
  {
    std::unique_lock d(s.data_mutex);
    s.policy = next;
    s.session_s = next.session_hours * 3600.0;
  }
  s.save_security();
  s.log().info("política de senha alterada por {}", actor.username());
  return next;
}

void AuthManager::change_password(std::string_view username, std::string_view current,
                                  std::string_view new_password, std::optional<std::string_view> keep_token,
                                  const PreparedPassword* current_check, const PreparedPassword* prepared) {
  State& s = *s_;
  std::unique_lock w(s.write_mutex);
  const std::string key = text::lower(username);
  auto user = username.empty() ? nullptr : s.find_user(key);
  if (!user) throw AuthError("not_found", fmt::format("usuário não encontrado: {}", username));
  if (!user->network.empty())
    throw AuthError("bad_value", "a senha do usuário da rede é trocada na rede (Windows)");

  // Guessing the current password through an open session meets the same
  // lock-out as guessing it at the login.
  const Policy policy = s.policy;
  const double window = static_cast<double>(policy.lock_minutes) * 60.0;
  const double t = s.now();
  if (auto recent = s.pruned_failures(key, t, window);
      static_cast<std::int64_t>(recent.count) >= policy.lock_after)
    throw AuthError("locked", lock_message(window, t, recent.first));
  if (!matches_stored(current, user->password_hash, current_check)) {
    s.record_failure(key, t, window);
    s.log().warning("falha de login (troca de senha): {}", user->username);
    throw AuthError("invalid", "senha atual incorreta");
  }
  if (new_password == current) throw AuthError("bad_value", "a nova senha deve ser diferente da atual");
  check_password_with(policy, new_password, user.get(), prepared);

  auto next = std::make_shared<User>(*user);
  s.set_password(*next, new_password, prepared && !prepared->hash.empty() ? prepared : nullptr);
  next->must_change_password = false;
  s.put_user(key, next);
  s.clear_failures(key);
  s.save_users();
  w.unlock();
  drop_sessions(next->username, keep_token);
  s.log().info("senha alterada: {}", next->username);
}

}  // namespace ox::auth
