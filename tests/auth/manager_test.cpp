// The users manager's files: first start, migrations of the roles file,
// the users file, the security file and the default administrator.
#include "tests/auth/fixture.hpp"

#include "orvantix/auth/passwords.hpp"

namespace ox::auth {
namespace {

using test::auth_error;

class AuthFiles : public test::AuthFixture {};

std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> k;
  for (const auto& [key, v] : o.items()) k.push_back(key);
  return k;
}

TEST_F(AuthFiles, FirstStartWritesTheDefaultRolesFileExactly) {
  auto m = make();
  // Digest and size of the file python's json.dumps(indent=2,
  // ensure_ascii=False) writes for the built-in roles.
  const std::string roles = dir.read("data/roles.json");
  EXPECT_EQ(roles.size(), 1481u);
  EXPECT_EQ(sha256_hex(roles), "f4d6c2d6ab8f83e9abebb04eae90db8e1038e5ded0b99ea9814806d24372835e");
  EXPECT_EQ(keys_of(json::parse(roles)),
            (std::vector<std::string>{"_perms", "Administrador", "Desenvolvedor", "Operador", "Supervisor",
                                      "Visualizador"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "data/users.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data/security.json"));
  EXPECT_TRUE(m->needs_setup());

  const std::string code = m->setup_code();
  auto announce = logs->matching("configuração inicial pendente");
  ASSERT_EQ(announce.size(), 1u);
  EXPECT_EQ(announce[0],
            "WARNING Nenhum usuário cadastrado: configuração inicial pendente. Abra a página do Server no próprio "
            "computador (localhost) ou, de outro computador, informe o código de configuração " + code);
  EXPECT_EQ(logs->lines().back(), "INFO 0 usuário(s) e 5 perfil(is) carregado(s)");
  // The roles file is private to the server's account.
  auto perms = std::filesystem::status(dir / "data/roles.json").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::others_read, std::filesystem::perms::none);
}

TEST_F(AuthFiles, DefaultAdministratorOnlyWithTheExactSwitchAndAPassword) {
  struct Case {
    const char* flag;
    const char* password;
    bool created;
  };
  const Case cases[] = {{"1", "Troca#123", true}, {"true", "Troca#123", false}, {"yes", "Troca#123", false},
                        {"1", "", false},         {"1", nullptr, false}};
  for (const auto& c : cases) {
    test::TempDir root;
    env.clear();
    env["ORVANTIX_DEFAULT_ADMIN"] = c.flag;
    if (c.password) env["ORVANTIX_DEFAULT_ADMIN_PASSWORD"] = c.password;
    logs->clear();
    AuthManager m(root / "data/users.json", /*enabled=*/false, 8, std::nullopt, std::nullopt, std::nullopt,
                  options());
    EXPECT_EQ(std::filesystem::exists(root / "data/users.json"), c.created) << c.flag;
    if (!c.created) {
      EXPECT_EQ(logs->matching("configuração inicial pendente").size(), 1u);
      continue;
    }
    Json users = json::parse(root.read("data/users.json"));
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0]["username"], "admin");
    EXPECT_EQ(users[0]["roles"], Json::array({"Administrador"}));
    EXPECT_EQ(users[0]["must_change_password"], true);
    EXPECT_TRUE(users[0]["last_login"].is_null());
    EXPECT_TRUE(verify_password("Troca#123", users[0]["password_hash"].get<std::string>()));
    EXPECT_TRUE(logs->matching("configuração inicial pendente").empty());
    auto created = logs->matching("criado admin");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].find("Troca#123"), std::string::npos);
    EXPECT_NE(created[0].find("(troca de senha obrigatória no 1º acesso)"), std::string::npos);
    EXPECT_EQ(logs->lines().back(), "INFO 1 usuário(s) e 5 perfil(is) carregado(s)");
  }
}

