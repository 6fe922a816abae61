// Role and user administration: the grant rule, the last administrator,
// one's own account, network users and the files each change writes.
#include "tests/auth/fixture.hpp"

#include "orvantix/auth/passwords.hpp"

namespace ox::auth {
namespace {

using test::auth_error;
using Err = std::pair<std::string, std::string>;

class AuthAdmin : public test::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    m = make_with_admin();
    admin = std::make_unique<UserView>(view(*m, "admin"));
    m->create_user("dev", "Senha#123", "", std::vector<std::string>{"Desenvolvedor"}, true, false);
    m->create_user("oper", "Senha#123", "", std::vector<std::string>{"Operador"}, true, false);
    dev = std::make_unique<UserView>(view(*m, "dev"));
    logs->clear();
  }
  std::vector<std::string> role_names() {
    std::vector<std::string> out;
    for (const auto& r : m->list_roles()) out.push_back(r["name"]);
    return out;
  }
  std::unique_ptr<AuthManager> m;
  std::unique_ptr<UserView> admin, dev;
};

TEST_F(AuthAdmin, CreateRole) {
  Json r = m->create_role(" Turno A ", std::string_view(" noite "), {"logs"}, *admin, Json());
  EXPECT_EQ(json::dump_compact(r),
            R"({"name":"Turno A","description":"noite","permissions":["logs","read"],"projects":null,)"
            R"("builtin":false,"users":0})");
  EXPECT_EQ(logs->matching("perfil criado"), std::vector<std::string>{"INFO perfil criado: Turno A (logs, read) por admin"});
  EXPECT_EQ(read_json("data/roles.json")["Turno A"]["permissions"], Json::array({"logs", "read"}));

  const std::pair<std::function<void()>, Err> cases[] = {
      {[&] { m->create_role("turno a", std::nullopt, {"read"}, *admin, Json()); },
       {"conflict", "já existe o perfil turno a"}},
      {[&] { m->create_role("A", std::nullopt, {"read"}, *admin, Json()); },
       {"bad_value", "nome de perfil inválido (2 a 40 caracteres: letras, números, espaço, _ e -)"}},
      {[&] { m->create_role("a.b", std::nullopt, {"read"}, *admin, Json()); },
       {"bad_value", "nome de perfil inválido (2 a 40 caracteres: letras, números, espaço, _ e -)"}},
      {[&] { m->create_role(std::string(41, 'x'), std::nullopt, {"read"}, *admin, Json()); },
       {"bad_value", "nome de perfil inválido (2 a 40 caracteres: letras, números, espaço, _ e -)"}},
      {[&] { m->create_role("Vazio", std::nullopt, {}, *admin, Json()); },
       {"bad_value", "escolha ao menos uma permissão"}},
      {[&] { m->create_role("Voar", std::nullopt, {"logs", "fly", "zap", "fly"}, *admin, Json()); },
       {"bad_value", "permissão inválida: fly, zap"}},
      {[&] { m->create_role("Pouco", std::nullopt, {"shelve_alarms", "write_db"}, *dev, Json()); },
       {"forbidden",
        "você não pode criar um perfil com permissões que não possui (Arquivar alarmes (tirar da lista por um "
        "tempo, com motivo), Gravar no banco de dados (consultas de gravação nas telas))"}},
  };
  for (const auto& [f, err] : cases) EXPECT_EQ(auth_error(f), err);
  EXPECT_NO_THROW(m->create_role("Manutenção 2", std::nullopt, {"read"}, *dev, Json()));
  EXPECT_NO_THROW(m->create_role("Turno-B", std::nullopt, {"read"}, *admin, Json::array({"P1"})));
}

