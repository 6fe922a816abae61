// The administration side of the security API: password policy and network
// zones, command confirmation, and the roles and users routes, each with the
// audit text it leaves (or does not leave).
#include "tests/api/auth/fixture.hpp"

namespace ox::api::testing_auth {
namespace {

class AuthAdminTest : public AuthApiTest {
 protected:
  void SetUp() override {
    AuthApiTest::SetUp();
    add_user("admin", {"Administrador"}, false, "Chefe");
    admin = token_for("admin");
  }
  Reply admin_call(const std::string& method, const std::string& target, const Json& body = Json()) {
    return as(admin, method, target, body);
  }
  std::string admin;
};

// ------------------------------------------------------------------ policy

TEST_F(AuthAdminTest, PolicyIsReadableByAnyUser) {
  add_user("vis", {"Visualizador"});
  Reply r = as(token_for("vis"), "GET", "/api/auth/policy");
  ASSERT_EQ(r.status, 200);
  Json expected = auth::POLICY_DEFAULTS.to_json();
  expected["rules"] = "A senha precisa ter ao menos 6 caracteres.";
  EXPECT_EQ(r.body, expected);
}

TEST_F(AuthAdminTest, PolicyChangesAreDescribedOnlyWhenSomethingChanged) {
  struct Case {
    Json body;
    int status;
    const char* detail;  // "" for no event
  };
  for (const Case& c : std::vector<Case>{
           {Json{{"min_length", 8}, {"require_digit", true}},
            200,
            "Política de senha alterada · min_length: 6 → 8 · require_digit: False → True"},
           {Json{{"min_length", 8}, {"require_digit", true}}, 200, ""},
           {Json::object(), 200, ""},
           {Json{{"session_hours", 12}}, 200, "Política de senha alterada · session_hours: 8.0 → 12.0"},
           {Json{{"session_hours", 12.5}, {"history", 3}},
            200,
            "Política de senha alterada · history: 0 → 3 · session_hours: 12.0 → 12.5"},
           {Json{{"min_length", 3}}, 400, ""},
       }) {
    const auto before = events_of("users").size();
    const Json policy_before = auth->policy().to_json();
    Reply r = admin_call("PUT", "/api/auth/policy", c.body);
    ASSERT_EQ(r.status, c.status) << c.body.dump() << r.body.dump();
    Json ev = events_of("users");
    if (*c.detail) {
      ASSERT_EQ(ev.size(), before + 1) << c.body.dump();
      EXPECT_EQ(ev.back()["detail"], c.detail);
      EXPECT_EQ(ev.back()["target"], "Política de senha");
      EXPECT_EQ(ev.back()["user"], "admin");
    } else {
      EXPECT_EQ(ev.size(), before) << c.body.dump();
    }
    if (c.status == 200) {
      EXPECT_EQ(r.body["rules"], auth->password_rules());
    } else {
      EXPECT_EQ(r.code(), "bad_value");
      EXPECT_EQ(auth->policy().to_json(), policy_before);
    }
  }
  EXPECT_EQ(auth->password_rules(), "A senha precisa ter ao menos 8 caracteres, um número, diferente das últimas 3.");
}

// ------------------------------------------------------------------ zones

TEST_F(AuthAdminTest, ZoneAnswersNameTheCallersZone) {
  const std::string lan_admin = token_for("admin", kLan);
  Reply r = admin_call("GET", "/api/auth/zones");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["my_zone"], "Este computador");
  EXPECT_EQ(r.body["my_station"], "127.0.0.1");
  EXPECT_EQ(r.body["enabled"], true);
  EXPECT_EQ(r.body["zones"], Json::array());
  EXPECT_EQ(r.body["zone_other"], nullptr);
  EXPECT_EQ(r.body["other_name"], "Outros endereços");
  EXPECT_EQ(r.body["local_name"], "Este computador");
  EXPECT_EQ(as(lan_admin, "GET", "/api/auth/zones", Json(), kLan).body["my_zone"], "Outros endereços");
}

TEST_F(AuthAdminTest, ZoneChangesAreRecordedWithEveryZoneName) {
  const Json fabrica{{"name", "Fabrica"}, {"addresses", Json::array({"10.0.0.0/24"})}, {"permissions", {"read"}}};
  const Json sala{{"name", "Sala"}, {"addresses", "192.168.1.10-192.168.1.20"}, {"permissions", {"read"}}};
  struct Case {
    Json body;
    const char* detail;  // "" for no event
  };
  for (const Case& c : std::vector<Case>{
           {Json{{"zones", {fabrica, sala}}, {"zone_other", {"read"}}}, "Zonas alteradas · Fabrica, Sala"},
           {Json{{"zones", {fabrica, sala}}, {"zone_other", {"read"}}}, ""},
           // Leaving zone_other out lifts the limit on other addresses.
           {Json{{"zones", {fabrica, sala}}}, "Zonas alteradas · Fabrica, Sala"},
           {Json{{"zones", {fabrica}}}, "Zonas alteradas · Fabrica"},
           {Json::object(), "Zonas alteradas · nenhuma"},
           {Json::object(), ""},
       }) {
    const auto before = events_of("users").size();
    Reply r = admin_call("PUT", "/api/auth/zones", c.body);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["my_zone"], "Este computador");
    EXPECT_EQ(r.body["zone_other"], c.body.contains("zone_other") ? c.body["zone_other"] : Json(nullptr));
    Json ev = events_of("users");
    if (*c.detail) {
      ASSERT_EQ(ev.size(), before + 1) << c.body.dump();
      EXPECT_EQ(ev.back()["detail"], c.detail);
      EXPECT_EQ(ev.back()["target"], "Zonas");
    } else {
      EXPECT_EQ(ev.size(), before) << c.body.dump();
    }
  }
}

