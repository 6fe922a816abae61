// Login, lock-out, password expiry, network login and password changes.
#include "tests/auth/fixture.hpp"

#include <functional>
#include <optional>
#include <utility>

#include "orvantix/auth/internal.hpp"
#include "orvantix/auth/passwords.hpp"

namespace ox::auth {
namespace {

using test::auth_error;
using Err = std::pair<std::string, std::string>;

class AuthLogin : public test::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    m = make_with_admin();
    m->create_user("maria", "Maria#123", "Maria", std::vector<std::string>{"Operador"}, true, false, nullptr);
    logs->clear();
  }
  Err login_error(std::string_view user, std::string_view pw) {
    return auth_error([&] { m->login(user, pw); });
  }
  std::unique_ptr<AuthManager> m;
};

TEST_F(AuthLogin, LockOutMessageCountsTheWindowDown) {
  struct Case {
    int lock_minutes;
    double after_first;  // seconds from the first failure to the locked attempt
    const char* message;
  };
  const Case cases[] = {
      {1, 10.5, "muitas tentativas; tente novamente em 50 s"},
      {10, 10, "muitas tentativas; tente novamente em 10 min"},
      {10, 481, "muitas tentativas; tente novamente em 3 min"},   // 120 s left
      {10, 482, "muitas tentativas; tente novamente em 119 s"},   // 119 s left
  };
  for (const auto& c : cases) {
    m->update_policy(Json{{"lock_minutes", c.lock_minutes}}, ANONYMOUS_ADMIN);
    m->unlock("maria");
    const double start = clock;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login_error("maria", "errada").first, "invalid");
    clock = start + c.after_first;
    EXPECT_EQ(login_error("maria", "Maria#123"), (Err{"locked", c.message})) << c.after_first;
    EXPECT_DOUBLE_EQ(m->locked_until("maria"), start + c.lock_minutes * 60);
    clock = start + 100000;
  }
}

TEST_F(AuthLogin, LockEndsAfterTheWindowAndByUnlock) {
  const double start = clock;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(login_error(" MARIA ", "errada"), (Err{"invalid", "usuário ou senha inválidos"}));
    clock += 1;
  }
  // The typed name is logged as typed; all spellings share one count.
  EXPECT_EQ(logs->matching("falha de login").size(), 5u);
  EXPECT_EQ(logs->matching("falha de login")[0], "WARNING falha de login:  MARIA ");
  EXPECT_EQ(login_error("maria", "Maria#123").first, "locked");
  EXPECT_NE(m->public_(view(*m, "maria"))["locked_until"], nullptr);

  // When the oldest failure leaves the window, one more attempt is allowed.
  clock = start + 60;
  EXPECT_EQ(m->locked_until("maria"), 0);
  EXPECT_EQ(login_error("maria", "errada").first, "invalid");
  clock = start + 60.5;  // four failures still count, with the new one five
  EXPECT_EQ(login_error("maria", "Maria#123").first, "locked");

  EXPECT_FALSE(m->unlock("ninguem"));
  EXPECT_TRUE(m->unlock("Maria"));
  EXPECT_EQ(m->login("maria", "Maria#123").username, "maria");
  EXPECT_TRUE(m->public_(view(*m, "maria"))["locked_until"].is_null());
}

TEST_F(AuthLogin, SuccessClearsTheFailuresAndUnknownNamesAreLockedToo) {
  for (int i = 0; i < 4; ++i) login_error("maria", "errada");
  m->login("maria", "Maria#123");
  for (int i = 0; i < 4; ++i) login_error("maria", "errada");
  EXPECT_EQ(m->login("maria", "Maria#123").username, "maria");

  for (int i = 0; i < 5; ++i) EXPECT_EQ(login_error("fantasma", "x"), (Err{"invalid", "usuário ou senha inválidos"}));
  EXPECT_EQ(login_error("fantasma", "x").first, "locked");
}

TEST_F(AuthLogin, DisabledUserGetsTheWrongPasswordAnswer) {
  m->update_user("maria", view(*m, "admin"), std::nullopt, std::nullopt, false);
  EXPECT_EQ(login_error("maria", "Maria#123"), (Err{"invalid", "usuário ou senha inválidos"}));
  EXPECT_EQ(logs->matching("falha de login").size(), 1u);
}