// The loader of the roles file skips keys that begin with "_": such a role
// would be lost at the next start, so the name is refused.
TEST_F(AuthAdmin, RoleNamesTheLoaderWouldSkipAreRefused) {
  EXPECT_EQ(auth_error([&] { m->create_role("_interno", std::nullopt, {"read"}, *admin, Json()); }),
            (Err{"bad_value", "o nome do perfil não pode começar com _"}));
  m->create_role("Interno", std::nullopt, {"read"}, *admin, Json());
  EXPECT_EQ(auth_error([&] {
              m->update_role("Interno", *admin, std::nullopt, std::nullopt, std::string_view(" _Interno"));
            }),
            (Err{"bad_value", "o nome do perfil não pode começar com _"}));
  m.reset();
  m = make();
  EXPECT_TRUE(m->role("Interno"));
}

TEST_F(AuthAdmin, RenameRole) {
  m->create_role("Turno A", std::nullopt, {"read"}, *admin, Json());
  m->create_role("Outro", std::nullopt, {"read"}, *admin, Json());
  m->update_user("oper", *admin, std::nullopt, std::vector<std::string>{"Operador", "turno a"});
  Json r = m->update_role("TURNO A ", *admin, std::nullopt, std::nullopt, std::string_view(" turno a"));
  EXPECT_EQ(r["name"], "turno a");
  EXPECT_EQ(r["users"], 1);
  EXPECT_EQ(role_names().back(), "turno a");
  EXPECT_EQ(m->get_user("oper")->roles, (std::vector<std::string>{"Operador", "turno a"}));
  EXPECT_EQ(read_json("data/users.json")[2]["roles"], Json::array({"Operador", "turno a"}));
  EXPECT_FALSE(read_json("data/roles.json").contains("Turno A"));
  EXPECT_EQ(logs->matching("perfil alterado").back(), "INFO perfil alterado: turno a por admin");

  const std::pair<std::function<void()>, Err> cases[] = {
      {[&] { m->update_role("Outro", *admin, std::nullopt, std::nullopt, std::string_view("TURNO A")); },
       {"conflict", "já existe o perfil TURNO A"}},
      {[&] { m->update_role("Outro", *admin, std::nullopt, std::nullopt, std::string_view("A")); },
       {"bad_value", "nome de perfil inválido"}},
      {[&] { m->update_role("Operador", *admin, std::nullopt, std::nullopt, std::string_view("Operários")); },
       {"conflict", "perfis padrão não podem ser renomeados"}},
      {[&] { m->update_role("Nada", *admin); }, {"not_found", "perfil não encontrado: Nada"}},
  };
  for (const auto& [f, err] : cases) EXPECT_EQ(auth_error(f), err);
  // Surrounding spaces alone are no rename; a refused call changes nothing.
  const auto order = role_names();
  m->update_role("Outro", *admin, std::string_view("d"), std::nullopt, std::string_view(" Outro "));
  EXPECT_EQ(role_names(), order);
  EXPECT_EQ(auth_error([&] {
              m->update_role("Outro", *admin, std::string_view("mudou"), std::nullopt, std::string_view("A"));
            }).first,
            "bad_value");
  EXPECT_EQ(m->role("Outro")->description, "d");
}

TEST_F(AuthAdmin, BuiltInAndAdministratorRoles) {
  const std::pair<std::function<void()>, Err> cases[] = {
      {[&] { m->update_role("administrador", *admin, std::nullopt, std::vector<std::string>(ALL_PERMS.ids())); },
       {"conflict", "o perfil Administrador tem sempre acesso total e não pode ser renomeado"}},
      {[&] { m->update_role("Administrador", *admin, std::nullopt, std::nullopt, std::string_view("Chefes")); },
       {"conflict", "o perfil Administrador tem sempre acesso total e não pode ser renomeado"}},
      {[&] {
         const Json p1 = Json::array({"P1"});
         m->update_role("Administrador", *admin, std::nullopt, std::nullopt, std::nullopt, &p1);
       },
       {"conflict", "o perfil Administrador vê sempre todos os projetos"}},
      {[&] {
         const Json all("*");
         m->update_role("Administrador", *admin, std::nullopt, std::nullopt, std::nullopt, &all);
       },
       {"conflict", "o perfil Administrador vê sempre todos os projetos"}},
      {[&] { m->delete_role("Operador", *admin); }, {"conflict", "perfis padrão não podem ser excluídos"}},
  };
  for (const auto& [f, err] : cases) EXPECT_EQ(auth_error(f), err);
  const Json every;
  m->update_role("Administrador", *admin, std::string_view("Tudo"), std::nullopt, std::string_view("Administrador"),
                 &every);
  EXPECT_EQ(m->role("Administrador")->description, "Tudo");
  // A built-in role other than Administrador can change everything but its name.
  const Json p1 = Json::array({"P1"});
  Json op = m->update_role("Operador", *admin, std::string_view("x"), std::vector<std::string>{"read"},
                           std::nullopt, &p1);
  EXPECT_EQ(op["projects"], Json::array({"P1"}));
  EXPECT_EQ(op["builtin"], true);
}