TEST_F(AuthAdminTest, AZoneChangeThatLocksTheAdministratorOutIsRefused) {
  const std::string lan_admin = token_for("admin", kLan);
  const Json body{{"zones", {{{"name", "Fabrica"}, {"addresses", "10.0.0.0/24"}, {"permissions", {"read"}}}}}};
  Reply r = as(lan_admin, "PUT", "/api/auth/zones", body, kLan);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "bad_value");
  EXPECT_EQ(r.message(),
            "deste computador (10.0.0.7) você perderia a permissão Gerenciar usuários – inclua-a na zona dele (ou "
            "salve pelo próprio computador do Server)");
  EXPECT_EQ(auth->zones_info()["zones"], Json::array());
  EXPECT_TRUE(events_of("users").empty());

  r = admin_call("PUT", "/api/auth/zones", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(events_of("users").size(), 1u);
}

TEST_F(AuthAdminTest, BadZonesAreRefusedWithTheServiceMessage) {
  Reply r = admin_call("PUT", "/api/auth/zones",
                       Json{{"zones", {{{"name", "Fabrica"}, {"addresses", "não é endereço"}, {"permissions", {}}}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.code(), "bad_value");
  EXPECT_FALSE(r.message().empty());
  EXPECT_TRUE(events_of("users").empty());
}

// ------------------------------------------------------------------ command confirmation

TEST_F(AuthAdminTest, CommandConfirmationDecisions) {
  add_user("oper", {"Operador"});
  add_user("sup", {"Supervisor"});
  add_user("vis", {"Visualizador"});
  const std::string oper = token_for("oper");
  struct Case {
    Json body;
    int status;
    const char* message;  // error message, or "" on success
    const char* kind;     // event kind, or "" for none
    const char* detail;
    const char* by;
  };
  const Json place{{"text", "  Abrir válvula "}, {"screen", "S1"}};
  auto with = [&](Json b) {
    for (auto& [k, v] : place.items()) b[k] = v;
    return b;
  };
  for (const Case& c : std::vector<Case>{
           {Json{{"mode", "Password"}, {"password", kPw}}, 400, "modo de confirmação inválido", "", "", ""},
           {with(Json{{"mode", "password"}, {"password", "errada"}}), 403, "senha errada", "write_denied",
            "senha errada · Abrir válvula · Screen S1", ""},
           {with(Json{{"mode", "password"}, {"password", kPw}, {"reason", " falha "}}), 200, "", "command",
            "Motivo: falha · Abrir válvula · Screen S1 · senha confirmada", ""},
           {Json{{"mode", "password"}, {"password", kPw}, {"reason", "   "}}, 200, "", "command", "senha confirmada", ""},
           {Json{{"mode", "authorize"}, {"password", kPw}, {"username", "  "}}, 400, "informe quem autoriza", "", "", ""},
           {Json{{"mode", "authorize"}, {"password", "errada"}, {"username", " Sup "}}, 403,
            "usuário ou senha de quem autoriza inválidos", "write_denied",
            "usuário ou senha de quem autoriza inválidos", "Sup"},
           {Json{{"mode", "authorize"}, {"password", ""}, {"username", "sup"}}, 403,
            "usuário ou senha de quem autoriza inválidos", "write_denied",
            "usuário ou senha de quem autoriza inválidos", "sup"},
           {Json{{"mode", "authorize"}, {"password", kPw}, {"username", "nobody"}}, 403,
            "usuário ou senha de quem autoriza inválidos", "write_denied",
            "usuário ou senha de quem autoriza inválidos", "nobody"},
           {Json{{"mode", "authorize"}, {"password", kPw}, {"username", "OPER"}}, 403,
            "a autorização precisa ser de outro usuário", "write_denied", "a autorização precisa ser de outro usuário",
            "oper"},
           {with(Json{{"mode", "authorize"}, {"password", kPw}, {"username", "vis"}}), 403,
            "vis não tem permissão de escrever em tags", "write_denied",
            "vis não tem permissão de escrever em tags · Abrir válvula · Screen S1", "vis"},
           {Json{{"mode", "authorize"}, {"password", kPw}, {"username", "vis"}, {"roles", {"visualizador"}}}, 200, "",
            "command", "", "vis"},
           {Json{{"mode", "authorize"}, {"password", kPw}, {"username", "sup"}, {"roles", {"Administrador", "Operador"}}},
            403, "sup não está nos perfis que autorizam (Administrador, Operador)", "write_denied",
            "sup não está nos perfis que autorizam (Administrador, Operador)", "sup"},
           {Json{{"mode", "authorize"}, {"password", kPw}, {"username", "admin"}, {"roles", {"Operador"}}}, 200, "",
            "command", "", "admin"},
           {with(Json{{"mode", "authorize"}, {"password", kPw}, {"username", "sup"}, {"reason", "troca"}}), 200, "",
            "command", "Motivo: troca · Abrir válvula · Screen S1", "sup"},
       }) {
    const auto before = events().size();
    Reply r = as(oper, "POST", "/api/auth/authorize", c.body);
    ASSERT_EQ(r.status, c.status) << c.body.dump() << r.body.dump();
    if (c.status == 200) {
      EXPECT_EQ(r.body, (Json{{"ok", true}, {"by", c.by}}));
    } else {
      EXPECT_EQ(r.message(), c.message);
      EXPECT_EQ(r.code(), c.status == 403 ? "not_authorized" : "bad_value");
    }
    Json ev = events();
    if (!*c.kind) {
      EXPECT_EQ(ev.size(), before) << c.body.dump();
      continue;
    }
    ASSERT_EQ(ev.size(), before + 1) << c.body.dump();
    EXPECT_EQ(ev.back()["kind"], c.kind);
    EXPECT_EQ(ev.back()["detail"], c.detail);
    EXPECT_EQ(ev.back()["by"], c.by);
    EXPECT_EQ(ev.back()["user"], "oper");
  }
}

TEST_F(AuthAdminTest, ConfirmationKeepsTheChangeFieldsCut) {
  add_user("oper", {"Operador"});
  const std::string text = std::string(10, ' ') + std::string(400, 'a');
  Reply r = as(token_for("oper"), "POST", "/api/auth/authorize",
               Json{{"mode", "password"},
                    {"password", kPw},
                    {"target", std::string(600, 't')},
                    {"before", 1},
                    {"after", {{"a", 2}}},
                    {"text", text}});
  ASSERT_EQ(r.status, 200);
  Json ev = events_of("command");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["target"], std::string(500, 't'));
  EXPECT_EQ(ev[0]["before"], 1);
  EXPECT_EQ(ev[0]["after"], (Json{{"a", 2}}));
  EXPECT_EQ(ev[0]["detail"], std::string(300, 'a') + " · senha confirmada");
}

TEST_F(AuthAdminTest, WrongConfirmationsLockTheAccountLikeLogins) {
  add_user("oper", {"Operador"});
  const std::string t = token_for("oper");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(as(t, "POST", "/api/auth/authorize", Json{{"mode", "password"}, {"password", "x"}}).message(),
              "senha errada");
  Reply r = as(t, "POST", "/api/auth/authorize", Json{{"mode", "password"}, {"password", kPw}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.code(), "not_authorized");
  EXPECT_EQ(r.message().rfind("muitas tentativas; tente novamente em ", 0), 0u);
  EXPECT_EQ(events_of("write_denied").back()["detail"], r.message());
  EXPECT_EQ(call("POST", "/api/auth/login", Json{{"username", "oper"}, {"password", kPw}}).status, 429);
}

TEST_F(AuthAdminTest, SecondUserIsJudgedThroughTheZoneOfTheStation) {
  add_user("oper", {"Operador"});
  add_user("sup", {"Supervisor"});
  auth->update_zones(Json::array({{{"name", "Campo"}, {"addresses", "10.0.0.0/24"}, {"permissions", {"read"}}}}),
                     nullptr, auth::ANONYMOUS_ADMIN);
  const std::string field = token_for("oper", kLan);
  struct Case {
    std::string peer;
    Json roles;
    int status;
  };
  for (const Case& c : std::vector<Case>{{kLan, Json::array(), 403},
                                         {kLan, Json::array({"Supervisor"}), 403},
                                         {"127.0.0.1", Json::array(), 200},
                                         {"127.0.0.1", Json::array({"Supervisor"}), 200}}) {
    Reply r = as(field, "POST", "/api/auth/authorize",
                 Json{{"mode", "authorize"}, {"password", kPw}, {"username", "sup"}, {"roles", c.roles}}, c.peer);
    EXPECT_EQ(r.status, c.status) << c.peer << " " << c.roles.dump();
    if (c.status == 403) {
      EXPECT_EQ(r.message(), "sup não tem permissão de escrever em tags");
      EXPECT_EQ(events().back()["kind"], "write_denied");
    }
  }
}

TEST_F(AuthAdminTest, WithLoginOffConfirmationChecksNothing) {
  build(false);
  Reply r = call("POST", "/api/auth/authorize", Json{{"mode", "password"}, {"password", "qualquer"}});
  EXPECT_EQ(r.body, (Json{{"ok", true}, {"by", ""}}));
  EXPECT_EQ(events_of("command").back()["detail"], "senha confirmada");
  r = call("POST", "/api/auth/authorize", Json{{"mode", "authorize"}, {"password", ""}, {"username", " fulano "}});
  EXPECT_EQ(r.body, (Json{{"ok", true}, {"by", "fulano"}}));
  EXPECT_EQ(events_of("command").back()["by"], "fulano");
}

// ------------------------------------------------------------------ roles

TEST_F(AuthAdminTest, RoleCreationAnswers201AndRecordsThePermissionsAsSent) {
  Reply r = admin_call("POST", "/api/roles",
                       Json{{"name", "Campo"}, {"description", "Turno"}, {"permissions", {"write_tags"}}});
  ASSERT_EQ(r.status, 201) << r.body.dump();
  EXPECT_EQ(r.body["name"], "Campo");
  EXPECT_EQ(r.body["permissions"], Json::array({"read", "write_tags"}));
  Json ev = events_of("users");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["target"], "Campo");
  EXPECT_EQ(ev[0]["detail"], "Perfil Campo criado · permissões: Escrever em tags");

  r = admin_call("POST", "/api/roles", Json{{"name", "campo"}, {"permissions", {"read"}}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.code(), "conflict");
  EXPECT_EQ(r.message(), "já existe o perfil campo");
  EXPECT_EQ(events_of("users").size(), 1u);
}

TEST_F(AuthAdminTest, RoleChangesAreDescribedFromTheStateBefore) {
  struct Case {
    Json projects;  // of the role before the change; null: every project
    std::string path;
    Json body;
    int status;
    std::string detail;  // "" for no event
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {Json::array({"P1", "P2"}), "R", Json::object(), 200, "Perfil R alterado"},
           {nullptr, "R", Json{{"permissions", {"write_tags", "read"}}}, 200, "Perfil R alterado"},
           {nullptr, "R", Json{{"permissions", {"read", "ack_alarms"}}}, 200,
            "Perfil R alterado · permissões ganhas: Reconhecer alarmes · permissões tiradas: Escrever em tags"},
           {Json::array({"P1", "P2"}), "R", Json{{"all_projects", true}, {"projects", {"X"}}}, 200,
            "Perfil R alterado · projetos: todos"},
           {nullptr, "R", Json{{"all_projects", true}}, 200, "Perfil R alterado"},
           {nullptr, "R", Json{{"projects", Json::array()}}, 200, "Perfil R alterado · projetos: nenhum"},
           {Json::array({"P1", "P2"}), "R", Json{{"projects", {"P2", "P1"}}}, 200,
            "Perfil R alterado · projetos: P2, P1"},
           {nullptr, "R", Json{{"description", "Turno"}}, 200, "Perfil R alterado"},
           {nullptr, "R", Json{{"description", "Outro"}}, 200, "Perfil R alterado · descrição alterada"},
           {nullptr, "r", Json{{"name", "Novo nome"}}, 200, "Perfil r alterado · nome R → Novo nome"},
           {nullptr, "Nada", Json{{"description", "x"}}, 404, ""},
           {nullptr, "R", Json{{"permissions", Json::array()}}, 400, ""},
       }) {
    // A fresh role per case, named by the case's number.
    const std::string name = "R" + std::to_string(++n);
    auth->create_role(name, "Turno", {"read", "write_tags"}, auth::ANONYMOUS_ADMIN, c.projects);
    std::string path = c.path == "R" ? name : c.path == "r" ? "r" + std::to_string(n) : c.path;
    std::string expected = c.detail;
    for (std::string from : {std::string("Perfil R "), std::string("Perfil r "), std::string("nome R ")}) {
      if (auto at = expected.find(from); at != std::string::npos)
        expected.replace(at, from.size(), from.substr(0, from.size() - 1) + std::to_string(n) + " ");
    }
    const auto before = events_of("users").size();
    Reply r = admin_call("PUT", "/api/roles/" + path, c.body);
    ASSERT_EQ(r.status, c.status) << c.body.dump() << r.body.dump();
    Json ev = events_of("users");
    if (expected.empty()) {
      EXPECT_EQ(ev.size(), before) << c.body.dump();
      continue;
    }
    ASSERT_EQ(ev.size(), before + 1) << c.body.dump();
    EXPECT_EQ(ev.back()["detail"], expected);
    EXPECT_EQ(ev.back()["target"], path);
  }
}

TEST_F(AuthAdminTest, RoleDeletionRecordsTheNameAsTyped) {
  auth->create_role("Campo", "", {"read"}, auth::ANONYMOUS_ADMIN, nullptr);
  Reply r = admin_call("DELETE", "/api/roles/campo");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (Json{{"ok", true}}));
  EXPECT_EQ(events_of("users").back()["detail"], "Perfil campo excluído");
  EXPECT_EQ(events_of("users").back()["target"], "campo");

  r = admin_call("DELETE", "/api/roles/Operador");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.message(), "perfis padrão não podem ser excluídos");
  EXPECT_EQ(events_of("users").size(), 1u);
  EXPECT_EQ(admin_call("GET", "/api/roles").body, auth->list_roles());
}