TEST_F(AuthLogin, SessionOfALogin) {
  const double t = clock;
  Session s = m->login("MARIA", "Maria#123");
  EXPECT_EQ(s.token.size(), 43u);
  EXPECT_EQ(s.username, "maria");
  EXPECT_EQ(s.created, t);
  EXPECT_EQ(s.expires - s.created, m->session_s());
  EXPECT_EQ(s.station, "");
  EXPECT_EQ(m->login("maria", "Maria#123", "::ffff:10.1.2.3").station, "10.1.2.3");
  auto last = m->get_user("maria")->last_login;
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, detail::local_iso_seconds(t));
  EXPECT_EQ(logs->matching("login: ").back(), "INFO login: maria");
  EXPECT_EQ(read_json("data/users.json")[1]["last_login"], *last);
  for (const auto& l : logs->lines()) EXPECT_EQ(l.find(s.token), std::string::npos);
}

TEST_F(AuthLogin, AccountDeletedOrDisabledDuringItsLoginGetsTheWrongPasswordAnswer) {
  struct Change {
    const char* what;
    void (*apply)(AuthManager&);
  };
  const Change changes[] = {
      {"deleted", [](AuthManager& a) { a.delete_user("maria", UserView(a.get_user("admin"))); }},
      {"disabled",
       [](AuthManager& a) { a.update_user("maria", UserView(a.get_user("admin")), std::nullopt, std::nullopt, false); }},
  };
  for (const auto& c : changes) {
    // The change lands at the n-th reading of the clock inside the login,
    // for every n until the login ends before it.
    for (int step = 1;; ++step) {
      test::TempDir root;
      int reads = -1;  // not counting yet
      std::function<void()> change;
      auto o = options();
      o.clock = [&] {
        if (reads >= 0 && ++reads == step && change) std::exchange(change, nullptr)();
        return clock;
      };
      AuthManager a(root / "users.json", true, 8, std::nullopt, std::nullopt, std::nullopt, o);
      a.create_user("admin", kAdminPassword, "Administrador", std::vector<std::string>{"Administrador"}, true, false,
                    nullptr);
      a.create_user("maria", "Maria#123", "Maria", std::vector<std::string>{"Operador"}, true, false, nullptr);
      change = [&] { c.apply(a); };
      reads = 0;
      std::optional<Session> s;
      Err refused;
      try {
        s = a.login("maria", "Maria#123");
      } catch (const AuthError& e) {
        refused = {e.code(), e.message()};
      }
      if (change) {
        // The login ended before the change: it succeeded, and the change
        // still ends its session.
        ASSERT_TRUE(s) << c.what << " " << step;
        change();
        EXPECT_FALSE(a.user_for_token(s->token, "")) << c.what;
        break;
      }
      EXPECT_EQ(refused, (Err{"invalid", "usuário ou senha inválidos"})) << c.what << " at clock read " << step;
      EXPECT_FALSE(s) << c.what << " at clock read " << step;
      ASSERT_LT(step, 100) << c.what;
    }
  }
}

TEST_F(AuthLogin, LoginBeforeTheFirstAdministratorExists) {
  test::TempDir root;
  AuthManager empty(root / "users.json", true, 8, std::nullopt, std::nullopt, std::nullopt, options());
  EXPECT_EQ(auth_error([&] { empty.login("admin", "x"); }),
            (Err{"setup_required", "Configuração inicial pendente: crie o administrador na página do Server."}));
  EXPECT_EQ(empty.locked_until("admin"), 0);
}

TEST_F(AuthLogin, ExpiredPasswordAsksForAChangeOnce) {
  m->update_policy(Json{{"max_age_days", 90}}, ANONYMOUS_ADMIN);
  clock += 91 * 86400.0;
  m->login("maria", "Maria#123");
  EXPECT_TRUE(m->get_user("maria")->must_change_password);
  EXPECT_TRUE(read_json("data/users.json")[1]["must_change_password"].get<bool>());
  EXPECT_EQ(logs->matching("senha vencida"), std::vector<std::string>{"INFO senha vencida: maria (mais de 90 dias)"});
  m->login("maria", "Maria#123");
  EXPECT_EQ(logs->matching("senha vencida").size(), 1u);

  // Exactly at the limit it has not expired; with 0 nothing expires.
  m->change_password("maria", "Maria#123", "Maria#456");
  clock += 90 * 86400.0;
  m->login("maria", "Maria#456");
  EXPECT_FALSE(m->get_user("maria")->must_change_password);
  m->update_policy(Json{{"max_age_days", 0}}, ANONYMOUS_ADMIN);
  clock += 9000 * 86400.0;
  m->login("maria", "Maria#456");
  EXPECT_FALSE(m->get_user("maria")->must_change_password);
}

