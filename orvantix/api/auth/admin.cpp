// Administration of roles and users: each request handed to the users
// service, and each change it accepted described in one audit event built
// from the state before the call and the request, never from the answer.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

std::string joined_or(const std::vector<std::string>& items, const char* none) {
  std::string s = join(items, ", ");
  return s.empty() ? std::string(none) : s;
}

std::optional<std::string_view> opt_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return std::string_view(v.get_ref<const std::string&>());
}

std::optional<bool> opt_bool(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<bool>();
}

void users_event(app::AppState& app, const Request& req, const auth::UserView& actor, std::string target,
                 std::string detail) {
  security_record(app, req, "users", AuditUser(actor), "", {.target = std::move(target), .detail = std::move(detail)});
}

std::string with_phrases(std::string head, const std::vector<std::string>& phrases) {
  if (!phrases.empty()) head += std::string(kDot) + join(phrases, kDot);
  return head;
}

// ------------------------------------------------------------------ roles

asio::awaitable<Response> create_role(app::AppState& app, Request& req) {
  auth::AuthManager& a = auth_of(app);
  const Json& body = req.body_valid(role_create_model());
  const auth::UserView& actor = request_user(req);
  const std::string name = body["name"].get<std::string>();
  const std::vector<std::string> permissions = *texts(body["permissions"]);
  Json entry = mapped([&] {
    return a.create_role(name, body["description"].get<std::string>(), permissions, actor, body["projects"]);
  });
  users_event(app, req, actor, name, "Perfil " + name + " criado" + std::string(kDot) + "permissões: " +
                                         perm_names(permissions));
  co_return Response::json(entry, 201);
}

std::string projects_text(const Json& projects) {
  if (projects.is_null()) return "todos";
  std::vector<std::string> names = *texts(projects);
  return names.empty() ? std::string("nenhum") : join(names, ", ");
}

asio::awaitable<Response> update_role(app::AppState& app, Request& req) {
  auth::AuthManager& a = auth_of(app);
  const Json& body = req.body_valid(role_update_model());
  const auth::UserView& actor = request_user(req);
  const std::string path_name = req.param("name");

  std::optional<Json> before;
  const std::string wanted = text::lower(path_name);
  for (const auto& e : a.list_roles()) {
    if (text::lower(e.value("name", "")) == wanted) {
      before = e;
      break;
    }
  }

  // Three ways: unchanged (no pointer), every project (null), or the list.
  std::optional<Json> projects_arg;
  if (body["all_projects"].is_boolean() && body["all_projects"].get<bool>()) {
    projects_arg = Json(nullptr);
  } else if (!body["projects"].is_null()) {
    projects_arg = body["projects"];
  }
  const std::optional<std::vector<std::string>> permissions = texts(body["permissions"]);
  Json entry = mapped([&] {
    return a.update_role(path_name, actor, opt_text(body["description"]), permissions, opt_text(body["name"]),
                         projects_arg ? &*projects_arg : nullptr);
  });

  std::vector<std::string> phrases;
  if (before) {
    const Json& b = *before;
    const std::string old_name = b.value("name", "");
    if (body["name"].is_string()) {
      const auto& n = body["name"].get_ref<const std::string&>();
      if (!n.empty() && n != old_name) phrases.push_back("nome " + old_name + std::string(kArrow) + n);
    }
    if (permissions) {
      std::set<std::string> old_set;
      if (auto it = b.find("permissions"); it != b.end() && it->is_array())
        for (const auto& p : *it) old_set.insert(p.get<std::string>());
      const std::set<std::string> new_set(permissions->begin(), permissions->end());
      std::vector<std::string> gained;
      std::vector<std::string> lost;
      std::set_difference(new_set.begin(), new_set.end(), old_set.begin(), old_set.end(), std::back_inserter(gained));
      std::set_difference(old_set.begin(), old_set.end(), new_set.begin(), new_set.end(), std::back_inserter(lost));
      if (!gained.empty()) phrases.push_back("permissões ganhas: " + perm_names(gained));
      if (!lost.empty()) phrases.push_back("permissões tiradas: " + perm_names(lost));
    }
    if (projects_arg) {
      const Json old_projects = b.contains("projects") ? b["projects"] : Json(nullptr);
      if (*projects_arg != old_projects) phrases.push_back("projetos: " + projects_text(*projects_arg));
    }
    if (body["description"].is_string() &&
        body["description"].get_ref<const std::string&>() != b.value("description", "")) {
      phrases.emplace_back("descrição alterada");
    }
  }
  users_event(app, req, actor, path_name, with_phrases("Perfil " + path_name + " alterado", phrases));
  co_return Response::json(entry);
}

asio::awaitable<Response> delete_role(app::AppState& app, Request& req) {
  auth::AuthManager& a = auth_of(app);
  const auth::UserView& actor = request_user(req);
  const std::string path_name = req.param("name");
  mapped([&] { a.delete_role(path_name, actor); });
  users_event(app, req, actor, path_name, "Perfil " + path_name + " excluído");
  co_return Response::json(Json{{"ok", true}});
}

// ------------------------------------------------------------------ users

asio::awaitable<Response> create_user(app::AppState& app, Request& req) {
  auth::AuthManager& a = auth_of(app);
  const Json& body = req.body_valid(user_create_model());
  const auth::UserView& actor = request_user(req);
  const std::string username = body["username"].get<std::string>();
  const std::vector<std::string> roles = *texts(body["roles"]);
  std::shared_ptr<const auth::User> stored;
  try {
    stored = co_await a.create_user_async(username, body["password"].get<std::string>(),
                                          body["name"].get<std::string>(), roles, body["enabled"].get<bool>(),
                                          body["must_change_password"].get<bool>(), &actor);
  } catch (const auth::AuthError& e) {
    throw auth_fail(e);
  }
  Json view = mapped([&] { return a.public_(auth::UserView(stored)); });
  users_event(app, req, actor, username,
              "Usuário " + username + " criado" + std::string(kDot) + "perfis: " + joined_or(roles, "(nenhum)"));
  co_return Response::json(view, 201);
}

