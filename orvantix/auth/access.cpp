// The access questions every route asks: effective permissions, visible
// projects, role lists of screens and tags, and the masked view of a tag.
// Recomputed on every call from the current roles.
#include <unordered_set>

#include "orvantix/auth/manager_state.hpp"
#include "orvantix/base/text.hpp"

namespace ox::auth {

PermSet AuthManager::State::role_union(const std::vector<std::string>& role_names, const AdminOverride* o) const {
  PermSet p;
  for (const auto& name : role_names) {
    if (o && !o->role.empty() && name == o->role) {
      if (o->role_perms) {
        p |= *o->role_perms;
        continue;
      }
    }
    if (const Role* r = roles.find(name)) p |= r->permissions;
  }
  return p;
}

PermSet AuthManager::State::perms(const UserView& user) const {
  if (user.is_special()) return ALL_PERMS;
  PermSet p = role_union(user.user().roles);
  if (user.zone_perms) p = p & *user.zone_perms;
  return p;
}

PermSet AuthManager::perms(const UserView& user) const {
  if (user.is_special()) return ALL_PERMS;
  std::shared_lock d(s_->data_mutex);
  return s_->perms(user);
}

std::optional<std::set<std::string>> AuthManager::projects_for(const UserView* user) const {
  const State& s = *s_;
  if (!user || user->is_special() || !s.enabled) return std::nullopt;
  std::set<std::string> out;
  std::shared_lock d(s.data_mutex);
  for (const auto& name : user->user().roles) {
    const Role* r = s.roles.find(name);
    if (!r) continue;
    // The role record decides, not the zone: a zone never narrows projects.
    if (name == ADMIN_ROLE || r->permissions.contains("admin") || !r->projects) return std::nullopt;
    for (const auto& p : *r->projects) out.insert(text::lower(p));
  }
  return out;
}

bool AuthManager::can_project(const UserView* user, std::string_view project) const {
  auto allowed = projects_for(user);
  return !allowed || allowed->count(text::lower(project)) != 0;
}

bool AuthManager::in_roles(const UserView* user, const RoleList* roles) const {
  if (!roles || roles->empty()) return true;
  if (!user) return false;
  if (user->is_special() || !s_->enabled || perms(*user).contains("admin")) return true;
  std::unordered_set<std::string> wanted;
  for (const auto& r : *roles) wanted.insert(text::lower(r));
  for (const auto& r : user->user().roles)
    if (wanted.count(text::lower(r))) return true;
  return false;
}

bool AuthManager::tag_roles_ok(const UserView* user, RoleChain write_roles) const {
  for (const RoleList* list : write_roles)
    if (!in_roles(user, list)) return false;
  return true;
}

bool AuthManager::can_read_tag(const UserView* user, RoleChain read_roles) const {
  return tag_roles_ok(user, read_roles);
}

bool AuthManager::can_write_tag(const UserView* user, RoleChain write_roles) const {
  if (!user) return false;
  if (!user->is_anonymous_admin() && s_->enabled && !perms(*user).contains("write_tags")) return false;
  return tag_roles_ok(user, write_roles);
}

Json AuthManager::tag_view(const UserView* user, Json snapshot, RoleChain read_roles) const {
  if (can_read_tag(user, read_roles)) return snapshot;
  snapshot["value"] = nullptr;
  snapshot["quality"] = "Bad";
  snapshot["error"] = "sem permissão de leitura";
  snapshot["no_read"] = true;
  return snapshot;
}

}  // namespace ox::auth
