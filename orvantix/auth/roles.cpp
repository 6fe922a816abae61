// Role administration and the rules shared with user administration: the
// grant rule, role look-up, permission lists and the administrators.
#include <algorithm>
#include <set>

#include "orvantix/auth/manager_state.hpp"
#include "orvantix/base/text.hpp"

namespace ox::auth {

namespace {

// A set of the ids; unknown ids are refused, a non-empty set always reads.
PermSet clean_perms(const std::vector<std::string>& perms) {
  std::set<std::string> bad;
  PermSet p;
  for (const auto& id : perms)
    if (!p.insert(id)) bad.insert(id);
  if (!bad.empty()) throw AuthError("bad_value", fmt::format("permissão inválida: {}", fmt::join(bad, ", ")));
  if (!p.empty()) p.insert("read");
  return p;
}

// Names the loader of the roles file would skip.
void refuse_reserved_role_name(std::string_view name) {
  if (!name.empty() && name.front() == '_')
    throw AuthError("bad_value", "o nome do perfil não pode começar com _");
}

}  // namespace

bool valid_role_name(std::string_view name) { return detail::matches_word_pattern(name, U"- ", 2, 40); }

std::string AuthManager::State::find_role(std::string_view name) const {
  const std::string wanted = text::lower(text::strip(name));
  for (const auto& [stored, r] : roles)
    if (text::lower(stored) == wanted) return stored;
  throw AuthError("not_found", fmt::format("perfil não encontrado: {}", name));
}

std::vector<std::string> AuthManager::State::check_roles(const std::vector<std::string>* list) const {
  std::vector<std::string> out;
  if (list) {
    for (const auto& r : *list) {
      std::string stored;
      try {
        stored = find_role(r);
      } catch (const AuthError&) {
        throw AuthError("bad_value", fmt::format("perfil inválido: {}", r));
      }
      if (std::find(out.begin(), out.end(), stored) == out.end()) out.push_back(std::move(stored));
    }
  }
  if (out.empty()) throw AuthError("bad_value", "escolha ao menos um perfil");
  return out;
}

bool AuthManager::State::can_grant(const UserView& actor, PermSet p) const {
  const PermSet mine = perms(actor);
  return mine.contains("admin") || mine.includes(p);
}

void AuthManager::State::check_grant(const UserView& actor, PermSet p, std::string_view what) const {
  if (can_grant(actor, p)) return;
  std::vector<std::string_view> labels;
  for (const auto& id : (p - perms(actor)).ids()) labels.push_back(perm_label(id));
  throw AuthError("forbidden", fmt::format("você não pode {} com permissões que não possui ({})", what,
                                           fmt::join(labels, ", ")));
}

std::vector<std::string> AuthManager::State::admins(const AdminOverride& o) const {
  std::vector<std::string> out;
  for (const auto& [key, stored] : users) {
    const User* u = stored.get();
    if (!o.user_key.empty() && key == o.user_key) {
      if (!o.user) continue;
      u = o.user;
    }
    if (u->enabled && role_union(u->roles, &o).contains("admin")) out.push_back(key);
  }
  return out;
}

Json AuthManager::State::role_summary(const std::string& name) const {
  const Role& r = *roles.find(name);
  std::size_t holders = 0;
  for (const auto& [key, u] : users)
    if (std::find(u->roles.begin(), u->roles.end(), name) != u->roles.end()) ++holders;
  Json out = Json::object();
  out["name"] = name;
  out["description"] = r.description;
  out["permissions"] = r.permissions.to_json();
  out["projects"] = r.projects ? Json(*r.projects) : Json(nullptr);
  out["builtin"] = is_builtin_role(name);
  out["users"] = holders;
  return out;
}

std::size_t AuthManager::role_count() const {
  std::shared_lock d(s_->data_mutex);
  return s_->roles.size();
}

Json AuthManager::list_roles() const {
  std::shared_lock d(s_->data_mutex);
  Json out = Json::array();
  for (const auto& [name, r] : s_->roles) out.push_back(s_->role_summary(name));
  return out;
}

Json AuthManager::create_role(std::string_view name, std::optional<std::string_view> description,
                              const std::vector<std::string>& permissions, const UserView& actor,
                              const Json& projects) {
  State& s = *s_;
  std::lock_guard w(s.write_mutex);
  const std::string n = text::strip(name);
  if (!valid_role_name(n))
    throw AuthError("bad_value", "nome de perfil inválido (2 a 40 caracteres: letras, números, espaço, _ e -)");
  refuse_reserved_role_name(n);
  const std::string low = text::lower(n);
  for (const auto& [stored, r] : s.roles)
    if (text::lower(stored) == low) throw AuthError("conflict", fmt::format("já existe o perfil {}", n));
  const PermSet perms = clean_perms(permissions);
  if (perms.empty()) throw AuthError("bad_value", "escolha ao menos uma permissão");
  s.check_grant(actor, perms, "criar um perfil");
  Role r{text::strip(description.value_or("")), perms, clean_projects(projects)};
  {
    std::unique_lock d(s.data_mutex);
    s.roles.set(n, std::move(r));
  }
  s.save_roles();
  s.log().info("perfil criado: {} ({}) por {}", n, fmt::join(perms.ids(), ", "), actor.username());
  return s.role_summary(n);
}

Json AuthManager::update_role(std::string_view name, const UserView& actor,
                              std::optional<std::string_view> description,
                              std::optional<std::vector<std::string>> permissions,
                              std::optional<std::string_view> new_name, const Json* projects) {
  State& s = *s_;
  std::lock_guard w(s.write_mutex);
  // The checks run on a copy; the change is published whole or not at all.
  const std::string stored = s.find_role(name);
  Role r = *s.roles.find(stored);
  s.check_grant(actor, r.permissions, "alterar um perfil");
  const bool is_admin_role = stored == ADMIN_ROLE;
  if (is_admin_role && (permissions || (new_name && !new_name->empty() && *new_name != ADMIN_ROLE)))
    throw AuthError("conflict", "o perfil Administrador tem sempre acesso total e não pode ser renomeado");
  if (permissions) {
    const PermSet perms = clean_perms(*permissions);
    if (perms.empty()) throw AuthError("bad_value", "escolha ao menos uma permissão");
    s.check_grant(actor, perms, "salvar um perfil");
    AdminOverride o;
    o.role = stored;
    o.role_perms = perms;
    if (s.admins(o).empty())
      throw AuthError("conflict", "é preciso manter ao menos um usuário com acesso total");
    r.permissions = perms;
  }
  if (description) r.description = text::strip(*description);
  if (projects) {
    if (is_admin_role && !projects->is_null())
      throw AuthError("conflict", "o perfil Administrador vê sempre todos os projetos");
    r.projects = clean_projects(*projects);
  }
  std::string final_name = stored;
  if (new_name && !new_name->empty() && text::strip(*new_name) != stored) {
    const std::string nn = text::strip(*new_name);
    if (is_builtin_role(stored)) throw AuthError("conflict", "perfis padrão não podem ser renomeados");
    if (!valid_role_name(nn)) throw AuthError("bad_value", "nome de perfil inválido");
    refuse_reserved_role_name(nn);
    const std::string low = text::lower(nn);
    for (const auto& [other, unused] : s.roles)
      if (other != stored && text::lower(other) == low)
        throw AuthError("conflict", fmt::format("já existe o perfil {}", nn));
    final_name = nn;
  }

  if (final_name == stored) {
    {
      std::unique_lock d(s.data_mutex);
      s.roles.set(stored, std::move(r));
    }
  } else {
    {
      std::unique_lock d(s.data_mutex);
      s.roles.erase(stored);
      s.roles.set(final_name, std::move(r));
      for (auto& [key, u] : s.users) {
        if (std::find(u->roles.begin(), u->roles.end(), stored) == u->roles.end()) continue;
        auto next = std::make_shared<User>(*u);
        for (auto& role_name : next->roles)
          if (role_name == stored) role_name = final_name;
        u = std::move(next);
      }
    }
    s.save_users();
  }
  s.save_roles();
  s.log().info("perfil alterado: {} por {}", final_name, actor.username());
  return s.role_summary(final_name);
}

void AuthManager::delete_role(std::string_view name, const UserView& actor) {
  State& s = *s_;
  std::lock_guard w(s.write_mutex);
  const std::string stored = s.find_role(name);
  if (is_builtin_role(stored)) throw AuthError("conflict", "perfis padrão não podem ser excluídos");
  s.check_grant(actor, s.roles.find(stored)->permissions, "excluir um perfil");
  std::vector<std::string> holders;
  for (const auto& [key, u] : s.users)
    if (std::find(u->roles.begin(), u->roles.end(), stored) != u->roles.end()) holders.push_back(u->username);
  if (!holders.empty())
    throw AuthError("conflict",
                    fmt::format("perfil em uso por {} usuário(s), ex.: {}", holders.size(), holders.front()));
  {
    std::unique_lock d(s.data_mutex);
    s.roles.erase(stored);
  }
  s.save_roles();
  s.log().info("perfil excluído: {} por {}", stored, actor.username());
}

void AuthManager::rename_project(std::string_view old_name, std::optional<std::string_view> new_name) {
  State& s = *s_;
  std::lock_guard w(s.write_mutex);
  const std::string low = text::lower(old_name);
  bool changed = false;
  {
    std::unique_lock d(s.data_mutex);
    for (auto& [name, r] : s.roles) {
      if (!r.projects || r.projects->empty()) continue;
      auto& list = *r.projects;
      if (std::none_of(list.begin(), list.end(), [&](const std::string& p) { return text::lower(p) == low; }))
        continue;
      std::vector<std::string> next;
      for (auto& p : list)
        if (text::lower(p) != low) next.push_back(std::move(p));
      if (new_name && !new_name->empty()) next.emplace_back(*new_name);
      list = std::move(next);
      changed = true;
    }
  }
  if (changed) s.save_roles();
}

}  // namespace ox::auth