TEST_F(AuthAdmin, GrantRuleForRolesAndUsers) {
  // Desenvolvedor lacks shelve_alarms, write_db and admin.
  EXPECT_EQ(auth_error([&] { m->update_user("oper", *dev, std::nullopt, std::vector<std::string>{"Supervisor"}); }),
            (Err{"forbidden",
                 "você não pode atribuir perfis com permissões que não possui (Arquivar alarmes (tirar da lista por um "
                 "tempo, com motivo))"}));
  EXPECT_NO_THROW(m->create_user("novo", "Senha#123", "", std::vector<std::string>{"Operador"}, true, true, dev.get()));
  EXPECT_NO_THROW(
      m->create_user("novo2", "Senha#123", "", std::vector<std::string>{"Visualizador"}, true, true, dev.get()));
  EXPECT_EQ(auth_error([&] {
              m->create_user("novo3", "Senha#123", "", std::vector<std::string>{"Administrador"}, true, true, dev.get());
            }).first,
            "forbidden");
  EXPECT_EQ(auth_error([&] { m->update_role("Supervisor", *dev, std::string_view("x")); }).second,
            "você não pode alterar um perfil com permissões que não possui (Arquivar alarmes (tirar da lista por um "
            "tempo, com motivo))");
  EXPECT_EQ(auth_error([&] { m->delete_user("admin", *dev); }).first, "forbidden");
  EXPECT_EQ(auth_error([&] { m->update_user("admin", *dev, std::string_view("x")); }).first, "forbidden");
  // A zone that limits the actor limits what it can grant.
  UserView zoned = *admin;
  zoned.zone_perms = PermSet{"read", "manage_users"};
  EXPECT_EQ(auth_error([&] { m->create_role("Grande", std::nullopt, {"logs"}, zoned, Json()); }).second,
            "você não pode criar um perfil com permissões que não possui (Ver logs do Server)");
}

TEST_F(AuthAdmin, DeleteRole) {
  m->create_role("Turno", std::nullopt, {"read"}, *admin, Json());
  m->create_user("zeca", "Senha#123", "", std::vector<std::string>{"Turno"}, false);
  m->create_user("ana", "Senha#123", "", std::vector<std::string>{"Turno"});
  EXPECT_EQ(auth_error([&] { m->delete_role("turno", *admin); }),
            (Err{"conflict", "perfil em uso por 2 usuário(s), ex.: zeca"}));
  EXPECT_EQ(m->list_roles().back()["users"], 2);
  m->delete_user("zeca", *admin);
  m->delete_user("ana", *admin);
  m->delete_role(" TURNO", *admin);
  EXPECT_FALSE(m->role("Turno"));
  EXPECT_FALSE(read_json("data/roles.json").contains("Turno"));
  EXPECT_EQ(logs->matching("perfil excluído").back(), "INFO perfil excluído: Turno por admin");
}