TEST_F(AuthLogin, ChangeOwnPassword) {
  Session kept = m->login("maria", "Maria#123");
  Session other = m->login("maria", "Maria#123");
  m->update_user("maria", view(*m, "admin"), std::nullopt, std::nullopt, std::nullopt, std::nullopt, true);
  logs->clear();

  EXPECT_EQ(auth_error([&] { m->change_password("ninguem", "a", "b"); }),
            (Err{"not_found", "usuário não encontrado: ninguem"}));
  EXPECT_EQ(auth_error([&] { m->change_password("maria", "errada", "Nova#1234", kept.token); }),
            (Err{"invalid", "senha atual incorreta"}));
  EXPECT_TRUE(m->user_for_token(other.token, ""));  // nothing ended
  EXPECT_EQ(auth_error([&] { m->change_password("maria", "Maria#123", "Maria#123"); }),
            (Err{"bad_value", "a nova senha deve ser diferente da atual"}));
  EXPECT_EQ(auth_error([&] { m->change_password("maria", "Maria#123", "abc"); }),
            (Err{"bad_value", "a senha deve ter ao menos 6 caracteres"}));

  m->change_password("maria", "Maria#123", "Nova#1234", kept.token);
  auto u = m->get_user("maria");
  EXPECT_FALSE(u->must_change_password);
  EXPECT_EQ(u->password_history.size(), 1u);
  EXPECT_TRUE(verify_password("Maria#123", u->password_history[0]));
  EXPECT_TRUE(m->user_for_token(kept.token, ""));
  EXPECT_FALSE(m->user_for_token(other.token, ""));
  EXPECT_EQ(logs->matching("senha alterada"), std::vector<std::string>{"INFO senha alterada: maria"});
  EXPECT_EQ(m->login("maria", "Nova#1234").username, "maria");
}

// Guessing the current password through an open session meets the lock-out
// of the login.
TEST_F(AuthLogin, WrongCurrentPasswordsCountTowardTheLockOut) {
  for (int i = 0; i < 3; ++i) login_error("maria", "errada");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(auth_error([&] { m->change_password("maria", "chute", "Nova#1234"); }).first, "invalid");
  EXPECT_NE(m->locked_until("maria"), 0);
  EXPECT_EQ(login_error("maria", "Maria#123").first, "locked");
  EXPECT_EQ(auth_error([&] { m->change_password("maria", "Maria#123", "Nova#1234"); }).first, "locked");
  EXPECT_EQ(logs->matching("falha de login (troca de senha): maria").size(), 2u);
  clock += 61;
  m->change_password("maria", "Maria#123", "Nova#1234");
  EXPECT_EQ(m->login("maria", "Nova#1234").username, "maria");
}

TEST_F(AuthLogin, PasswordHistory) {
  m->update_policy(Json{{"history", 3}}, ANONYMOUS_ADMIN);
  auto admin = view(*m, "admin");
  // Passwords in order: Maria#123 (current), then p1, p2, p3.
  for (const char* pw : {"Senha#001", "Senha#002", "Senha#003"})
    m->update_user("maria", admin, std::nullopt, std::nullopt, std::nullopt, pw);
  // Current and the two before it are refused; the third before is accepted.
  for (const char* pw : {"Senha#003", "Senha#002", "Senha#001"})
    EXPECT_EQ(auth_error([&] { m->update_user("maria", admin, std::nullopt, std::nullopt, std::nullopt, pw); }),
              (Err{"bad_value", "a senha não pode ser igual às últimas 3"}))
        << pw;
  m->update_user("maria", admin, std::nullopt, std::nullopt, std::nullopt, "Maria#123");
  // create_user never applies the history rule.
  m->create_user("joao", "Senha#003", "", std::vector<std::string>{"Operador"});
}

TEST_F(AuthLogin, HistoryKeepsTheLatest24) {
  auto admin = view(*m, "admin");
  for (int i = 0; i < 30; ++i)
    m->update_user("maria", admin, std::nullopt, std::nullopt, std::nullopt, fmt::format("Senha#{:03}", i));
  auto u = m->get_user("maria");
  ASSERT_EQ(u->password_history.size(), 24u);
  EXPECT_TRUE(verify_password("Senha#028", u->password_history[0]));
  EXPECT_TRUE(verify_password("Senha#005", u->password_history[23]));
}

