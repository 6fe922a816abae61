// Effective permissions, projects, role lists of screens and tags, and the
// administrator's replacement of the network zones.
#include "tests/auth/fixture.hpp"

namespace ox::auth {
namespace {

using test::auth_error;

class AuthAccess : public test::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    m = make_with_admin();
    admin = std::make_unique<UserView>(view(*m, "admin"));
    m->create_role("Linhas", "", {"read", "write_tags"}, *admin, Json::array({"Linha1", "ETA"}));
    m->create_role("Nenhum", "", {"read"}, *admin, Json::array());
    m->create_role("Chefe", "", {"admin"}, *admin, Json::array({"P1"}));
    logs->clear();
  }
  // A user record with these roles, as stored (not in the users table).
  UserView user(std::vector<std::string> roles) {
    auto u = std::make_shared<User>();
    u->username = "u";
    u->roles = std::move(roles);
    return UserView(u);
  }
  std::unique_ptr<AuthManager> m;
  std::unique_ptr<UserView> admin;
};

TEST_F(AuthAccess, EffectivePermissions) {
  struct Case {
    std::vector<std::string> roles;
    std::optional<PermSet> zone;
    PermSet expected;
  };
  const PermSet operador{"read", "write_tags", "ack_alarms", "write_notes", "reports"};
  const Case cases[] = {
      {{"Operador", "Fantasma"}, std::nullopt, operador},
      {{"operador"}, std::nullopt, PermSet{}},  // exact names only
      {{"Operador"}, PermSet{"read", "ack_alarms", "admin"}, PermSet{"read", "ack_alarms"}},
      {{"Operador"}, PermSet{}, PermSet{}},
      {{"Operador", "Visualizador"}, std::nullopt, operador},
      {{"Administrador"}, PermSet{"read"}, PermSet{"read"}},  // a zone can take admin away
  };
  for (const auto& c : cases) {
    UserView u = user(c.roles);
    u.zone_perms = c.zone;
    EXPECT_EQ(m->perms(u), c.expected) << c.roles[0];
  }
  EXPECT_EQ(m->perms(ANONYMOUS_ADMIN), ALL_PERMS);
  EXPECT_EQ(m->perms(SYSTEM_USER), ALL_PERMS);
  // A stored user called "anonimo" is an ordinary user.
  m->create_user("anonimo", "Senha#123", "", std::vector<std::string>{"Visualizador"});
  EXPECT_EQ(m->perms(view(*m, "anonimo")), (PermSet{"read", "reports"}));
  // An edit of a role applies to users at once.
  UserView op = user({"Operador"});
  m->update_role("Operador", *admin, std::nullopt, std::vector<std::string>{"read"});
  EXPECT_EQ(m->perms(op), PermSet{"read"});
}

TEST_F(AuthAccess, Projects) {
  using Names = std::optional<std::set<std::string>>;
  struct Case {
    std::vector<std::string> roles;
    Names expected;
  };
  const Case cases[] = {
      {{"Linhas"}, std::set<std::string>{"linha1", "eta"}},
      {{"Nenhum"}, std::set<std::string>{}},
      {{"Linhas", "Visualizador"}, std::nullopt},
      {{"Chefe"}, std::nullopt},  // a role with admin sees every project
      {{"Administrador"}, std::nullopt},
      {{"Fantasma", "Nenhum"}, std::set<std::string>{}},
  };
  for (const auto& c : cases) {
    UserView u = user(c.roles);
    EXPECT_EQ(m->projects_for(&u), c.expected) << c.roles[0];
  }
  UserView linhas = user({"Linhas"});
  EXPECT_TRUE(m->can_project(&linhas, "LINHA1"));
  EXPECT_FALSE(m->can_project(&linhas, "Linha2"));
  EXPECT_FALSE(m->can_project(&linhas, ""));
  UserView nenhum = user({"Nenhum"});
  EXPECT_FALSE(m->can_project(&nenhum, "ETA"));
  EXPECT_TRUE(m->can_project(nullptr, "qualquer"));
  // A zone that removes admin does not narrow the projects.
  UserView chefe = user({"Chefe"});
  chefe.zone_perms = PermSet{"read"};
  EXPECT_EQ(m->projects_for(&chefe), std::nullopt);
  EXPECT_EQ(m->projects_for(&ANONYMOUS_ADMIN), std::nullopt);
}

TEST_F(AuthAccess, RoleListsAndTags) {
  const RoleList supervisor{"Supervisor"};
  const RoleList operador_caps{"OPERADOR"};
  const RoleList empty;
  UserView op = user({"Operador"});
  UserView sup = user({"Supervisor"});
  EXPECT_TRUE(m->in_roles(&op, &operador_caps));
  EXPECT_TRUE(m->in_roles(&op, &empty));
  EXPECT_TRUE(m->in_roles(&op, nullptr));
  EXPECT_FALSE(m->in_roles(nullptr, &supervisor));
  EXPECT_TRUE(m->in_roles(nullptr, &empty));
  EXPECT_FALSE(m->in_roles(&op, &supervisor));
  UserView boss = user({"Chefe"});
  EXPECT_TRUE(m->in_roles(&boss, &supervisor));  // admin passes every list
  boss.zone_perms = PermSet{"read"};
  EXPECT_FALSE(m->in_roles(&boss, &supervisor));  // unless a zone removed it
  EXPECT_TRUE(m->in_roles(&SYSTEM_USER, &supervisor));

  // A reference tag without write roles whose target has them.
  const RoleList* chain[] = {nullptr, &supervisor};
  EXPECT_FALSE(m->tag_roles_ok(&op, chain));
  EXPECT_TRUE(m->tag_roles_ok(&sup, chain));
  EXPECT_TRUE(m->can_write_tag(&sup, chain));
  UserView viewer = user({"Visualizador"});
  const RoleList* plain[] = {nullptr};
  EXPECT_FALSE(m->can_write_tag(&viewer, plain));  // no write_tags
  EXPECT_FALSE(m->can_write_tag(nullptr, plain));
  EXPECT_TRUE(m->can_write_tag(&ANONYMOUS_ADMIN, chain));

  Json snap = Json::parse(R"({"path":"[default]Motor","kind":"reference","value":42,"quality":"Good",
                             "timestamp":1,"error":""})");
  const RoleList* read_chain[] = {&supervisor};
  EXPECT_EQ(m->tag_view(&sup, snap, read_chain), snap);
  Json masked = m->tag_view(&op, snap, read_chain);
  EXPECT_EQ(json::dump_compact(masked),
            R"({"path":"[default]Motor","kind":"reference","value":null,"quality":"Bad","timestamp":1,)"
            R"("error":"sem permissão de leitura","no_read":true})");
  EXPECT_FALSE(m->can_read_tag(&op, read_chain));
}

