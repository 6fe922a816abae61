// Cost of the users subsystem's hot paths: one password hash with the
// stored parameters (scrypt N=16384, r=8, p=1), logins per second, and the
// token resolution every request pays.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "orvantix/auth/manager.hpp"
#include "orvantix/auth/passwords.hpp"
#include "orvantix/logging/logging.hpp"

namespace {

using namespace ox::auth;

std::filesystem::path temp_folder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ox-auth-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// One manager for the whole run, with a user and a set of open sessions.
struct World {
  std::filesystem::path dir = temp_folder();
  std::unique_ptr<AuthManager> auth;
  std::vector<std::string> tokens;

  World() {
    ox::log::get("orvantix.auth").set_level(ox::log::ERROR);
    auth = std::make_unique<AuthManager>(dir / "data/users.json");
    auth->create_user("operador", "Senha#123", "", std::vector<std::string>{"Operador"}, true, false);
    auth->update_zones(Json::parse(R"([{"name":"Sala","addresses":"10.0.0.0/8","permissions":["read"]}])"),
                       Json(), ANONYMOUS_ADMIN);
    for (int i = 0; i < 1000; ++i) tokens.push_back(auth->temp_session("operador", 1e6));
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hash_password("Senha#123"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyPassword(benchmark::State& state) {
  const std::string stored = hash_password("Senha#123");
  for (auto _ : state) benchmark::DoNotOptimize(verify_password("Senha#123", stored));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole login: lock check, one derivation, the users file rewritten with
// the last login, a new session. items_per_second is logins per second.
void BM_Login(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(w.auth->login("operador", "Senha#123", "10.1.2.3"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4);

// A wrong password: the same derivation, no file write.
void BM_FailedLogin(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    try {
      w.auth->authenticate("operador", "errada");
    } catch (const AuthError&) {
    }
    w.auth->unlock("operador");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FailedLogin)->Unit(benchmark::kMillisecond)->UseRealTime();

// Token to acting user with its zone limit and effective permissions, as
// the request security does on every request.
void BM_UserForToken(benchmark::State& state) {
  auto& w = world();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    auto u = w.auth->user_for_token(w.tokens[i++ % w.tokens.size()], "10.20.30.40");
    benchmark::DoNotOptimize(w.auth->perms(*u));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UserForToken)->Threads(1)->Threads(4)->UseRealTime();

// The session keeper's save with 1000 open sessions (text unchanged: no write).
void BM_SaveSessionsUnchanged(benchmark::State& state) {
  auto& w = world();
  w.auth->save_sessions();
  for (auto _ : state) benchmark::DoNotOptimize(w.auth->save_sessions());
}
BENCHMARK(BM_SaveSessionsUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