TEST_F(AuthLogin, CharacterClassesOfThePolicy) {
  struct Case {
    const char* policy;
    const char* password;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"require_upper":true})", "abcAbc1", nullptr},
      {R"({"require_upper":true})", "abcdef12", "a senha deve ter ao menos uma letra maiúscula"},
      {R"({"require_upper":true})", "abcdÉf", nullptr},
      {R"({"require_upper":true})", "abc×def", nullptr},  // U+00D7 lies in the range
      {R"({"require_symbol":true})", "abc def", nullptr},
      {R"({"require_symbol":true})", "abcdéf1", "a senha deve ter ao menos um símbolo (ex.: ! @ # $)"},
      {R"({"require_symbol":true})", "abc÷def", "a senha deve ter ao menos um símbolo (ex.: ! @ # $)"},
      {R"({"require_symbol":true})", "abcłdef", nullptr},
      {R"({"require_digit":true})", "abcdef٣", nullptr},  // Arabic-Indic three
      {R"({"require_digit":true})", "abcdefg", "a senha deve ter ao menos um número"},
      {R"({"min_length":8})", "çãõéíóú", "a senha deve ter ao menos 8 caracteres"},  // 7 code points
      {R"({"min_length":6})", "", "a senha deve ter ao menos 6 caracteres"},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    AuthManager a(root / "users.json", true, 8, std::nullopt, std::nullopt, std::nullopt, options());
    a.update_policy(Json::parse(c.policy), ANONYMOUS_ADMIN);
    if (c.error)
      EXPECT_EQ(auth_error([&] { a.check_password(c.password, nullptr); }), (Err{"bad_value", c.error})) << c.password;
    else
      EXPECT_NO_THROW(a.check_password(c.password, nullptr)) << c.password;
  }
}

// ---------------------------------------------------------------- network login

class AuthNetworkLogin : public AuthLogin {
 protected:
  void SetUp() override {
    AuthLogin::SetUp();
    m->ldap().set_settings(LdapSettings{true, "empresa.local", true, ""});
    m->ldap().set_client([this](const LdapSettings&, std::string_view login, std::string_view password) {
      ++calls;
      if (unreachable) throw LdapError("unavailable", "não foi possível falar com o servidor da rede – dc1");
      auto it = accounts.find(std::string(*split_login(login, "empresa.local")));
      if (it == accounts.end() || password != "Rede#123") throw LdapError("invalid", "usuário ou senha inválidos");
      return it->second;
    });
    accounts["jsilva"] = LdapAccount{"JSilva", "João Silva", "cn=JSilva", {}, {}, {"Operador", "Nenhum"}, "dc1"};
    accounts["semgrupo"] = LdapAccount{"semgrupo", "Sem Grupo", "", {}, {}, {}, "dc1"};
    accounts["agendador"] = LdapAccount{"__agendador__", "x", "", {}, {}, {"Administrador"}, "dc1"};
    accounts["maria"] = LdapAccount{"maria", "Maria da rede", "", {}, {}, {"Administrador"}, "dc1"};
  }
  std::map<std::string, LdapAccount> accounts;
  bool unreachable = false;
  int calls = 0;
};

TEST_F(AuthNetworkLogin, FirstLoginCreatesTheNetworkUserAndLaterLoginsRefreshIt) {
  Session s = m->login("EMPRESA\\jsilva", "Rede#123");
  EXPECT_EQ(s.username, "jsilva");
  auto u = m->get_user("jsilva");
  EXPECT_EQ(u->username, "JSilva");
  EXPECT_EQ(u->name, "João Silva");
  EXPECT_EQ(u->roles, std::vector<std::string>{"Operador"});
  EXPECT_EQ(u->network, "EMPRESA.LOCAL");
  EXPECT_EQ(u->password_hash, "");
  EXPECT_FALSE(u->must_change_password);
  EXPECT_EQ(logs->matching("usuário da rede criado"),
            std::vector<std::string>{"INFO usuário da rede criado no primeiro login: JSilva (Operador)"});
  EXPECT_EQ(read_json("data/users.json")[1]["network"], "EMPRESA.LOCAL");

  accounts["jsilva"].roles = {"Supervisor"};
  accounts["jsilva"].name = "João S.";
  m->login("jsilva@empresa.local", "Rede#123");
  u = m->get_user("jsilva");
  EXPECT_EQ(u->roles, std::vector<std::string>{"Supervisor"});
  EXPECT_EQ(u->name, "João S.");
  EXPECT_EQ(logs->matching("usuário da rede criado").size(), 1u);
}