// ------------------------------------------------------------------ users

TEST_F(AuthAdminTest, UserCreationAnswersThePublicView) {
  Reply r = admin_call("POST", "/api/users",
                       Json{{"username", "joao"}, {"password", kPw}, {"roles", {"operador", "Supervisor"}}});
  ASSERT_EQ(r.status, 201) << r.body.dump();
  EXPECT_EQ(r.body, auth->public_(auth::UserView(auth->get_user("joao"))));
  EXPECT_EQ(r.body.dump().find("hash"), std::string::npos);
  EXPECT_EQ(r.body["must_change_password"], true);
  Json ev = events_of("users");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["target"], "joao");
  EXPECT_EQ(ev[0]["detail"], "Usuário joao criado · perfis: operador, Supervisor");

  struct Case {
    Json body;
    int status;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {Json{{"username", "joao"}, {"password", kPw}, {"roles", {"Operador"}}}, 409, "usuário já existe: joao"},
           {Json{{"username", "maria"}, {"password", kPw}, {"roles", {"Chefe"}}}, 400, "perfil inválido: Chefe"},
           {Json{{"username", "maria"}, {"password", kPw}, {"roles", Json::array()}}, 400,
            "escolha ao menos um perfil"},
           {Json{{"username", "x"}, {"password", kPw}, {"roles", {"Operador"}}}, 400,
            "usuário inválido (3 a 32 caracteres: letras, números, _ . -)"},
       }) {
    Reply bad = admin_call("POST", "/api/users", c.body);
    EXPECT_EQ(bad.status, c.status) << c.body.dump();
    EXPECT_EQ(bad.message(), c.message);
  }
  EXPECT_EQ(events_of("users").size(), 1u);
  EXPECT_EQ(admin_call("GET", "/api/users").body, auth->list_users());
}