TEST_F(AuthAccess, AuthenticationOffOpensRoleListsAndProjects) {
  test::TempDir root;
  AuthManager off(root / "users.json", false, 8, std::nullopt, std::nullopt, std::nullopt, options());
  auto u = std::make_shared<User>();
  u->roles = {"Visualizador"};
  UserView v(u);
  const RoleList sup{"Supervisor"};
  const RoleList* chain[] = {&sup};
  EXPECT_TRUE(off.in_roles(&v, &sup));
  EXPECT_EQ(off.projects_for(&v), std::nullopt);
  EXPECT_TRUE(off.can_write_tag(&v, chain));
}

TEST_F(AuthAccess, ZonesLimitRolesPerStation) {
  m->create_user("oper", "Senha#123", "", std::vector<std::string>{"Operador"}, true, false);
  m->update_zones(Json::parse(R"([{"name":"Sala","addresses":["10.200.0.0/24"],"permissions":["read"]}])"),
                  Json::array(), *admin, "127.0.0.1");
  struct Case {
    const char* station;
    std::vector<std::string> perms;
    const char* zone;
  };
  const Case cases[] = {
      {"10.200.0.2", {"read"}, "Sala"},
      {"127.0.0.1", {"ack_alarms", "read", "reports", "write_notes", "write_tags"}, "Este computador"},
      {"192.168.1.1", {}, "Outros endereços"},
  };
  for (const auto& c : cases) {
    Session s = m->login("oper", "Senha#123", c.station);
    Json pub = m->public_(*m->user_for_token(s.token, c.station));
    EXPECT_EQ(pub["permissions"], Json(c.perms)) << c.station;
    EXPECT_EQ(pub["zone"], c.zone) << c.station;
    EXPECT_EQ(pub["station"], c.station) << c.station;
  }
  // No zones in force: no zone keys in the public view.
  m->update_zones(Json(), Json(), *admin);
  Session s = m->login("oper", "Senha#123", "10.200.0.2");
  Json pub = m->public_(*m->user_for_token(s.token, "10.200.0.2"));
  EXPECT_FALSE(pub.contains("zone"));
  EXPECT_FALSE(pub.contains("station"));
  EXPECT_EQ(logs->matching("zonas alteradas").back(), "INFO zonas alteradas por admin: (nenhuma)");
}

TEST_F(AuthAccess, ZoneUpdateNeverLocksOutTheOneWhoSaves) {
  const Json first = Json::parse(R"([{"name":"Sala","addresses":"192.168.0.0/24","permissions":["read","manage_users"]}])");
  m->update_zones(first, Json(), *admin, "192.168.0.7");
  const std::string file = dir.read("data/security.json");
  const Json before = m->zones_info();
  const Json refused = Json::parse(R"([{"name":"Sala","addresses":"192.168.0.0/24","permissions":["read"]}])");
  EXPECT_EQ(auth_error([&] { m->update_zones(refused, Json(), *admin, "192.168.0.7"); }),
            (std::pair<std::string, std::string>{
                "bad_value", "deste computador (192.168.0.7) você perderia a permissão Gerenciar usuários – "
                             "inclua-a na zona dele (ou salve pelo próprio computador do Server)"}));
  EXPECT_EQ(m->zones_info(), before);
  EXPECT_EQ(dir.read("data/security.json"), file);
  // From the server's own computer the same list is accepted, as it is from
  // anywhere while login is off (the anonymous administrator).
  m->update_zones(refused, Json(), *admin, "");
  EXPECT_EQ(m->zones_info()["zones"][0]["permissions"], Json::array({"read"}));
  m->update_zones(refused, Json::array(), ANONYMOUS_ADMIN, "192.168.0.7");
  EXPECT_EQ(logs->matching("zonas alteradas").back(), "INFO zonas alteradas por anonimo: Sala");
  Json info = m->zones_info();
  EXPECT_EQ(info["zone_other"], Json::array());
  EXPECT_EQ(info["other_name"], "Outros endereços");
  EXPECT_EQ(info["local_name"], "Este computador");
  // A bad list changes nothing.
  EXPECT_EQ(auth_error([&] { m->update_zones(Json::parse(R"([{"name":"A"}])"), Json(), *admin); }).first,
            "bad_value");
  EXPECT_EQ(m->zones_info()["zone_other"], Json::array());
}

}  // namespace
}  // namespace ox::auth
