// The event loop stays free while the server does its slow work: password
// hashing of the user administration, the tag definitions save of every tag
// edit, the memory-values save and the host record. A timer on the loop
// measures how late it fires while the real application does that work.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvantix/app/server_app.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/auth/model.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/config/config.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/tags/engine.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One password derivation takes tens of milliseconds on a fast machine (and
// far more on a busy one), and the change of a password with a history
// compares it with several stored ones first: done on the loop, one such
// change makes the loop late by several times this. The bound leaves room
// for what a shared virtual machine adds (time the hypervisor takes is not
// told apart from the thread's own).
constexpr auto kMaxLag = 40ms;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Ticks every millisecond and keeps the largest delay between when a tick
// was due and when the loop ran it. The time the loop's thread spent
// waiting for a processor (other programs had them all) is not the loop's
// doing and is taken out, as the scheduler counts it for the thread.
struct LagProbe {
  Clock::duration worst{};
  Clock::duration worst_at{};
  Clock::duration worst_raw{};
  bool stop = false;
  bool ended = false;

  asio::awaitable<void> run() {
    const std::string stat_path = "/proc/self/task/" + std::to_string(::gettid()) + "/schedstat";
    std::ifstream stat_file(stat_path);
    // Nanoseconds spent runnable but not running, 0 where not counted.
    auto waited = [&]() -> std::int64_t {
      if (!stat_file) return 0;
      stat_file.clear();
      stat_file.seekg(0);
      std::int64_t on_cpu = 0, queued = 0;
      stat_file >> on_cpu >> queued;
      return stat_file ? queued : 0;
    };
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const Clock::time_point t0 = Clock::now();
    while (!stop) {
      const std::int64_t queued_before = waited();
      const Clock::time_point due = Clock::now() + 1ms;
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
      const auto raw = Clock::now() - due;
      const auto late = raw - std::chrono::nanoseconds(waited() - queued_before);
      worst_raw = std::max(worst_raw, raw);
      if (late > worst) {
        worst = late;
        worst_at = due - t0;
      }
    }
    ended = true;
  }
};

// A folder of its own in memory (a temporary folder where /dev/shm is
// missing), removed at the end.
struct MemoryFolder {
  MemoryFolder() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string name = (base / "ox-lag-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = name;
  }
  ~MemoryFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

class LoopLagTest : public ::testing::Test {
 protected:
  LoopLagTest() : root_(fs::canonical(tmp_.path())) {
    config::set_root_dir(root_);
    // The page folders the application mounts (empty: no page is asked for).
    for (const char* dir : {"orvantix/web", "studio", "view", "shared"}) fs::create_directories(root_ / dir);
  }
  ~LoopLagTest() override { config::set_root_dir({}); }

  // The application's request path, as the HTTP server calls it.
  asio::awaitable<int> call(std::string method, std::string target, Json body = Json()) {
    http::Request req;
    req.set_method(method);
    EXPECT_TRUE(req.set_target(target));
    req.set_client("127.0.0.1", 50000);
    if (!body.is_null()) {
      req.set_body(body.dump());
      req.headers().add("content-type", "application/json");
    }
    req.headers().add("x-ox-session", token_);
      http::Response res = co_await server_->application()->handle(req);
    const int status = res.status();
    EXPECT_LT(status, 300) << method << " " << target << ": " << res.body();
    co_return status;
  }