TEST_F(AuthFiles, RolesFileWithoutKnownPermissionsIsUpgradedOnce) {
  dir.write("data/roles.json", R"({
    "Turno": {"description": "T", "permissions": ["read", "logs", "fly"]},
    "Campo": {"permissions": ["write_tags"], "projects": [" P2", "p1", ""]},
    "Operador": {"description": "meu", "permissions": ["read"]},
    "Administrador": {"description": "Acesso total", "permissions": ["read"]},
    "_notes": {"permissions": ["admin"]},
    "Lista": ["read"]
  })");
  auto m = make();
  Json roles = read_json("data/roles.json");
  EXPECT_EQ(keys_of(roles), (std::vector<std::string>{"_perms", "Administrador", "Desenvolvedor", "Operador",
                                                      "Supervisor", "Visualizador", "Turno", "Campo"}));
  EXPECT_EQ(json::dump_compact(roles["Turno"]),
            R"({"description":"T","permissions":["audit","logs","read","reports","shelve_alarms"]})");
  EXPECT_EQ(json::dump_compact(roles["Campo"]),
            R"({"description":"","permissions":["ack_alarms","write_notes","write_tags"],"projects":["p1","P2"]})");
  EXPECT_EQ(roles["Operador"]["description"], "meu");
  EXPECT_EQ(roles["Operador"]["permissions"], Json::array({"read", "reports"}));
  EXPECT_EQ(roles["Administrador"]["permissions"].size(), 14u);
  EXPECT_EQ(roles["_perms"].size(), 14u);
  EXPECT_EQ(logs->matching("permissões novas").size(), 1u);
  EXPECT_EQ(logs->matching("permissões novas")[0],
            "INFO permissões novas aplicadas aos perfis: ack_alarms, audit, reports, shelve_alarms, write_notes");

  // The second start finds nothing new and writes nothing.
  const std::string before = dir.read("data/roles.json");
  const auto mtime = std::filesystem::last_write_time(dir / "data/roles.json");
  logs->clear();
  m.reset();
  m = make();
  EXPECT_EQ(dir.read("data/roles.json"), before);
  EXPECT_EQ(std::filesystem::last_write_time(dir / "data/roles.json"), mtime);
  EXPECT_TRUE(logs->matching("permissões novas").empty());
}

TEST_F(AuthFiles, PermissionsAFileAlreadyKnowsAreNotGranted) {
  // _perms predates only write_db: nobody but Administrador receives it, and
  // a role with write_tags keeps its own choice about ack_alarms.
  Json perms = ALL_PERMS.to_json();
  perms.erase(std::find(perms.begin(), perms.end(), Json("write_db")));
  Json file = {{"_perms", perms}, {"Campo", {{"permissions", {"write_tags"}}}}};
  dir.write("data/roles.json", file.dump());
  auto m = make();
  EXPECT_EQ(m->role("Campo")->permissions, (PermSet{"write_tags"}));
  EXPECT_FALSE(m->role("Desenvolvedor")->permissions.contains("write_db"));
  EXPECT_EQ(logs->matching("permissões novas")[0], "INFO permissões novas aplicadas aos perfis: write_db");
}

TEST_F(AuthFiles, UsersFileIsReadLeniently) {
  dir.write("data/users.json", R"([
    {"username": "Ana", "roles": ["Operador"], "theme": "dark", "password_changed": 5},
    {"username": "ana", "name": "Ana B", "roles": ["Supervisor"]},
    {"username": "bruno"}
  ])");
  auto m = make();
  auto ana = m->get_user("ANA");
  EXPECT_EQ(ana->name, "Ana B");
  EXPECT_EQ(ana->roles, std::vector<std::string>{"Supervisor"});
  EXPECT_EQ(ana->password_changed, clock);  // filled with the load time
  EXPECT_EQ(auth_error([&] { m->get_user(""); }), (std::pair<std::string, std::string>{"not_found", "usuário não encontrado: "}));
  EXPECT_EQ(auth_error([&] { m->get_user(" ana"); }).second, "usuário não encontrado:  ana");
  EXPECT_FALSE(m->needs_setup());
}

