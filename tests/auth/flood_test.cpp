// What clients that have not logged in can make the manager hold: login
// names are capped before they become a failed-login key or a log line, the
// failed-login map stays within its bound, and a full hashing queue refuses at
// once without touching the server's shared workers.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "orvantix/async/blocking.hpp"
#include "orvantix/async/task.hpp"
#include "orvantix/auth/passwords.hpp"
#include "orvantix/base/error.hpp"
#include "tests/auth/fixture.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/job_gate.hpp"

namespace ox::auth {
namespace {

using test::auth_error;
using Err = std::pair<std::string, std::string>;

const Err kWrongPassword{"invalid", "usuário ou senha inválidos"};

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

class AuthFlood : public test::AuthFixture {
 protected:
  // A small bound and a hashing pool of one thread and one waiting place,
  // so that both can be filled by a handful of attempts.
  static constexpr std::size_t kFailKeys = 8;

  std::unique_ptr<AuthManager> make_small() {
    auto o = options();
    o.max_fail_keys = kFailKeys;
    o.hash_threads = 1;
    o.hash_queue = 1;
    auto m = std::make_unique<AuthManager>(users_path(), true, 8, std::nullopt, std::nullopt, std::nullopt,
                                           std::move(o));
    m->create_user("admin", kAdminPassword, "Administrador", std::vector<std::string>{"Administrador"}, true,
                   false, nullptr);
    logs->clear();
    return m;
  }