  test::TempDir tmp_;
  fs::path root_;
  // The users, roles and policy files are small settings files that the
  // users service writes on the loop by design: they live in memory here, so
  // the measure sees the paths under test and not the disk's mood.
  MemoryFolder settings_;
  std::unique_ptr<ServerApp> server_;
  std::string token_;
};

TEST_F(LoopLagTest, PasswordsTagSavesMemorySavesAndTheHostRecordLeaveTheLoopFree) {
  Json cfg = config::load_config();
  cfg["users_file"] = (settings_.path / "users.json").string();
  cfg["roles_file"] = (settings_.path / "roles.json").string();
  cfg["security_file"] = (settings_.path / "security.json").string();
  // Enough memory tags for files of a realistic size.
  Json defs = Json::array();
  for (int i = 0; i < 1000; ++i)
    defs.push_back(Json{{"path", "Mem/M" + std::to_string(i)}, {"kind", "memory"}, {"datatype", "Int"}, {"value", 0}});

  test::LogCapture logs;
  asio::io_context loop(1);
  server_ = create_app(cfg, defs, loop.get_executor());
  const fs::path memory_file = root_ / "data" / "memory_values.json";

  LagProbe probe;
  bool memory_saved = false;
  auto body = [&]() -> asio::awaitable<void> {
    co_await server_->start();
    auth::AuthManager& auth = *server_->state().auth;
    tags::TagEngine& engine = *server_->state().engine;
    const char* pw = "Senha#1234";
    auto admin = auth.create_user("admin", pw, "", std::vector<std::string>{"Administrador"}, true, false);
    auth.update_policy(Json{{"history", 5}}, auth::UserView(admin));
    token_ = auth.login("admin", pw, "127.0.0.1").token;

    asio::co_spawn(co_await asio::this_coro::executor, probe.run(), [](std::exception_ptr) {});
    co_await call("POST", "/api/users",
                  Json{{"username", "oper1"}, {"password", pw}, {"roles", {"Operador"}}, {"must_change_password", false}});
    // Each new password is compared with the ones before it.
    for (int i = 1; i <= 4; ++i)
      co_await call("PUT", "/api/users/oper1", Json{{"password", std::string(pw) + std::to_string(i)}});
    for (int i = 0; i < 10; ++i)
      co_await call("POST", "/api/tags", Json{{"path", "Novo/T" + std::to_string(i)}, {"kind", "memory"}});
    co_await call("GET", "/api/system");
    // Values change until the save loop has written the last one.
    for (int turn = 0; turn < 60 && !memory_saved; ++turn) {
      for (int i = 0; i < 1000; i += 7) engine.write(Json("Mem/M" + std::to_string(i)), turn + 1);
      co_await sleep_for(100ms);
      const std::string text = fs::exists(memory_file) ? files::read_bytes(memory_file) : std::string();
      memory_saved = text.find("\"[default]Mem/M994\": " + std::to_string(turn + 1)) != std::string::npos;
    }
    probe.stop = true;
    while (!probe.ended) co_await sleep_for(1ms);
    co_await server_->stop();
  };
  bool ended = false;
  std::exception_ptr failure;
  asio::co_spawn(loop, body(), [&](std::exception_ptr e) {
    failure = e;
    ended = true;
  });
  const Clock::time_point limit = Clock::now() + 60s;
  while (!ended && Clock::now() < limit) loop.run_one_for(100ms);
  ASSERT_TRUE(ended) << "the run did not end in time";
  if (failure) std::rethrow_exception(failure);
  loop.run_for(50ms);
  server_.reset();

  EXPECT_TRUE(memory_saved);
  EXPECT_NE(files::read_bytes(settings_.path / "users.json").find("oper1"), std::string::npos);
  EXPECT_NE(files::read_bytes(root_ / "data" / "tags.json").find("Novo/T9"), std::string::npos);
  // Every definitions save of the edits was written by the saver's thread.
  std::size_t tag_saves = 0;
  for (const auto& r : logs.records()) {
    if (!r.message.starts_with("tags salvas em ")) continue;
    ++tag_saves;
    EXPECT_EQ(r.thread_name, "tags-save");
  }
  EXPECT_GE(tag_saves, 1u);
  EXPECT_LT(probe.worst, kMaxLag) << "the loop was " << ms(probe.worst) << " ms late " << ms(probe.worst_at)
                                  << " ms into the run (" << ms(probe.worst_raw)
                                  << " ms with the waits for a processor)";
}

}  // namespace
}  // namespace ox::app