TEST_F(AuthAdmin, RenameProjectInRoles) {
  m->create_role("So P1", std::nullopt, {"read"}, *admin, Json::array({"p1"}));
  m->create_role("Dois", std::nullopt, {"read"}, *admin, Json::array({"A", "p1"}));
  m->create_role("Nenhum", std::nullopt, {"read"}, *admin, Json::array());
  m->rename_project("P1", std::string_view("P2"));
  EXPECT_EQ(m->role("Dois")->projects, (std::vector<std::string>{"A", "P2"}));
  m->rename_project("P2", std::nullopt);
  EXPECT_EQ(m->role("So P1")->projects, std::vector<std::string>{});  // sees no project now
  EXPECT_EQ(m->role("Dois")->projects, std::vector<std::string>{"A"});
  EXPECT_EQ(read_json("data/roles.json")["So P1"]["projects"], Json::array());
  EXPECT_EQ(m->role("Operador")->projects, std::nullopt);
  const auto mtime = std::filesystem::last_write_time(dir / "data/roles.json");
  std::filesystem::last_write_time(dir / "data/roles.json", mtime - std::chrono::hours(1));
  m->rename_project("NaoExiste", std::nullopt);
  EXPECT_EQ(std::filesystem::last_write_time(dir / "data/roles.json"), mtime - std::chrono::hours(1));
}

TEST_F(AuthAdmin, LastAdministratorRule) {
  // The only administrator cannot lose the role, disable or delete itself.
  EXPECT_EQ(auth_error([&] { m->update_user("admin", *admin, std::nullopt, std::vector<std::string>{"Operador"}); }),
            (Err{"conflict", "é preciso manter ao menos um usuário com acesso total ativo"}));
  EXPECT_EQ(m->get_user("admin")->roles, std::vector<std::string>{"Administrador"});
  EXPECT_EQ(auth_error([&] { m->update_user("admin", *admin, std::nullopt, std::nullopt, false); }),
            (Err{"conflict", "você não pode desativar o próprio usuário"}));
  EXPECT_EQ(auth_error([&] { m->delete_user("ADMIN", *admin); }),
            (Err{"conflict", "você não pode excluir o próprio usuário"}));
  // Login off: the anonymous administrator hits the last-administrator rule.
  EXPECT_EQ(auth_error([&] { m->update_user("admin", ANONYMOUS_ADMIN, std::nullopt, std::nullopt, false); }).second,
            "é preciso manter ao menos um usuário com acesso total ativo");
  EXPECT_TRUE(m->get_user("admin")->enabled);
  EXPECT_EQ(auth_error([&] { m->delete_user("admin", ANONYMOUS_ADMIN); }).second,
            "é preciso manter ao menos um usuário com acesso total ativo");
  // A disabled administrator is no administrator and can always go.
  m->create_user("velho", "Senha#123", "", std::vector<std::string>{"Administrador"}, false);
  m->delete_user("velho", *admin);

  // Administrators through another role.
  m->create_role("Chefia", std::nullopt, {"admin"}, *admin, Json());
  m->create_user("chefe", "Senha#123", "", std::vector<std::string>{"Chefia"});
  m->delete_user("admin", view(*m, "chefe"));
  EXPECT_EQ(auth_error([&] {
              m->update_role("Chefia", ANONYMOUS_ADMIN, std::nullopt, std::vector<std::string>{"read"});
            }),
            (Err{"conflict", "é preciso manter ao menos um usuário com acesso total"}));
  EXPECT_EQ(m->role("Chefia")->permissions, (PermSet{"admin", "read"}));
}

TEST_F(AuthAdmin, WithoutAnyAdministratorOnlyAChangeThatMakesOneIsAccepted) {
  test::TempDir root;
  AuthManager off(root / "users.json", false, 8, std::nullopt, std::nullopt, std::nullopt, options());
  off.create_user("oper", "Senha#123", "", std::vector<std::string>{"Operador"});
  EXPECT_EQ(auth_error([&] { off.update_user("oper", ANONYMOUS_ADMIN, std::string_view("Op")); }).second,
            "é preciso manter ao menos um usuário com acesso total ativo");
  off.update_user("oper", ANONYMOUS_ADMIN, std::nullopt, std::vector<std::string>{"Administrador"});
  EXPECT_EQ(off.get_user("oper")->roles, std::vector<std::string>{"Administrador"});
}