TEST_F(AuthNetworkLogin, Refusals) {
  // A wrong directory password counts; an unreachable directory does not.
  EXPECT_EQ(login_error("jsilva", "errada"), (Err{"invalid", "usuário ou senha inválidos"}));
  EXPECT_EQ(logs->matching("falha de login da rede"), std::vector<std::string>{"WARNING falha de login da rede: jsilva"});
  unreachable = true;
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(login_error("jsilva", "Rede#123"),
              (Err{"unavailable", "não foi possível falar com o servidor da rede – dc1"}));
  unreachable = false;

  // Directory user in no mapped group.
  EXPECT_EQ(login_error("semgrupo", "Rede#123"),
            (Err{"invalid", "seu usuário da rede não está em nenhum grupo liberado para o Orvantix"}));
  EXPECT_EQ(logs->matching("sem grupo do Orvantix").size(), 1u);
  m->ldap().set_settings(LdapSettings{true, "empresa.local", false, "Visualizador"});
  m->login("semgrupo", "Rede#123");
  EXPECT_EQ(m->get_user("semgrupo")->roles, std::vector<std::string>{"Visualizador"});
  m->ldap().set_settings(LdapSettings{true, "empresa.local", false, "Nada"});
  accounts["outro"] = LdapAccount{"outro", "", "", {}, {}, {}, "dc1"};
  m->login("outro", "Rede#123");
  EXPECT_TRUE(m->get_user("outro")->roles.empty());
  EXPECT_EQ(logs->matching("criado no primeiro login: outro").back(),
            "INFO usuário da rede criado no primeiro login: outro (sem perfil)");

  // A local account of the same name is never taken over, without asking the directory.
  const int before = calls;
  EXPECT_EQ(login_error("EMPRESA\\maria", "Rede#123"), (Err{"invalid", "usuário ou senha inválidos"}));
  EXPECT_EQ(calls, before);
  EXPECT_EQ(m->get_user("maria")->network, "");

  // A disabled network user.
  m->login("jsilva", "Rede#123");
  m->update_user("jsilva", view(*m, "admin"), std::nullopt, std::nullopt, false);
  EXPECT_EQ(login_error("jsilva", "Rede#123"), (Err{"invalid", "usuário desativado no Orvantix"}));
}

TEST_F(AuthNetworkLogin, ReservedSchedulerNameNeverBecomesAUser) {
  EXPECT_EQ(login_error("agendador", "Rede#123"), (Err{"invalid", "usuário ou senha inválidos"}));
  EXPECT_EQ(auth_error([&] { m->get_user("__agendador__"); }).first, "not_found");
}

TEST_F(AuthNetworkLogin, DomainFormSharesItsCountWithTheAccount) {
  for (int i = 0; i < 5; ++i) login_error("EMPRESA\\jsilva", "errada");
  EXPECT_EQ(login_error("EMPRESA\\jsilva", "Rede#123"),
            (Err{"locked", "muitas tentativas; tente novamente mais tarde"}));
  EXPECT_EQ(login_error("jsilva", "Rede#123").first, "locked");
  clock += 61;
  EXPECT_EQ(m->login("jsilva", "Rede#123").username, "jsilva");
}

TEST_F(AuthNetworkLogin, NetworkUserWithNetworkLoginOffCannotLogIn) {
  m->login("jsilva", "Rede#123");
  m->ldap().set_settings(LdapSettings{});
  EXPECT_EQ(login_error("jsilva", ""), (Err{"invalid", "usuário ou senha inválidos"}));
  EXPECT_EQ(auth_error([&] { m->change_password("jsilva", "x", "y"); }),
            (Err{"bad_value", "a senha do usuário da rede é trocada na rede (Windows)"}));
}

TEST(AuthSplitLogin, Forms) {
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"EMPRESA\\jsilva", "empresa.local", "jsilva"},
      {"empresa.local\\jsilva", "empresa.local", "jsilva"},
      {"OUTRA\\jsilva", "empresa.local", std::nullopt},
      {"jsilva@EMPRESA.LOCAL", "empresa.local", "jsilva"},
      {"jsilva@empresa.com", "empresa.local", "jsilva"},
      {"jsilva@outra.local", "empresa.local", std::nullopt},
      {"jsilva@qualquer", "", "jsilva"},
      {" JSilva ", "empresa.local", "JSilva"},
      {"j silva", "empresa.local", std::nullopt},
      {"EMPRESA\\", "empresa.local", std::nullopt},
      {"a*b", "", std::nullopt},
  };
  for (const auto& [login, domain, out] : cases) EXPECT_EQ(split_login(login, domain), out) << login;
}

}  // namespace
}  // namespace ox::auth