  Err login_fail(AuthManager& m, const std::string& name) {
    return auth_error([&] { m.login(name, "errada"); });
  }
};

// ---------------------------------------------------------------- the name cap

struct NameCase {
  const char* label;
  std::string name;
  bool fits;
  std::string logged;  // the name as the log line shows it
};

std::vector<NameCase> name_cases() {
  const std::string a32 = repeat("a", 32);
  const std::string c256 = repeat("ç", 256);  // 512 bytes: the cap counts characters
  const std::string cut64 = repeat("b", 64) + "…";
  return {
      {"32", a32, true, a32},
      {"256", repeat("b", 256), true, cut64},
      {"256 two-byte", c256, true, repeat("ç", 64) + "…"},
      {"257", repeat("b", 257), false, cut64},
      {"257 two-byte", repeat("ç", 257), false, repeat("ç", 64) + "…"},
      {"1 MB", repeat("b", 1 << 20), false, cut64},
  };
}

TEST_F(AuthFlood, OverLongNamesGetTheWrongPasswordAnswerAndStayOutOfTheMapAndTheLog) {
  auto m = make_small();
  for (const auto& c : name_cases()) {
    SCOPED_TRACE(c.label);
    logs->clear();
    const auto before = m->fail_stats().keys;
    EXPECT_EQ(login_fail(*m, c.name), kWrongPassword);
    EXPECT_EQ(logs->matching("falha de login"), std::vector<std::string>{"WARNING falha de login: " + c.logged});
    // A name within the cap is counted like any other; a longer one is no key.
    EXPECT_EQ(m->fail_stats().keys, before + (c.fits ? 1 : 0));
    EXPECT_EQ(m->locked_until(c.name), 0.0);
  }
  EXPECT_LE(m->fail_stats().keys, kFailKeys);
}

TEST_F(AuthFlood, OverLongNamesNeverReachTheDirectory) {
  auto m = make_small();
  int calls = 0;
  m->ldap().set_settings(LdapSettings{true, "empresa.local", true, ""});
  m->ldap().set_client([&](const LdapSettings&, std::string_view, std::string_view) -> LdapAccount {
    ++calls;
    throw LdapError("invalid", "usuário ou senha inválidos");
  });
  for (const auto& c : name_cases()) {
    SCOPED_TRACE(c.label);
    logs->clear();
    const int before = calls;
    EXPECT_EQ(login_fail(*m, c.name), kWrongPassword);
    EXPECT_EQ(calls, before + (c.fits ? 1 : 0));
    EXPECT_EQ(logs->matching("falha de login"),
              std::vector<std::string>{(c.fits ? "WARNING falha de login da rede: " : "WARNING falha de login: ") +
                                       c.logged});
  }
}

// ---------------------------------------------------------------- the map's bound

TEST_F(AuthFlood, FailedLoginMapKeepsItsBoundUnderManyNames) {
  auto m = make_small();
  // A recent count that is not a lock yet.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login_fail(*m, "admin"), kWrongPassword);

  // Ever new names: the bound holds, the oldest count gives way first and
  // each recent count forgotten is counted.
  for (std::size_t i = 0; i < 2 * kFailKeys; ++i) {
    clock += 1;
    EXPECT_EQ(login_fail(*m, "nome" + std::to_string(i)), kWrongPassword);
    EXPECT_LE(m->fail_stats().keys, kFailKeys);
  }
  EXPECT_EQ(m->fail_stats().keys, kFailKeys);
  EXPECT_EQ(m->fail_stats().dropped, kFailKeys + 1);
  // The admin's four failures went with the eviction; the newest name's
  // count is whole and still leads to the lock.
  const std::string newest = "nome" + std::to_string(2 * kFailKeys - 1);
  for (int i = 0; i < 4; ++i) login_fail(*m, newest);
  EXPECT_EQ(login_fail(*m, newest).first, "locked");
  EXPECT_EQ(login_fail(*m, "admin"), kWrongPassword);

  // Counts that left the window go without being counted as dropped.
  clock += 3600;
  const auto dropped = m->fail_stats().dropped;
  EXPECT_EQ(login_fail(*m, "outro"), kWrongPassword);
  EXPECT_EQ(m->fail_stats().dropped, dropped);
  EXPECT_EQ(m->fail_stats().keys, 1u);
}

// ---------------------------------------------------------------- the hashing queue

// A run_blocking() call that holds one of `pool`'s threads on `gate`,
// spawned on the loop and given the loop once so that its submit happened.
asio::awaitable<Task> hold_hashing_thread(TaskGroup& group, WorkerPool& pool, test::JobGate& gate) {
  auto ex = co_await asio::this_coro::executor;
  Task t = group.spawn("hold", [](WorkerPool& p, test::JobGate& g) -> asio::awaitable<void> {
    co_await run_blocking(p, [&g] { g.hold(); });
  }(pool, gate));
  co_await asio::post(ex, asio::use_awaitable);
  co_return t;
}

CO_TEST_F(AuthFlood, FullHashingQueueAnswers503AtOnceWhileTheSharedWorkersRun) {
  auto m = make_small();
  WorkerPool shared("orvantix-work", 4);
  test::JobGate gate;
  auto opener = gate.opener();
  std::vector<Task> held;
  TaskGroup group(co_await asio::this_coro::executor, "held");
  held.push_back(co_await hold_hashing_thread(group, m->hashing_pool(), gate));
  gate.wait_entered(1);
  held.push_back(co_await hold_hashing_thread(group, m->hashing_pool(), gate));
  EXPECT_EQ(m->hashing_pool().pending(), 1u);

  // Every derivation of a request meets the full queue.
  using Call = std::function<asio::awaitable<void>()>;
  const std::pair<const char*, Call> calls[] = {
      {"login", [&]() -> asio::awaitable<void> { co_await m->login_async("admin", kAdminPassword, ""); }},
      {"authenticate",
       [&]() -> asio::awaitable<void> { co_await m->authenticate_async("admin", kAdminPassword, ""); }},
      {"change password",
       [&]() -> asio::awaitable<void> {
         co_await m->change_password_async("admin", kAdminPassword, "Nova#12345", std::nullopt);
       }},
      {"set-up",
       [&]() -> asio::awaitable<void> {
         co_await m->initial_setup_async("chefe", "Chefe#123", "", "", true, "");
       }},
      {"user administration", [&]() -> asio::awaitable<void> { co_await m->hash_password_async("Nova#12345"); }},
  };
  for (const auto& [label, call] : calls) {
    std::string code;
    int status = 0;
    try {
      co_await call();
    } catch (const Error& e) {
      code = e.code();
      status = e.http_status();
    }
    EXPECT_EQ(code, "unavailable") << label;
    EXPECT_EQ(status, 503) << label;
  }
  EXPECT_EQ(m->hashing_pool().refused(), std::size(calls));

  // The shared workers are not behind the hashing queue.
  EXPECT_EQ(co_await run_blocking(shared, [] { return 42; }), 42);

  // An over-long name is refused on the caller's turn: it never queues.
  std::string refused;
  try {
    co_await m->login_async(repeat("x", MAX_LOGIN_NAME + 1), "errada", "");
  } catch (const AuthError& e) {
    refused = e.code();
  }
  EXPECT_EQ(refused, "invalid");

  // Once the queue drains, derivations are taken again and run off the loop.
  gate.open();
  for (auto& t : held) co_await t.wait();
  Session s = co_await m->login_async("admin", kAdminPassword, "127.0.0.1");
  EXPECT_EQ(s.username, "admin");
  const std::string stored = co_await m->hash_password_async("Nova#12345");
  EXPECT_TRUE(verify_password("Nova#12345", stored));
}

}  // namespace
}  // namespace ox::auth