TEST_F(AuthAdmin, CreateUser) {
  auto u = m->create_user(" Maria.Silva ", "Senha#123", " Maria ", std::vector<std::string>{"operador", " Operador "},
                          true, true, admin.get());
  EXPECT_EQ(u->username, "Maria.Silva");
  EXPECT_EQ(u->name, "Maria");
  EXPECT_EQ(u->roles, std::vector<std::string>{"Operador"});
  EXPECT_TRUE(u->must_change_password);
  EXPECT_FALSE(u->last_login);
  EXPECT_EQ(u->password_changed, clock);
  EXPECT_EQ(m->get_user("maria.silva"), u);
  EXPECT_EQ(logs->matching("usuário criado"), std::vector<std::string>{"INFO usuário criado: Maria.Silva (Operador) por admin"});

  const std::pair<std::function<void()>, Err> cases[] = {
      {[&] { m->create_user("MARIA.SILVA", "Senha#123", "", std::vector<std::string>{"Operador"}); },
       {"conflict", "usuário já existe: MARIA.SILVA"}},
      {[&] { m->create_user("__Agendador__", "Senha#123", "", std::vector<std::string>{"Operador"}); },
       {"conflict", "usuário já existe: __Agendador__"}},
      {[&] { m->create_user("ab", "Senha#123", "", std::vector<std::string>{"Operador"}); },
       {"bad_value", "usuário inválido (3 a 32 caracteres: letras, números, _ . -)"}},
      {[&] { m->create_user("maria silva", "Senha#123", "", std::vector<std::string>{"Operador"}); },
       {"bad_value", "usuário inválido (3 a 32 caracteres: letras, números, _ . -)"}},
      {[&] { m->create_user("joana", "Senha#123", "", std::nullopt); }, {"bad_value", "escolha ao menos um perfil"}},
      {[&] { m->create_user("joana", "Senha#123", "", std::vector<std::string>{}); },
       {"bad_value", "escolha ao menos um perfil"}},
      {[&] { m->create_user("joana", "Senha#123", "", std::vector<std::string>{"Nope"}); },
       {"bad_value", "perfil inválido: Nope"}},
      {[&] { m->create_user("joana", "curta", "", std::vector<std::string>{"Operador"}); },
       {"bad_value", "a senha deve ter ao menos 6 caracteres"}},
  };
  for (const auto& [f, err] : cases) EXPECT_EQ(auth_error(f), err);
}