asio::awaitable<Response> update_user(app::AppState& app, Request& req) {
  auth::AuthManager& a = auth_of(app);
  const Json& body = req.body_valid(user_update_model());
  const auth::UserView& actor = request_user(req);
  const std::string path_name = req.param("username");

  // Copies: the service replaces the stored record.
  struct Before {
    std::vector<std::string> roles;
    bool enabled;
    std::string name;
  };
  std::optional<Before> before;
  try {
    auto stored = a.get_user(path_name);
    before = Before{stored->roles, stored->enabled, stored->name};
  } catch (const auth::AuthError&) {
    // No such user: the service call below answers for it.
  }

  const std::optional<std::vector<std::string>> roles = texts(body["roles"]);
  const std::optional<bool> enabled = opt_bool(body["enabled"]);
  const std::optional<std::string_view> password = opt_text(body["password"]);
  const std::optional<bool> must_change = opt_bool(body["must_change_password"]);
  std::shared_ptr<const auth::User> stored;
  auto copy = [](std::optional<std::string_view> v) { return v ? std::optional<std::string>(*v) : std::nullopt; };
  try {
    stored = co_await a.update_user_async(path_name, actor, copy(opt_text(body["name"])), roles, enabled,
                                          copy(password), must_change);
  } catch (const auth::AuthError& e) {
    throw auth_fail(e);
  }
  Json view = mapped([&] { return a.public_(auth::UserView(stored)); });

  std::vector<std::string> phrases;
  if (before) {
    if (roles) {
      std::vector<std::string> old_sorted = before->roles;
      std::vector<std::string> new_sorted = *roles;
      std::sort(old_sorted.begin(), old_sorted.end());
      std::sort(new_sorted.begin(), new_sorted.end());
      if (old_sorted != new_sorted)
        phrases.push_back("perfis " + joined_or(before->roles, "(nenhum)") + std::string(kArrow) +
                          joined_or(*roles, "(nenhum)"));
    }
    if (enabled && *enabled != before->enabled) phrases.emplace_back(*enabled ? "ativado" : "desativado");
    if (body["name"].is_string()) {
      const auto& n = body["name"].get_ref<const std::string&>();
      if (n != before->name)
        phrases.push_back("nome " + (before->name.empty() ? std::string("\u2014") : before->name) +
                          std::string(kArrow) + n);
    }
  }
  if (password && !password->empty()) phrases.emplace_back("senha trocada");
  if (must_change && *must_change) phrases.emplace_back("deve trocar a senha no próximo login");
  users_event(app, req, actor, path_name, with_phrases("Usuário " + path_name + " alterado", phrases));
  co_return Response::json(view);
}

asio::awaitable<Response> unlock_user(app::AppState& app, Request& req) {
  auth::AuthManager& a = auth_of(app);
  const auth::UserView& actor = request_user(req);
  auto stored = mapped([&] { return a.get_user(req.param("username")); });
  const std::string username = stored->username;
  if (a.unlock(username))
    users_event(app, req, actor, username, "Usuário " + username + " desbloqueado (senhas erradas)");
  co_return Response::json(a.public_(auth::UserView(a.get_user(username))));
}

asio::awaitable<Response> delete_user(app::AppState& app, Request& req) {
  auth::AuthManager& a = auth_of(app);
  const auth::UserView& actor = request_user(req);
  const std::string path_name = req.param("username");
  mapped([&] { a.delete_user(path_name, actor); });
  users_event(app, req, actor, path_name, "Usuário " + path_name + " excluído");
  co_return Response::json(Json{{"ok", true}});
}

}  // namespace

void add_role_routes(http::Router& r, app::AppState& app) {
  r.get("/roles", [&app](Request&) -> asio::awaitable<Response> {
     co_return Response::json(auth_of(app).list_roles());
   })
      .require("manage_users")
      .name("list_roles");
  r.post("/roles", [&app](Request& req) { return create_role(app, req); })
      .require("manage_users")
      .model(role_create_model())
      .name("create_role");
  r.put("/roles/{name}", [&app](Request& req) { return update_role(app, req); })
      .require("manage_users")
      .model(role_update_model())
      .name("update_role");
  r.delete_("/roles/{name}", [&app](Request& req) { return delete_role(app, req); })
      .require("manage_users")
      .name("delete_role");
}

void add_user_routes(http::Router& r, app::AppState& app) {
  r.get("/users", [&app](Request&) -> asio::awaitable<Response> {
     co_return Response::json(auth_of(app).list_users());
   })
      .require("manage_users")
      .name("list_users");
  r.post("/users", [&app](Request& req) { return create_user(app, req); })
      .require("manage_users")
      .model(user_create_model())
      .name("create_user");
  r.put("/users/{username}", [&app](Request& req) { return update_user(app, req); })
      .require("manage_users")
      .model(user_update_model())
      .name("update_user");
  r.post("/users/{username}/unlock", [&app](Request& req) { return unlock_user(app, req); })
      .require("manage_users")
      .name("unlock_user");
  r.delete_("/users/{username}", [&app](Request& req) { return delete_user(app, req); })
      .require("manage_users")
      .name("delete_user");
}

}  // namespace ox::api::authapi