TEST_F(AuthFiles, BrokenUsersOrRolesFileStopsTheStart) {
  for (const char* users : {"{}", "[1]", "[{\"name\":\"x\"}]", "[{"}) {
    test::TempDir root;
    root.write("data/users.json", users);
    EXPECT_THROW(AuthManager(root / "data/users.json", true, 8, std::nullopt, std::nullopt, std::nullopt, options()),
                 std::exception)
        << users;
  }
  test::TempDir root;
  root.write("data/roles.json", "[]");
  EXPECT_THROW(AuthManager(root / "data/users.json", true, 8, std::nullopt, std::nullopt, std::nullopt, options()),
               std::exception);
  EXPECT_THROW(AuthManager(root / "x/users.json", true, 721, std::nullopt, std::nullopt, std::nullopt, options()),
               AuthError);
}

TEST_F(AuthFiles, SecurityFilePolicyAndZonesAreJudgedApart) {
  struct Case {
    const char* file;
    int policy_warnings;
    int zone_errors;
    std::int64_t min_length;
    double session_hours;
    std::size_t zones;
  };
  const Case cases[] = {
      {R"({"min_length":2,"zones":[{"name":"Sala","addresses":"192.168.10.0/24","permissions":["read"]}]})", 1, 0,
       6, 8, 1},
      {R"({"session_hours":12,"min_length":9})", 0, 0, 9, 12, 0},
      {R"({"min_length":8,"zones":[{"name":"x"}]})", 0, 1, 8, 8, 0},
      {R"({"min_length":)", 1, 1, 6, 8, 0},
      {R"([1,2])", 1, 1, 6, 8, 0},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    root.write("data/security.json", c.file);
    logs->clear();
    AuthManager m(root / "data/users.json", true, 8, std::nullopt, std::nullopt, std::nullopt, options());
    EXPECT_EQ(static_cast<int>(logs->matching("usando a política padrão").size()), c.policy_warnings) << c.file;
    EXPECT_EQ(static_cast<int>(logs->matching("zonas inválidas em data/security.json").size()), c.zone_errors)
        << c.file;
    EXPECT_EQ(m.policy().min_length, c.min_length) << c.file;
    EXPECT_EQ(m.session_s(), c.session_hours * 3600) << c.file;
    EXPECT_EQ(m.zone_state()->zones.size(), c.zones) << c.file;
  }
  test::TempDir root;
  root.write("data/security.json", R"({"min_length":2})");
  logs->clear();
  AuthManager m(root / "data/users.json", true, 8, std::nullopt, std::nullopt, std::nullopt, options());
  EXPECT_EQ(logs->matching("usando a política padrão")[0],
            "WARNING data/security.json inválido (min_length: entre 4 e 64): usando a política padrão");
}

// A zone list that cannot be read must not lift every restriction: only the
// server's own computer keeps its permissions until the zones are repaired,
// and saving the policy keeps the file's zones for that repair.
TEST_F(AuthFiles, InvalidZonesDenyEverythingOutsideTheServerAndSurviveAPolicySave) {
  const char* file =
      R"({"min_length":8,"zones":[{"name":"Sala","addresses":"192.168.10.0/33"}],"zone_other":["read"]})";
  dir.write("data/security.json", file);
  auto m = make_with_admin();
  auto errors = logs->matching("zonas inválidas");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("ERROR ", 0), 0u) << errors[0];

  auto remote = m->zone_for("192.168.10.5");
  EXPECT_EQ(remote.second, PermSet{});
  EXPECT_EQ(m->zone_for("127.0.0.1").second, std::nullopt);
  Session s = m->login("admin", kAdminPassword, "192.168.10.5");
  EXPECT_TRUE(m->perms(*m->user_for_token(s.token, "192.168.10.5")).empty());
  Session local = m->login("admin", kAdminPassword, "127.0.0.1");
  EXPECT_EQ(m->perms(*m->user_for_token(local.token, "127.0.0.1")), ALL_PERMS);

  m->update_policy(Json::parse(R"({"history":2})"), ANONYMOUS_ADMIN);
  Json saved = read_json("data/security.json");
  EXPECT_EQ(saved["history"], 2);
  EXPECT_EQ(saved["zones"], Json::parse(file)["zones"]);
  EXPECT_EQ(saved["zone_other"], Json::array({"read"}));

  // Replacing the zones repairs the file.
  m->update_zones(Json::array(), Json(), ANONYMOUS_ADMIN);
  saved = read_json("data/security.json");
  EXPECT_EQ(saved["zones"], Json::array());
  EXPECT_TRUE(saved["zone_other"].is_null());
  EXPECT_EQ(m->zone_for("192.168.10.5").second, std::nullopt);
}