TEST_F(AuthAdmin, UpdateUser) {
  Session a = m->login("oper", "Senha#123");
  // Roles alone end no session.
  m->update_user("oper", *admin, std::string_view(" Oper "), std::vector<std::string>{"Visualizador"});
  EXPECT_TRUE(m->user_for_token(a.token, ""));
  EXPECT_EQ(m->get_user("oper")->name, "Oper");
  EXPECT_EQ(logs->matching("usuário alterado").back(), "INFO usuário alterado: oper por admin");
  // An empty password changes nothing.
  m->update_user("oper", *admin, std::nullopt, std::nullopt, std::nullopt, std::string_view(""));
  EXPECT_TRUE(m->user_for_token(a.token, ""));
  EXPECT_FALSE(m->get_user("oper")->must_change_password);

  // A new password: must change at the next login, sessions end, a lock ends.
  for (int i = 0; i < 5; ++i) auth_error([&] { m->login("oper", "errada"); });
  EXPECT_NE(m->locked_until("oper"), 0);
  m->update_user("oper", *admin, std::nullopt, std::nullopt, std::nullopt, std::string_view("Outra#123"));
  EXPECT_FALSE(m->user_for_token(a.token, ""));
  EXPECT_EQ(m->locked_until("oper"), 0);
  auto u = m->get_user("oper");
  EXPECT_TRUE(u->must_change_password);
  EXPECT_TRUE(verify_password("Outra#123", u->password_hash));
  m->update_user("oper", *admin, std::nullopt, std::nullopt, std::nullopt, std::string_view("Mais#1234"), false);
  EXPECT_FALSE(m->get_user("oper")->must_change_password);

  // Disabling ends the sessions.
  Session b = m->login("oper", "Mais#1234");
  m->update_user("oper", *admin, std::nullopt, std::nullopt, false);
  EXPECT_FALSE(m->user_for_token(b.token, ""));
  EXPECT_EQ(auth_error([&] { m->update_user("ninguem", *admin); }), (Err{"not_found", "usuário não encontrado: ninguem"}));
  // A refused call leaves the record as it was.
  EXPECT_EQ(auth_error([&] {
              m->update_user("oper", *admin, std::string_view("Mudou"), std::vector<std::string>{"Operador"}, true,
                             std::string_view("x"));
            }).second,
            "a senha deve ter ao menos 6 caracteres");
  u = m->get_user("oper");
  EXPECT_EQ(u->name, "Oper");
  EXPECT_FALSE(u->enabled);
  EXPECT_EQ(u->roles, std::vector<std::string>{"Visualizador"});
}

TEST_F(AuthAdmin, NetworkUsersTakePasswordAndRolesFromTheDirectory) {
  Json users = read_json("data/users.json");
  users.push_back({{"username", "jsilva"}, {"roles", {"Operador", "Visualizador"}}, {"network", "EMPRESA"}});
  m.reset();
  dir.write("data/users.json", users.dump());
  m = make();
  admin = std::make_unique<UserView>(view(*m, "admin"));
  const Err refused{"bad_value", "usuário da rede: a senha e os perfis vêm da rede (grupos no Login da rede)"};
  EXPECT_EQ(auth_error([&] { m->update_user("jsilva", *admin, std::nullopt, std::nullopt, std::nullopt, std::string_view("Senha#123")); }),
            refused);
  EXPECT_EQ(auth_error([&] { m->update_user("jsilva", *admin, std::nullopt, std::vector<std::string>{"Operador"}); }),
            refused);
  m->update_user("jsilva", *admin, std::string_view("João"), std::vector<std::string>{"Visualizador", "Operador"});
  m->update_user("jsilva", *admin, std::nullopt, std::nullopt, false);
  m->update_user("jsilva", *admin, std::nullopt, std::nullopt, true);
  Json pub = m->public_(view(*m, "jsilva"));
  EXPECT_EQ(pub["network"], "EMPRESA");
  EXPECT_EQ(pub["name"], "João");
}

TEST_F(AuthAdmin, PublicViewAndList) {
  m->create_user("Carla", "Senha#123", "", std::vector<std::string>{"Visualizador"});
  m->create_user("bruno", "Senha#123", "", std::vector<std::string>{"Visualizador"});
  m->create_user("davi", "Senha#123", "", std::vector<std::string>{"Visualizador"});
  std::vector<std::string> names;
  for (const auto& u : m->list_users()) names.push_back(u["username"]);
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "bruno", "Carla", "davi", "dev", "oper"}));
  Json pub = m->public_(view(*m, "bruno"));
  EXPECT_EQ(json::dump_compact(pub),
            R"({"username":"bruno","name":"bruno","roles":["Visualizador"],"enabled":true,)"
            R"("must_change_password":true,"last_login":null,"permissions":["read","reports"],"projects":null,)"
            R"("network":null,"locked_until":null})");
  for (const auto& u : m->list_users()) {
    EXPECT_FALSE(u.contains("password_hash"));
    EXPECT_FALSE(u.contains("password_history"));
    EXPECT_FALSE(u.contains("password_changed"));
  }
}

}  // namespace
}  // namespace ox::auth
