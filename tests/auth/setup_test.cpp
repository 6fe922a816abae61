// The first administrator: from the server's own computer without a code,
// from elsewhere only with the code of the log.
#include "tests/auth/fixture.hpp"

namespace ox::auth {
namespace {

using test::auth_error;
using Err = std::pair<std::string, std::string>;

class AuthSetup : public test::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    m = make();
  }
  Err setup_error(std::string_view code, std::string_view password = "Admin#1234") {
    return auth_error([&] { m->initial_setup("chefe", password, "", code, false, "192.168.0.20"); });
  }
  std::unique_ptr<AuthManager> m;
};

TEST_F(AuthSetup, FromTheServerItselfNoCodeIsAsked) {
  ASSERT_TRUE(m->needs_setup());
  Session s = m->initial_setup("chefe", "Admin#1234", "Chefe", "", true, "127.0.0.1");
  EXPECT_EQ(s.username, "chefe");
  EXPECT_EQ(s.station, "127.0.0.1");
  auto u = m->get_user("chefe");
  EXPECT_EQ(u->roles, std::vector<std::string>{"Administrador"});
  EXPECT_FALSE(u->must_change_password);
  EXPECT_FALSE(m->needs_setup());
  EXPECT_EQ(logs->matching("configuração inicial concluída"),
            std::vector<std::string>{"INFO configuração inicial concluída: administrador chefe criado"});
  EXPECT_EQ(auth_error([&] { m->initial_setup("outro", "Admin#1234", "", "", true); }),
            (Err{"conflict", "A configuração inicial já foi concluída. Entre com um usuário cadastrado."}));
}

TEST_F(AuthSetup, FromAnotherComputerTheCodeOfTheLogIsNeeded) {
  const std::string code = m->setup_code();
  EXPECT_EQ(setup_error(""), (Err{"bad_code", "Código de configuração incorreto. Consulte o log do Server."}));
  EXPECT_EQ(setup_error("XXXX").first, "bad_code");
  EXPECT_EQ(setup_error(code.substr(0, 7)).first, "bad_code");
  // A password the policy refuses leaves the set-up pending with the same code.
  EXPECT_EQ(setup_error(code, "abc"), (Err{"bad_value", "a senha deve ter ao menos 6 caracteres"}));
  EXPECT_TRUE(m->needs_setup());
  EXPECT_EQ(m->setup_code(), code);
  // Lower case, blanks and hyphens do not matter.
  std::string typed;
  for (std::size_t i = 0; i < code.size(); ++i) {
    typed += static_cast<char>(std::tolower(static_cast<unsigned char>(code[i])));
    if (i == 3) typed += " - ";
  }
  Session s = m->initial_setup("chefe", "Admin#1234", "", typed, false, "192.168.0.20");
  EXPECT_EQ(s.station, "192.168.0.20");
  EXPECT_NE(m->setup_code(), code);  // the used code is gone
}

TEST_F(AuthSetup, TenWrongCodesLockTheSetUpForTenMinutes) {
  const std::string code = m->setup_code();
  const double start = clock;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(setup_error("ERRADO").first, "bad_code");
    clock += 1;
  }
  const Err locked{"locked", "Muitas tentativas com código incorreto. Aguarde 10 minutos."};
  EXPECT_EQ(setup_error(code), locked);  // even the right code
  clock = start + 599;
  EXPECT_EQ(setup_error(code), locked);
  clock = start + 600;  // the oldest wrong code has left the window
  EXPECT_EQ(m->initial_setup("chefe", "Admin#1234", "", code, false, "192.168.0.20").username, "chefe");
}

TEST_F(AuthSetup, WrongCodesAreCountedApartFromLoginNames) {
  // A login attempt under any name never touches the set-up count.
  m->create_user("tmp", "Senha#123", "", std::vector<std::string>{"Operador"});
  for (int i = 0; i < 20; ++i) auth_error([&] { m->authenticate("#setup", "x"); });
  m->delete_user("tmp", ANONYMOUS_ADMIN);
  ASSERT_TRUE(m->needs_setup());
  EXPECT_EQ(m->initial_setup("chefe", "Admin#1234", "", m->setup_code(), false, "10.0.0.1").username, "chefe");
}

TEST_F(AuthSetup, LoginDisabledNeedsNoSetUp) {
  test::TempDir root;
  AuthManager off(root / "users.json", false, 8, std::nullopt, std::nullopt, std::nullopt, options());
  EXPECT_FALSE(off.needs_setup());
}

}  // namespace
}  // namespace ox::auth
