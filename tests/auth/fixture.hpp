#pragma once
// A users manager in its own folder, with a clock and an environment the
// test drives, and the lines it logged.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvantix/auth/manager.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::test {

class AuthLogCapture : public log::Handler {
 public:
  void emit(const log::Record& r) override { lines_.push_back(log::level_name(r.level) + " " + r.message); }
  std::vector<std::string> lines() {
    std::lock_guard g(lock());
    return lines_;
  }
  void clear() {
    std::lock_guard g(lock());
    lines_.clear();
  }
  // Lines that contain `part`.
  std::vector<std::string> matching(std::string_view part) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

class AuthFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"orvantix.auth", "orvantix.ldap"}) {
      auto& l = log::get(name);
      saved_levels_.push_back(l.level());
      l.set_level(log::DEBUG);
      l.add_handler(logs);
    }
  }
  void TearDown() override {
    int i = 0;
    for (const char* name : {"orvantix.auth", "orvantix.ldap"}) {
      auto& l = log::get(name);
      l.remove_handler(logs.get());
      l.set_level(saved_levels_[i++]);
    }
  }

  auth::AuthOptions options() {
    auth::AuthOptions o;
    o.clock = [this] { return clock; };
    o.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    return o;
  }

  std::filesystem::path users_path() const { return dir / "data/users.json"; }

  std::unique_ptr<auth::AuthManager> make(bool enabled = true, double session_hours = 8) {
    return std::make_unique<auth::AuthManager>(users_path(), enabled, session_hours, std::nullopt, std::nullopt,
                                               std::nullopt, options());
  }

  // A manager with one administrator "admin" (password "Admin#1234") made
  // by the first set-up from the server itself.
  std::unique_ptr<auth::AuthManager> make_with_admin(bool enabled = true) {
    auto m = make(enabled);
    m->create_user("admin", kAdminPassword, "Administrador", std::vector<std::string>{"Administrador"}, true,
                   false, nullptr);
    return m;
  }

  auth::UserView view(auth::AuthManager& m, std::string_view name) { return auth::UserView(m.get_user(name)); }

  Json read_json(std::string_view rel) { return json::parse(dir.read(rel)); }

  static constexpr const char* kAdminPassword = "Admin#1234";

  TempDir dir;
  double clock = 1'700'000'000.0;
  std::map<std::string, std::string> env;
  std::shared_ptr<AuthLogCapture> logs = std::make_shared<AuthLogCapture>();

 private:
  std::vector<int> saved_levels_;
};

// Runs `f` and returns the AuthError it threw (code and message); fails the
// test when it throws nothing or something else.
template <class F>
std::pair<std::string, std::string> auth_error(F&& f) {
  try {
    f();
  } catch (const auth::AuthError& e) {
    return {e.code(), e.message()};
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return {"", ""};
  }
  ADD_FAILURE() << "no AuthError thrown";
  return {"", ""};
}

}  // namespace ox::test
