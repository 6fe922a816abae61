// Tokens are resolved on many threads while logins, logouts, drops,
// imports, zone changes, role edits and saves go on; and the derivations of
// a login leave the event loop free.
#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvantix/async/blocking.hpp"
#include "tests/auth/fixture.hpp"
#include "tests/support/co_test.hpp"

namespace ox::auth {
namespace {

class AuthConcurrency : public test::AuthFixture {};

TEST_F(AuthConcurrency, ResolversSeeConsistentStateWhileEverythingChanges) {
  auto m = make_with_admin();
  m->create_user("oper", "Senha#123", "", std::vector<std::string>{"Operador"}, true, false);
  std::vector<std::string> tokens;
  for (int i = 0; i < 8; ++i) tokens.push_back(m->temp_session(i % 2 ? "oper" : "admin", 1e6));

  std::atomic<bool> stop{false};
  std::atomic<long> resolved{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      const std::string station = r % 2 ? "10.0.0.5" : "127.0.0.1";
      while (!stop.load()) {
        for (const auto& t : tokens) {
          if (auto u = m->user_for_token(t, station)) {
            // A zone never adds a permission: op never holds admin.
            if (u->username() == "oper" && m->perms(*u).contains("admin")) wrong = true;
            m->projects_for(&*u);
            ++resolved;
          }
        }
        m->active_sessions();
        m->list_roles();
        m->zones_info();
      }
    });
  }
  std::thread saver([&] {
    while (!stop.load()) m->save_sessions();
  });

  auto admin = view(*m, "admin");
  for (int i = 0; i < 12; ++i) {
    Session s = m->login("oper", "Senha#123", "10.0.0.9");
    m->import_sessions(Json::array({Json::array({"peer" + std::to_string(i), "oper", 1.0, 100.0, "10.0.0.1"})}));
    m->update_zones(i % 2 ? Json::parse(R"([{"name":"Rede","addresses":"10.0.0.0/8","permissions":["read"]}])")
                          : Json::array(),
                    i % 3 ? Json() : Json::array(), admin, "127.0.0.1");
    m->update_role("Operador", admin, std::nullopt,
                   i % 2 ? std::vector<std::string>{"read"} : std::vector<std::string>{"read", "write_tags"});
    m->logout(s.token);
    m->drop_sessions("nobody");
  }
  stop = true;
  for (auto& t : readers) t.join();
  saver.join();
  EXPECT_FALSE(wrong);
  EXPECT_GT(resolved.load(), 0);
  // The final save leaves the file matching the table.
  m->save_sessions();
  EXPECT_EQ(read_json("data/sessoes.json")["sessions"].size(), tokens.size() + 1);
}

TEST_F(AuthConcurrency, LoginDerivesOffTheLoop) {
  auto m = make_with_admin();
  WorkerPool pool("auth-test", 2);  // the sessions file is written on the shared workers
  std::atomic<int> ticks{0};
  test::run_co([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A timer keeps firing on the loop while the login derives on the pool.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          for (int i = 0; i < 200 && ticks.load() >= 0; ++i) {
            t.expires_after(std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
            ++ticks;
          }
        },
        asio::detached);
    Session s = co_await m->login_async("admin", kAdminPassword, "127.0.0.1");
    EXPECT_EQ(s.username, "admin");
    EXPECT_GT(ticks.load(), 0);
    bool refused = false;
    try {
      co_await m->login_async("admin", "errada", "");
    } catch (const AuthError& e) {
      refused = e.code() == "invalid";
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(co_await m->save_sessions_async(pool));
    ticks = -1000;
  }());
  pool.stop();
}

// User creation and change derive on the pool and apply the change after it:
// the password rules, the history among them, hold as for the direct calls,
// also when the user's passwords changed between the two steps.
TEST_F(AuthConcurrency, AdministrativePasswordChangesDeriveOnThePoolUnderTheSameRules) {
  auto m = make_with_admin();
  const UserView admin = view(*m, "admin");
  m->update_policy(Json{{"history", 3}}, admin);
  test::run_co([&]() -> asio::awaitable<void> {
    co_await m->create_user_async("oper", "Primeira#1", "", std::vector<std::string>{"Operador"}, true, false,
                                  &admin);
    struct Step {
      const char* password;
      const char* refusal;  // nullptr: accepted
    };
    const Step steps[] = {
        {"Segunda#2", nullptr},
        {"Primeira#1", "a senha não pode ser igual às últimas 3"},
        {"Segunda#2", "a senha não pode ser igual às últimas 3"},
        {"Terceira#3", nullptr},
    };
    for (const Step& step : steps) {
      std::string refusal;
      try {
        co_await m->update_user_async("oper", admin, std::nullopt, std::nullopt, std::nullopt,
                                      std::string(step.password), false);
      } catch (const AuthError& e) {
        refusal = e.message();
      }
      EXPECT_EQ(refusal, step.refusal ? step.refusal : "") << step.password;
    }
    EXPECT_EQ(m->login("oper", "Terceira#3", "").username, "oper");
    // Prepared before the user's password became "Quarta#4" by another way:
    // the new stored password is compared at the change itself.
    const PreparedPassword early = co_await m->prepare_password_async("Quarta#4", "oper");
    m->update_user("oper", admin, std::nullopt, std::nullopt, std::nullopt, "Quarta#4", false);
    auto [code, message] = test::auth_error([&] {
      m->update_user("oper", admin, std::nullopt, std::nullopt, std::nullopt, "Quarta#4", false, &early);
    });
    EXPECT_EQ(message, "a senha não pode ser igual às últimas 3");
  }());
}

}  // namespace
}  // namespace ox::auth