TEST_F(AuthAdminTest, UserChangesAreDescribedFromTheStateBefore) {
  struct Case {
    std::string path;  // "U" stands for the case's user, "u" for it in capitals
    Json body;
    int status;
    std::string detail;  // with "U" for the path as typed; "" for no event
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {"U", Json::object(), 200, "Usuário U alterado"},
           {"U", Json{{"roles", {"Operador"}}}, 200, "Usuário U alterado"},
           {"U", Json{{"roles", {"operador"}}}, 200, "Usuário U alterado · perfis Operador → operador"},
           {"U", Json{{"roles", {"Supervisor", "Operador"}}}, 200,
            "Usuário U alterado · perfis Operador → Supervisor, Operador"},
           {"U", Json{{"enabled", false}}, 200, "Usuário U alterado · desativado"},
           {"U", Json{{"enabled", true}}, 200, "Usuário U alterado"},
           {"U", Json{{"name", "João"}}, 200, "Usuário U alterado · nome — → João"},
           {"U", Json{{"password", "Nova#5678"}}, 200, "Usuário U alterado · senha trocada"},
           {"U", Json{{"password", ""}}, 200, "Usuário U alterado"},
           {"U", Json{{"must_change_password", false}}, 200, "Usuário U alterado"},
           {"U", Json{{"must_change_password", true}}, 200,
            "Usuário U alterado · deve trocar a senha no próximo login"},
           {"u", Json{{"password", "Nova#5678"}, {"must_change_password", true}, {"enabled", true}}, 200,
            "Usuário U alterado · senha trocada · deve trocar a senha no próximo login"},
           {"U", Json{{"roles", {"Chefe"}}}, 400, ""},
           {"U", Json{{"password", "abc"}}, 400, ""},
           {"ninguem", Json{{"name", "x"}}, 404, ""},
       }) {
    const std::string name = "user" + std::to_string(++n);
    add_user(name, {"Operador"});
    std::string path = c.path == "U" ? name : c.path == "u" ? "USER" + std::to_string(n) : c.path;
    std::string expected = c.detail;
    if (auto at = expected.find("Usuário U "); at != std::string::npos) expected.replace(at + 9, 1, path);
    const auto before = events_of("users").size();
    Reply r = admin_call("PUT", "/api/users/" + path, c.body);
    ASSERT_EQ(r.status, c.status) << c.body.dump() << r.body.dump();
    Json ev = events_of("users");
    if (expected.empty()) {
      EXPECT_EQ(ev.size(), before) << c.body.dump();
      continue;
    }
    EXPECT_EQ(r.body, auth->public_(auth::UserView(auth->get_user(name))));
    ASSERT_EQ(ev.size(), before + 1) << c.body.dump();
    EXPECT_EQ(ev.back()["detail"], expected);
    EXPECT_EQ(ev.back()["target"], path);
    EXPECT_EQ(ev.back()["user"], "admin");
  }
}