TEST_F(AuthFiles, PolicyUpdateWritesTheWholeSecurityFile) {
  auto m = make_with_admin();
  auto admin = view(*m, "admin");
  m->update_policy(
      Json::parse(R"({"min_length":8,"require_upper":true,"require_digit":true,"require_symbol":true,"history":5})"),
      admin);
  const std::string text = dir.read("data/security.json");
  EXPECT_EQ(text.size(), 235u);
  EXPECT_EQ(sha256_hex(text), "5f80b6a3ac37e55aa3be0a3c2694b5a32a8ea42771422e27325434fe19ab023d");
  EXPECT_EQ(logs->matching("política de senha")[0], "INFO política de senha alterada por admin");
  EXPECT_EQ(m->password_rules(),
            "A senha precisa ter ao menos 8 caracteres, uma maiúscula, um número, um símbolo, diferente das últimas 5.");

  // A refused value changes neither the policy nor the file; a valid one
  // keeps the zones in the file.
  m->update_zones(Json::parse(R"([{"name":"Sala","addresses":"10.0.0.0/8","permissions":["read"]}])"), Json(),
                  admin);
  const std::string with_zone = dir.read("data/security.json");
  EXPECT_EQ(auth_error([&] { m->update_policy(Json::parse(R"({"lock_after":0})"), admin); }).second,
            "lock_after: entre 1 e 100");
  EXPECT_EQ(dir.read("data/security.json"), with_zone);
  EXPECT_EQ(m->policy().min_length, 8);
  m->update_policy(Json::parse(R"({"session_hours":1.5})"), admin);
  EXPECT_EQ(m->session_s(), 5400);
  EXPECT_EQ(read_json("data/security.json")["zones"][0]["name"], "Sala");
}

TEST_F(AuthFiles, PasswordRulesSentence) {
  auto m = make_with_admin();
  EXPECT_EQ(m->password_rules(), "A senha precisa ter ao menos 6 caracteres.");
  m->update_policy(Json::parse(R"({"require_digit":true,"history":0})"), ANONYMOUS_ADMIN);
  EXPECT_EQ(m->password_rules(), "A senha precisa ter ao menos 6 caracteres, um número.");
}

TEST_F(AuthFiles, SavingCreatesTheFolderAndKeepsUsersSortedWithoutFinalLineBreak) {
  auto m = std::make_unique<AuthManager>(dir / "novo/dados/users.json", true, 8, std::nullopt, std::nullopt,
                                         std::nullopt, options());
  m->create_user("carla", "Senha#123", "", std::vector<std::string>{"Administrador"}, true, false, nullptr);
  m->create_user("Bruno", "Senha#123", "", std::vector<std::string>{"Operador"}, true, true, nullptr);
  const std::string text = dir.read("novo/dados/users.json");
  EXPECT_NE(text.back(), '\n');
  Json users = json::parse(text);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]["username"], "Bruno");
  EXPECT_EQ(users[1]["username"], "carla");
  EXPECT_EQ(keys_of(users[0]).size(), 9u);
  EXPECT_FALSE(std::filesystem::exists(dir / "novo/dados/users.json.tmp"));
}

}  // namespace
}  // namespace ox::auth