TEST_F(AuthAdminTest, RefusedChangesOfOnesOwnAccountRecordNothing) {
  Reply r = admin_call("PUT", "/api/users/admin", Json{{"enabled", false}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.message(), "você não pode desativar o próprio usuário");
  r = admin_call("DELETE", "/api/users/admin");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.message(), "você não pode excluir o próprio usuário");
  EXPECT_TRUE(events_of("users").empty());
}

TEST_F(AuthAdminTest, UnlockRecordsOnlyAnAccountThatWasLocked) {
  add_user("ana", {"Operador"});
  Reply r = admin_call("POST", "/api/users/ANA/unlock");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(events_of("users").empty());

  for (int i = 0; i < 5; ++i)
    call("POST", "/api/auth/login", Json{{"username", "ana"}, {"password", "errada"}});
  ASSERT_FALSE(auth->public_(auth::UserView(auth->get_user("ana")))["locked_until"].is_null());
  r = admin_call("POST", "/api/users/ANA/unlock");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["locked_until"], nullptr);
  Json ev = events_of("users");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["target"], "ana");
  EXPECT_EQ(ev[0]["detail"], "Usuário ana desbloqueado (senhas erradas)");
  EXPECT_EQ(call("POST", "/api/auth/login", Json{{"username", "ana"}, {"password", kPw}}).status, 200);

  r = admin_call("POST", "/api/users/ninguem/unlock");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.message(), "usuário não encontrado: ninguem");
}

TEST_F(AuthAdminTest, UserDeletionRecordsTheNameAsTypedAndEndsItsSessions) {
  add_user("ana", {"Operador"});
  const std::string t = token_for("ana");
  Reply r = admin_call("DELETE", "/api/users/ANA");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (Json{{"ok", true}}));
  EXPECT_FALSE(auth->user_for_token(t, "127.0.0.1"));
  EXPECT_EQ(events_of("users").back()["detail"], "Usuário ANA excluído");
  EXPECT_EQ(events_of("users").back()["target"], "ANA");
  EXPECT_EQ(admin_call("DELETE", "/api/users/ana").status, 404);
}

TEST_F(AuthAdminTest, DevelopersCannotGrantWhatTheyDoNotHold) {
  add_user("dev", {"Desenvolvedor"});
  const std::string dev = token_for("dev");
  Reply r = as(dev, "POST", "/api/users", Json{{"username", "novo"}, {"password", kPw}, {"roles", {"Administrador"}}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.code(), "forbidden");
  r = as(dev, "POST", "/api/roles", Json{{"name", "Tudo"}, {"permissions", {"admin"}}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.code(), "forbidden");
  EXPECT_TRUE(events_of("users").empty());
}

}  // namespace
}  // namespace ox::api::testing_auth
